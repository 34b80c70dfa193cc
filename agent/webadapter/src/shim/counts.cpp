#include "counts.h"

#include "counting.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace qvshim {

namespace counts_detail {

__thread ThreadCounts* mine __attribute__((tls_model("initial-exec")));
__thread int inSection __attribute__((tls_model("initial-exec")));

namespace {

// Every accumulator ever made, newest first. Pushed with a compare and swap,
// never unlinked: the monitor walks it while threads come and go.
ThreadCounts* all;

pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t endKey;
int keyMade;

// A thread that ends leaves its figures for the monitor.
void threadEnded(void* counts) {
    auto* c = static_cast<ThreadCounts*>(counts);
    if (mine == c) mine = nullptr;
    __atomic_store_n(&c->state, COUNTS_ORPHANED, __ATOMIC_RELEASE);
}

void makeKey() { keyMade = pthread_key_create(&endKey, threadEnded) == 0; }

// A free accumulator to reuse, claimed for this thread; null when none.
ThreadCounts* claimFree() {
    for (ThreadCounts* c = __atomic_load_n(&all, __ATOMIC_ACQUIRE); c; c = c->next) {
        int32_t expected = COUNTS_FREE;
        if (__atomic_compare_exchange_n(&c->state, &expected, COUNTS_OWNED, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return c;
    }
    return nullptr;
}

}  // namespace

ThreadCounts* adopt() {
    pthread_once(&keyOnce, makeKey);
    ThreadCounts* c = claimFree();
    if (!c) {
        c = static_cast<ThreadCounts*>(std::calloc(1, sizeof(ThreadCounts)));
        if (!c) return nullptr;
        c->state = COUNTS_OWNED;
        ThreadCounts* head = __atomic_load_n(&all, __ATOMIC_RELAXED);
        do c->next = head;
        while (!__atomic_compare_exchange_n(&all, &head, c, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    }
    // The process's main thread never runs key destructors: its accumulator
    // is taken by the exit's last round all the same.
    if (keyMade) pthread_setspecific(endKey, c);
    mine = c;
    return c;
}

ThreadCounts* first() { return __atomic_load_n(&all, __ATOMIC_ACQUIRE); }

ResultStruct* switchAway(ThreadCounts& c) {
    const int32_t old = c.active;  // only the walker writes it
    __atomic_store_n(&c.active, 1 - old, __ATOMIC_SEQ_CST);
    const uint32_t seen = __atomic_load_n(&c.sequence, __ATOMIC_SEQ_CST);
    if (seen & 1) {
        // A section is short (a few additions); its thread may have been
        // descheduled in it, or stopped. Wait a while, not for ever.
        for (int spins = 0; __atomic_load_n(&c.sequence, __ATOMIC_ACQUIRE) == seen; ++spins) {
            if (spins >= 2000) return nullptr;
            if (spins < 64) {
                sched_yield();
            } else {
                const struct timespec pause = {0, 100000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    return &c.buffer[old];
}

void recycle(ThreadCounts& c) {
    qv::reinitializeResult(&c.buffer[0], 1, qv::PART_ALL);
    qv::reinitializeResult(&c.buffer[1], 1, qv::PART_ALL);
    c.active = 0;
    __atomic_store_n(&c.state, COUNTS_FREE, __ATOMIC_RELEASE);
}

}  // namespace counts_detail

ResultStruct* ownAccumulator() {
    using namespace counts_detail;
    ThreadCounts* c = mine ? mine : adopt();
    return c ? &c->buffer[c->active] : nullptr;
}

void countsAfterForkInChild() {
    using namespace counts_detail;
    // Only the forking thread lives on. Every accumulator held the parent's
    // figures: this process starts from nothing, in the forking thread's own.
    for (ThreadCounts* c = all; c; c = c->next) {
        std::memset(static_cast<void*>(c->buffer), 0, sizeof c->buffer);
        c->sequence = 0;
        c->active = 0;
        c->state = c == mine ? COUNTS_OWNED : COUNTS_FREE;
    }
    inSection = 0;
}

void resetCountsForTests() {
    countsAfterForkInChild();
    using namespace counts_detail;
    if (mine) {
        mine->state = COUNTS_FREE;
        if (keyMade) pthread_setspecific(endKey, nullptr);
    }
    mine = nullptr;
}

}  // namespace qvshim
