/*
 * Hands out slots to connections and finds them again by descriptor, and matches addresses against
 * the listener tables. Slots live in chunks reached through a table of chunk pointers that
 * createSlotTables sizes once for the largest count, so it must run before any slot is asked for.
 * A threaded server takes the lowest free slot at a connection's first use and adds a chunk when
 * none is free; a prefork process shares slot 0 among its connections. mt3 guards the taking and
 * freeing of slots.
 */
#include "slot.h"

#include "adapter_log.h"
#include "server_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qvshim {

namespace {

// A chunk of fresh slots: zero-filled is the cleared state of a slot (its
// counters and gauges 0, bytesReceived counted from 0, its request naming
// site 0), so nothing needs writing and untouched pages cost nothing.
Slot* newChunk() { return static_cast<Slot*>(std::calloc(SLOT_GROWTH, sizeof(Slot))); }

// No range check: i must be below currMaxSockets, or the chunk pointer may still be null.
Slot& slotNumbered(int i) { return shim.chunks[i / SLOT_GROWTH][i % SLOT_GROWTH]; }

// The lowest free slot, marked used; -1 when all are used. Under mt3.
int takeFreeSlot() {
    const int made = shim.currMaxSockets;
    for (int i = 0; i < made; ++i) {
        Slot& s = slotNumbered(i);
        if (!s.inUse) {
            s.inUse = 1;
            return i;
        }
    }
    return -1;
}

// Listener tables are outside input too: their counts are kept within them.
inline int entries(int count) { return count < 0 ? 0 : (count > MAX_ENDPOINTS ? MAX_ENDPOINTS : count); }

inline bool withinTables(int fd) { return fd >= 0 && fd < shim.maxSockets && shim.connections; }

}  // namespace

// Runs inside the owner's counting section. Levels are assigned, not added: with 3 open in the old
// buffer and a stale 1 in the new one, the new one becomes 3. The sums stay behind for the
// monitor; copying them would publish them twice.
void carryGauges(Slot& slot, int32_t into) {
    const ResultStruct& from = slot.buffer[slot.owned];
    ResultStruct& to = slot.buffer[into];
    to.totals.openConnections = from.totals.openConnections;
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        to.site[s].openConnections = from.site[s].openConnections;
        for (int c = 0; c < MAX_CATEGORIES; ++c) to.category[s][c].inFlight = from.category[s][c].inFlight;
    }
    __atomic_store_n(&slot.owned, into, __ATOMIC_RELEASE);
}

int createSlotTables(int serverType) {
    const bool prefork = serverType == WS_PREFORK;
    shim.prefork = prefork ? 1 : 0;
    shim.maxSlots = prefork ? 1 : shim.maxSockets;
    // Rounded up: with chunks of 100, 250 slots need 3 pointers.
    shim.chunkCapacity = (shim.maxSlots + SLOT_GROWTH - 1) / SLOT_GROWTH;
    shim.chunks = static_cast<Slot**>(std::calloc(static_cast<std::size_t>(shim.chunkCapacity), sizeof(Slot*)));
    Slot* first = shim.chunks ? (prefork ? static_cast<Slot*>(std::calloc(1, sizeof(Slot))) : newChunk()) : nullptr;
    if (!first) {
        std::free(shim.chunks);
        shim.chunks = nullptr;
        ormelanShimEnabled = 0;
        return 0;
    }
    shim.chunks[0] = first;
    // Stored after the chunk pointer, so a reader in slotAt that sees the count also sees the
    // chunk.
    __atomic_store_n(&shim.currMaxSockets, prefork ? 1 : (SLOT_GROWTH < shim.maxSlots ? SLOT_GROWTH : shim.maxSlots),
                     __ATOMIC_RELEASE);
    return 1;
}

