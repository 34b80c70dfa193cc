// A slot: the private accumulator of one connection, and the slot tables.
//
// The thread that serves a connection counts into its slot without a lock,
// while the monitor thread of a threaded server takes the figures away. No
// count may be lost and neither side may wait for the other on the I/O path,
// so a slot has two buffers:
//  - the owner counts inside a counting section (beginCounting and
//    endCounting around each call's accounting): it makes `sequence` odd,
//    then counts into buffer `active`;
//  - the monitor switches `active` to the other buffer, waits until the
//    section that may have begun before the switch has ended (`sequence` no
//    longer the odd value it saw), and then owns the buffer it switched
//    away from: it adds its figures to what it publishes and zeroes them.
// Both the owner's step (sequence, then active) and the monitor's (active,
// then sequence) are sequentially consistent, so a section either sees the
// new buffer or is seen by the monitor.
//
// The gauges (open connections, requests in flight) are levels, not sums:
// the owner carries them into a buffer when it first counts into it after a
// switch (`owned` tells which buffer it counted into last). The monitor
// reads the level of the buffer it owns and never writes a gauge.
//
// WS_PREFORK processes have one slot and no monitor: buffer 0 is the
// accumulator that writeResult publishes, visiting only the sites that
// counted a request since the last publication and those in carriedSites.
#pragma once

#include "shim_state.h"

#include <cstdint>

namespace qvshim {

struct Slot {
    ResultStruct buffer[2];
    RequestInfo info;           // the request in progress: the owner's only
    uint32_t sequence;          // odd while the owner counts
    int32_t active;             // buffer the owner counts into; only the monitor switches it
    int32_t owned;              // buffer the owner counted into last; only the owner writes it
    int32_t inUse;              // fdAlloc: 1 while a connection has the slot; under mt3
    uint32_t carriedSites;      // WS_PREFORK: qv::PublishOptions::carriedSites of buffer 0
};

// The slot with this number, or null when there is none. Slots never move.
inline Slot* slotAt(int index) {
    if (index < 0 || index >= __atomic_load_n(&shim.currMaxSockets, __ATOMIC_ACQUIRE)) return nullptr;
    return shim.chunks[index / SLOT_GROWTH] + index % SLOT_GROWTH;
}

// Carries the gauges from the buffer the owner counted into last.
void carryGauges(Slot& slot, int32_t into);

// Opens a counting section; the buffer to count into. A WS_PREFORK
// process has no monitor: its one slot counts into buffer 0 without one.
inline ResultStruct& beginCounting(Slot& slot) {
    if (shim.prefork) return slot.buffer[0];
    __atomic_fetch_add(&slot.sequence, 1, __ATOMIC_SEQ_CST);
    const int32_t active = __atomic_load_n(&slot.active, __ATOMIC_SEQ_CST);
    if (__builtin_expect(active != slot.owned, 0)) carryGauges(slot, active);
    return slot.buffer[active];
}

inline void endCounting(Slot& slot) {
    if (shim.prefork) return;
    __atomic_store_n(&slot.sequence, __atomic_load_n(&slot.sequence, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

// The same for the I/O path, which must not call anything on its way: the
// buffer to count into, or null (the section closed again) when the gauges
// must first be carried, which beginCounting does. The caller keeps the
// section's odd sequence value for endCounting.
inline ResultStruct* beginCountingFast(Slot& slot, uint32_t& section) {
    section = __atomic_add_fetch(&slot.sequence, 1, __ATOMIC_SEQ_CST);
    const int32_t active = __atomic_load_n(&slot.active, __ATOMIC_SEQ_CST);
    if (__builtin_expect(active == slot.owned, 1)) return &slot.buffer[active];
    __atomic_store_n(&slot.sequence, section + 1, __ATOMIC_RELEASE);
    return nullptr;
}

inline void endCounting(Slot& slot, uint32_t section) { __atomic_store_n(&slot.sequence, section + 1, __ATOMIC_RELEASE); }

// Makes the slot tables for the server kind: one slot for WS_PREFORK, else
// SLOT_GROWTH slots (and fdFor). 1, or 0 when memory is short.
int createSlotTables(int serverType);

// The slot of a connection, allocated on first use (exported as GETINDEX).
int getIndex(int serverType, int fd);
// The same as the connection's slot itself, recorded with the connection:
// null when it has none and none can be had. fd is within the tables.
Slot* connectionSlot(int fd);
// The slot of a connection; never allocates.
int returnIndex(int serverType, int fd);
// Frees the connection's slot; its figures stay until the monitor takes them.
void releaseIndex(int fd);
// Grows the slot tables by one chunk; the caller holds mt3.
void increaseSockets();

// Does a socket address (network order) and port belong to an SSL / a plain
// HTTP listener of the configuration.
int checkForSslPort(uint32_t address, int port);
int checkForHttpPort(uint32_t address, int port);

}  // namespace qvshim
