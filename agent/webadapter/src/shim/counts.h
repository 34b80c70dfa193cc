// Where the shim counts: one accumulator per server thread, written by that
// thread alone, and taken by the monitor thread (or, in a process that serves
// one connection at a time, published by the thread itself).
//
// A connection may be served by any thread, one after another, so figures are
// kept by thread, not by connection: a connection holds only where its
// requests stand (stream.h), and what it counts goes to the accumulator of
// the thread that sees the bytes.
//
// The owner counts without a lock while the monitor takes the figures away,
// so an accumulator has two buffers:
//  - the owner counts inside a counting section: it makes `sequence` odd,
//    then counts into buffer `active`, then makes `sequence` even again;
//  - the monitor switches `active` to the other buffer, waits until a
//    section that may have begun before the switch has ended, and then owns
//    the buffer it switched away from: it adds its figures to what it
//    publishes and zeroes it, gauges included.
// Both steps are sequentially consistent, so a section either sees the new
// buffer or is seen by the monitor. The wait is bounded: a thread stopped in
// the middle of a section keeps its buffer until a later round.
//
// The gauges (open connections, requests in flight) are counted as changes:
// the buffers hold how much each level moved since the monitor last took
// them, and the monitor keeps the process's levels (monitor.cpp).
//
// A signal handler that interrupts a section and does I/O on a measured
// descriptor must not count into the same buffer: a section is never
// entered twice, and what the inner call saw is not counted.
#pragma once

#include "store_layout.h"

#include <cstdint>

namespace qvshim {

struct ThreadCounts {
    ResultStruct buffer[2];
    uint32_t sequence;        // odd while the owner counts
    int32_t active;           // the buffer the owner counts into; only the monitor switches it
    int32_t state;            // COUNTS_* below
    ThreadCounts* next;       // every accumulator ever made, newest first; never unlinked
};

enum : int32_t {
    COUNTS_OWNED = 1,         // a living thread counts into it
    COUNTS_ORPHANED = 2,      // its thread ended; the monitor takes what is left, then frees it for reuse
    COUNTS_FREE = 3,          // taken and empty, for the next new thread
};

namespace counts_detail {
extern __thread ThreadCounts* mine __attribute__((tls_model("initial-exec")));
extern __thread int inSection __attribute__((tls_model("initial-exec")));
ThreadCounts* adopt();
}  // namespace counts_detail

// The accumulator to count into, in a counting section, or null: the thread
// is already in a section (a signal handler), or none could be had. Every
// non-null result is closed by endCounting.
inline ResultStruct* beginCounting() {
    using namespace counts_detail;
    if (__builtin_expect(inSection != 0, 0)) return nullptr;
    ThreadCounts* c = mine;
    if (__builtin_expect(c == nullptr, 0) && (c = adopt()) == nullptr) return nullptr;
    inSection = 1;
    __atomic_fetch_add(&c->sequence, 1, __ATOMIC_SEQ_CST);
    return &c->buffer[__atomic_load_n(&c->active, __ATOMIC_SEQ_CST)];
}

inline void endCounting() {
    using namespace counts_detail;
    ThreadCounts* c = mine;
    __atomic_store_n(&c->sequence, __atomic_load_n(&c->sequence, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
    inSection = 0;
}

// A counting section for a block of code; acc() is null when nothing may be
// counted now.
class CountingSection {
public:
    CountingSection() : acc_(beginCounting()) {}
    ~CountingSection() {
        if (acc_) endCounting();
    }
    CountingSection(const CountingSection&) = delete;
    CountingSection& operator=(const CountingSection&) = delete;
    ResultStruct* acc() const { return acc_; }

private:
    ResultStruct* acc_;
};

// The monitor's walk: calls take(buffer) for the buffer of every accumulator
// that it could switch away from (the buffer is then the caller's until take
// returns; take zeroes it). Accumulators of ended threads are made free for
// reuse once empty. One walker at a time (the monitor, or a process's exit).
template <typename Take>
void takeEveryAccumulator(Take take);

// The accumulator of the calling thread, for a process that publishes from
// its own thread (one connection at a time): its current buffer, with no
// monitor to switch it. Null when none could be had.
ResultStruct* ownAccumulator();

// In a child process after fork: every accumulator forgotten (the figures
// are the parent's to publish), the calling thread's emptied for its own.
void countsAfterForkInChild();

// Tests: every accumulator emptied and the calling thread's dropped.
void resetCountsForTests();

namespace counts_detail {
ThreadCounts* first();
// Switches the owner away from its current buffer and waits (bounded) for a
// section begun before the switch. The buffer the owner left, or null when
// the owner is still in that section.
ResultStruct* switchAway(ThreadCounts& c);
void recycle(ThreadCounts& c);
}  // namespace counts_detail

template <typename Take>
void takeEveryAccumulator(Take take) {
    for (ThreadCounts* c = counts_detail::first(); c; c = c->next) {
        const int32_t state = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
        if (state == COUNTS_FREE) continue;
        ResultStruct* left = counts_detail::switchAway(*c);
        if (!left) continue;
        take(*left);
        if (state == COUNTS_ORPHANED) {
            // No section can begin any more: the other buffer is the monitor's too.
            take(c->buffer[1 - (left - c->buffer)]);
            counts_detail::recycle(*c);
        }
    }
}

}  // namespace qvshim