void increaseSockets() {
    const int made = shim.currMaxSockets;
    if (made >= shim.maxSlots || !ormelanShimEnabled) return;
    OwnIo own;
    pthread_mutex_lock(&mt2);
    qv::printErrorMsgf("INCREASING SOCKETS - currMax %d, max %d, pid=%ld", made, shim.maxSlots,
                       static_cast<long>(getpid()));
    // Slots are made a chunk at a time, so the chunk the new ones fill is
    // always a fresh one: nothing that exists moves or is copied.
    const int step = shim.maxSlots - made < SLOT_GROWTH ? shim.maxSlots - made : SLOT_GROWTH;
    // The count here is a whole number of chunks, since only the last step can be short: with
    // chunks of 100 and a limit of 250 it goes 100, 200, 250. If memory is short the count stays,
    // and a later call may try again.
    Slot* chunk = newChunk();
    if (chunk) {
        shim.chunks[made / SLOT_GROWTH] = chunk;
        __atomic_store_n(&shim.currMaxSockets, made + step, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&mt2);
}

int getIndex(int serverType, int fd) {
    if (serverType == WS_PREFORK) return 0;
    if (!ormelanShimEnabled || !withinTables(fd) || shim.prefork) return -1;
    Connection& c = shim.connections[fd];
    if (c.slot) return c.slotNumber;
    if (c.slotNumber == NO_SLOT_FOR_CONNECTION) return -1;

    const int saved = errno;
    pthread_mutex_lock(&mt3);
    // Looked at again under the lock: another thread may have given this connection a slot
    // meanwhile, and a second one would never be freed.
    int slot = c.slot ? c.slotNumber : -1;
    if (slot < 0) {
        slot = takeFreeSlot();
        if (slot < 0) {
            increaseSockets();
            slot = takeFreeSlot();
        }
        if (slot < 0) {
            // Remembered so that later calls return at once instead of searching and logging
            // again; releaseIndex clears it.
            c.slotNumber = NO_SLOT_FOR_CONNECTION;
        } else {
            c.slotNumber = slot;
            c.slot = &slotNumbered(slot);
        }
    }
    pthread_mutex_unlock(&mt3);
    if (slot < 0) {
        OwnIo own;
        qv::printErrorMsg("OOOOPS ERROR!");
    }
    errno = saved;
    return slot;
}

Slot* connectionSlot(int fd) {
    Connection& c = shim.connections[fd];
    if (c.slot) return c.slot;
    // getIndex answers 0 for prefork without recording a slot, so it is recorded here.
    if (shim.prefork) {
        if (!ormelanShimEnabled) return nullptr;
        c.slot = slotAt(0);
        c.slotNumber = 0;
        return c.slot;
    }
    return getIndex(webServerType, fd) >= 0 ? c.slot : nullptr;
}

int returnIndex(int serverType, int fd) {
    if (serverType == WS_PREFORK) return 0;
    if (!ormelanShimEnabled || !withinTables(fd)) return -1;
    const Connection& c = shim.connections[fd];
    return c.slot ? c.slotNumber : -1;
}

void releaseIndex(int fd) {
    if (!ormelanShimEnabled || !withinTables(fd)) return;
    pthread_mutex_lock(&mt3);
    Connection& c = shim.connections[fd];
    if (c.slot) c.slot->inUse = 0;
    c.slot = nullptr;
    // Also clears a remembered refusal, so the next connection on this descriptor can ask again.
    c.slotNumber = -1;
    pthread_mutex_unlock(&mt3);
}

int checkForSslPort(uint32_t address, int port) {
    const uint32_t any = ANY_ADDRESS;
    for (int i = 0; i < entries(sslNumHttpPort); ++i) {
        const int p = sslHttpPort[i];
        const uint32_t a = sslIpAddress[i];
        // Address 0 fits an entry with the same port, but not an ANY_PORT entry on that ground
        // alone, or it would match every port.
        if ((port == p && (address == a || address == 0 || a == any)) || (p == ANY_PORT && (address == a || a == any)))
            return 1;
    }
    return 0;
}

int checkForHttpPort(uint32_t address, int port) {
    for (int i = 0; i < entries(numHttpPort); ++i)
        if (port == httpPort[i] && (address == ipAddress[i] || ipAddress[i] == ANY_ADDRESS || address == 0)) return 1;
    return 0;
}

}  // namespace qvshim
