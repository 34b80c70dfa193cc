// The reporters' logic. The store is writable by every local user and every
// argument comes from the agent's Java side, so nothing here trusts either to
// stay within bounds.
//
// The hand-over with the publishers. The agent reads one site (and its
// categories) per call, several calls per cycle, while server processes go on
// publishing between the calls. So a read, holding the structure's
// semaphore, adds the part it reads and zeroes exactly that, and leaves the
// site and category flags set: a publisher that keeps to the flags (zero a
// part whose flag is 0, raise the flag, add) then never zeroes figures that
// the read of another site has yet to take, and every published figure is
// added by exactly one read. The totals are read whole in one call, so
// clearing totalsUpdated under the semaphore consumes them just as exactly.
//
// What happens to an argument out of range (each case is tested):
//  - an address this library did not attach for that shmid, or has detached
//    since: refused with 0, never read or written through.
//  - site outside 0 .. MAX_WEB_SITES-1: refused with 0, nothing read or written.
//  - structures beyond what the segment holds: only the structures the
//    segment's size allows are read (or have their semaphores deleted);
//    structures below 1 reads none (zeros, 1).
//  - result arrays shorter than the row they must hold (values of fewer than
//    TOTALS_VALUES, fewer rows than categories asked for, a null row or one of
//    fewer than CATEGORY_VALUES): refused with 0 before anything is consumed,
//    so the published figures stay for the next read.
//  - categoryCount of a read above MAX_CATEGORIES: the existing categories are
//    read and rows beyond them are left alone; a negative count is refused.
//  - pushes: a negative site, category, alias or site count is refused with 0
//    and nothing is written. More than MAX_CATEGORIES categories, MAX_SITE_ALIASES
//    aliases or MAX_WEB_SITES sites: the first that fit are stored and the
//    counts say so. More than MAX_SECTIONS patterns: the first MAX_SECTIONS
//    are stored. A category name longer than its field is cut (it only labels
//    figures). A site name or alias longer than its field refuses the push:
//    a cut host name would match other hosts.
//  - one pattern that does not fit a section (more than MAX_SECTION_PARTS
//    parts, or a part longer than its field) is stored as the empty pattern,
//    which matches no request URI: a cut pattern would count requests the
//    agent did not ask for.
#include "reporter_core.h"

#include "store_lock.h"
#include "store_semaphore.h"
#include "sys_ops.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

using qv::REPORTER_WAIT_MS;
using qv::storeSemDelete;
using qv::storeSemSignal;
using qv::storeSemWait;
using qv::sysOps;
using qv::wa_lock;
using qv::wa_unlock;

namespace {

// Fields that another process may change while we look at them are read and
// written once, as whole words.
int32_t loadWord(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
void storeWord(int32_t& word, int32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

bool isStoreSize(std::size_t size) {
    return size >= storeSegmentSize(1) && (size - CONFIG_AREA_SIZE) % RESULT_STRUCT_SIZE == 0;
}

void* addressPointer(int64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// ---- the attachments this library made ----------------------------------------
//
// The Java side hands back whatever address it holds, also after the store is
// gone. So only an address that this library attached, and has not detached
// since, is ever read, written or detached, and only for the shmid it was
// attached for: an address detached already could by now belong to another
// mapping (the next server's store, say). Each reporter library keeps its own
// table; the agent's threads may call in at once, so it is guarded by
// attachmentsLock: shared while a call reads or writes through a recorded
// address, exclusive while an entry is added or removed (and its address
// detached). No other lock is taken while it is held, except the store
// semaphores and the store lock file, which are bounded waits.

struct Attachment {
    uintptr_t address;
    int shmid;
};

// Plain data with static initialisation: nothing to run when the JVM unloads
// the library.
pthread_rwlock_t attachmentsLock = PTHREAD_RWLOCK_INITIALIZER;
Attachment* attachments = nullptr;
int attachmentCount = 0;
int attachmentCapacity = 0;

class SharedHold {
public:
    SharedHold() { pthread_rwlock_rdlock(&attachmentsLock); }
    ~SharedHold() { pthread_rwlock_unlock(&attachmentsLock); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
};

class ExclusiveHold {
public:
    ExclusiveHold() { pthread_rwlock_wrlock(&attachmentsLock); }
    ~ExclusiveHold() { pthread_rwlock_unlock(&attachmentsLock); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
};

// The caller holds attachmentsLock (either way).
int findAttachment(uintptr_t address) {
    for (int i = 0; i < attachmentCount; ++i)
        if (attachments[i].address == address) return i;
    return -1;
}

bool isRecorded(int64_t address, int shmid) {
    const int i = findAttachment(static_cast<uintptr_t>(address));
    return i >= 0 && attachments[i].shmid == shmid;
}

// The caller holds attachmentsLock exclusively. false when there is no room.
bool recordAttachment(uintptr_t address, int shmid) {
    if (attachmentCount == attachmentCapacity) {
        const int capacity = attachmentCapacity ? 2 * attachmentCapacity : 8;
        void* grown = std::realloc(attachments, sizeof(Attachment) * static_cast<std::size_t>(capacity));
        if (!grown) return false;
        attachments = static_cast<Attachment*>(grown);
        attachmentCapacity = capacity;
    }
    attachments[attachmentCount++] = Attachment{address, shmid};
    return true;
}

// Detaches the entry's address and forgets it. The caller holds
// attachmentsLock exclusively.
void detachAttachment(int i) {
    sysOps.shmdt(addressPointer(static_cast<int64_t>(attachments[i].address)));
    attachments[i] = attachments[--attachmentCount];
}

// ---- the segment ------------------------------------------------------------------

// The segment as a reporter call sees it, after the common checks.
struct Store {
    ConfigArea* config;
    ResultStruct* results;
    int structures;       // the caller's count, within what the segment holds
    uid_t creator;        // who created the segment
    bool deleted;         // marked for deletion: the server (or a reporter) removed it
    bool removing;        // configVersion STORE_REMOVED: the server has begun to remove it
};

// The common checks of every push and read: the address is one this library
// attached for this shmid, and the segment still has the size of a store.
// structures is the caller's count. The caller holds attachmentsLock.
int openStore(int shmid, int64_t address, int structures, Store* store) {
    if (shmid < 0 || !isRecorded(address, shmid)) return 0;
    struct shmid_ds ds;
    if (sysOps.shmctl(shmid, IPC_STAT, &ds) != 0 || !isStoreSize(ds.shm_segsz)) return 0;
    const std::size_t fits = (ds.shm_segsz - CONFIG_AREA_SIZE) / RESULT_STRUCT_SIZE;
    store->config = static_cast<ConfigArea*>(addressPointer(address));
    store->results = storeResults(store->config);
    store->structures = structures <= 0 ? 0 : static_cast<int>(std::min<std::size_t>(structures, fits));
    store->creator = ds.shm_perm.cuid;
#ifdef SHM_DEST
    store->deleted = (ds.shm_perm.mode & SHM_DEST) != 0;
#else
    store->deleted = false;
#endif
    store->removing = loadWord(store->config->configVersion) == STORE_REMOVED;
    return 1;
}

// Deletes a structure's semaphore set only if it is what the creator made: a
// set of one semaphore created by the creator of the segment. Any other
// identifier in the (world-writable) segment is left alone.
void deleteStoreSemaphore(int semid, uid_t creator) {
    if (semid < 0) return;
    struct semid_ds ds;
    if (sysOps.semctlStat(semid, &ds) != 0) return;
    if (ds.sem_nsems != 1 || ds.sem_perm.cuid != creator) return;
    storeSemDelete(semid);
}

// A read found the store removed, or being removed by the server: finish the
// removal on the server's behalf and let go of the store. A segment still
// live but marked STORE_REMOVED loses its semaphores and is marked for
// deletion; one already marked for deletion was handled by whoever marked it
// (its semaphore identifiers may by now name another store's sets). Either
// way every attachment of it that this library recorded is detached, once,
// and forgotten. Always 0, the read's result.
int finishRemoval(int shmid, int64_t address, int structures) {
    ExclusiveHold hold;
    Store store;
    // Looked at again: another thread may have finished it meanwhile.
    if (!openStore(shmid, address, structures, &store)) return 0;
    if (!store.deleted && !store.removing) return 0;
    if (!store.deleted) {
        for (int i = 0; i < store.structures; ++i) {
            const int32_t semid = loadWord(store.results[i].semaphoreId);
            if (semid != NO_SEMAPHORE) deleteStoreSemaphore(semid, store.creator);
        }
        sysOps.shmctl(shmid, IPC_RMID, nullptr);
    }
    for (int i = attachmentCount - 1; i >= 0; --i)
        if (attachments[i].shmid == shmid) detachAttachment(i);
    return 0;
}

// One reporter call waits at most REPORTER_WAIT_MS in all for the structures'
// semaphores; once that is spent, the remaining structures are only tried.
class WaitBudget {
public:
    WaitBudget() { clock_gettime(CLOCK_MONOTONIC, &start_); }
    int remainingMs() const {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent = (now.tv_sec - start_.tv_sec) * 1000LL + (now.tv_nsec - start_.tv_nsec) / 1000000;
        return spent >= REPORTER_WAIT_MS ? 0 : static_cast<int>(REPORTER_WAIT_MS - spent);
    }
private:
    struct timespec start_;
};

// Holds a structure's store semaphore while the reporter reads and consumes
// its figures, so no publication adds between the read and the consumption.
// A structure whose semaphore is not obtained within the budget is not to be
// touched at all: its figures stay for the next read. A structure without a
// semaphore cannot be published into (a publisher that cannot take the
// semaphore publishes nothing), so it is read without one.
class StructureHold {
public:
    StructureHold(ResultStruct& result, const WaitBudget& budget) : semid_(loadWord(result.semaphoreId)) {
        if (semid_ < 0) {
            usable_ = true;
        } else {
            held_ = storeSemWait(semid_, budget.remainingMs()) != 0;
            usable_ = held_;
        }
    }
    ~StructureHold() {
        if (held_) storeSemSignal(semid_);
    }
    StructureHold(const StructureHold&) = delete;
    StructureHold& operator=(const StructureHold&) = delete;

    bool usable() const { return usable_; }

private:
    int32_t semid_;
    bool held_ = false;
    bool usable_ = false;
};

// What a read has consumed is zeroed, gauges included, so the next read
// yields only what is published after this one. The padding word of a
// category entry is never written.
void consume(CounterBlock& b) {
    forEachCounterField([](auto, const char*, int32_t& field) { storeWord(field, 0); }, b);
}

void consume(CategoryResult& r) {
    forEachCategoryField(
        [](auto kind, const char*, auto& field) {
            if constexpr (decltype(kind)::value == FieldKind::TIME) field = 0.0;
            if constexpr (decltype(kind)::value == FieldKind::COUNT || decltype(kind)::value == FieldKind::GAUGE) storeWord(field, 0);
        },
        r);
}

// The frame of every read: the common checks, the removal on the server's
// behalf, and each structure visited while its semaphore is held (structures
// whose semaphore is not obtained are left for the next read). visit adds
// and consumes. 1 when read, 0 when refused or when the store was removed.
template <typename Visit>
int readStructures(int shmid, int64_t address, int structures, Visit visit) {
    {
        SharedHold hold;
        Store store;
        if (!openStore(shmid, address, structures, &store)) return 0;
        if (!store.deleted && !store.removing) {
            WaitBudget budget;
            for (int i = 0; i < store.structures; ++i) {
                ResultStruct& r = store.results[i];
                StructureHold structure(r, budget);
                if (structure.usable()) visit(r);
            }
            return 1;
        }
    }
    return finishRemoval(shmid, address, structures);
}

int publishPeriodFor(int period) {
    const int third = period / 3;
    return third > 0 ? third : 1;
}

// Moves the version word forward under the store lock, so a front end sees
// every push even when several arrive within one second: the new version is
// the later of now and the old version + 1. Nothing moves it away from
// STORE_REMOVED. Without the lock the version stays as it is.
void advanceConfigVersion(ConfigArea* config) {
    if (!wa_lock()) return;
    const int32_t old = loadWord(config->configVersion);
    if (old != STORE_REMOVED) {
        long long next = std::max<long long>(static_cast<long long>(time(nullptr)), static_cast<long long>(old) + 1);
        next = std::clamp<long long>(next, 1, INT32_MAX);
        storeWord(config->configVersion, static_cast<int32_t>(next));
    }
    wa_unlock();
}

// Copies a text into a field of width bytes, terminated, the rest zeroed.
void copyField(char* field, int width, const char* text) {
    std::memset(field, 0, width);
    if (!text) return;
    const std::size_t n = strnlen(text, width - 1);
    std::memcpy(field, text, n);
}

bool fitsHostField(const char* text) {
    return !text || strnlen(text, HOST_NAME_WIDTH) < static_cast<std::size_t>(HOST_NAME_WIDTH);
}

// Separators of a pattern list: blank and every control character (which
// includes tab, newline, carriage return, vertical tab and form feed).
bool isListSpace(unsigned char c) { return c == ' ' || c < 0x20 || c == 0x7f; }

}  // namespace

void CounterSums::add(const CounterBlock& b) {
    forEachCounterField([](auto, const char*, long long& sum, const int32_t& value) { sum += value; }, *this, b);
}

CounterSums& CounterSums::operator+=(const CounterSums& o) {
    forEachCounterField([](auto, const char*, long long& sum, const long long& value) { sum += value; }, *this, o);
    return *this;
}

void CounterSums::fill(double* v) const {
    const long long row[TOTALS_VALUES] = {connections, requests, abortedConnections, errors, bytesSent,
                                          bytesReceived, openConnections, status3xx, status4xx, status5xx};
    for (int i = 0; i < TOTALS_VALUES; ++i) v[i] = static_cast<double>(row[i]);
}

void CategorySums::add(const CategoryResult& r) {
    forEachCategoryField(
        [](auto kind, const char*, auto& sum, const auto& value) {
            if constexpr (decltype(kind)::value == FieldKind::COUNT || decltype(kind)::value == FieldKind::TIME) sum += value;
            if constexpr (decltype(kind)::value == FieldKind::GAUGE)
                if (value > 0) sum += value;
        },
        *this, r);
}

CategorySums& CategorySums::operator+=(const CategorySums& o) {
    forEachCategoryField(
        [](auto kind, const char*, auto& sum, const auto& value) {
            if constexpr (decltype(kind)::value != FieldKind::PADDING) sum += value;
        },
        *this, o);
    return *this;
}

void CategorySums::fill(double* v) const {
    const long long answered = requests - errors;
    const double average = (responseTimeSum > 0.0 && answered > 0) ? responseTimeSum / static_cast<double>(answered) : 0.0;
    v[0] = static_cast<double>(requests);
    v[1] = static_cast<double>(errors);
    v[2] = static_cast<double>(abortedRequests);
    v[3] = static_cast<double>(bytesSent);
    v[4] = average;
    v[5] = static_cast<double>(inFlight);
}

int64_t reporterCheckShmid(int shmid) {
    if (shmid < 0) return -1;
    struct shmid_ds ds;
    if (sysOps.shmctl(shmid, IPC_STAT, &ds) != 0 || !isStoreSize(ds.shm_segsz)) return -1;
#ifdef SHM_DEST
    // Removed: the agent is to find the server's next store instead.
    if (ds.shm_perm.mode & SHM_DEST) return -1;
#endif
    ExclusiveHold hold;
    void* address = sysOps.shmat(shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return -1;
    if (!recordAttachment(reinterpret_cast<uintptr_t>(address), shmid)) {
        // An attachment we could not record could never be used or detached.
        sysOps.shmdt(address);
        return -1;
    }
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(address));
}

int reporterDetach(int64_t address) {
    ExclusiveHold hold;
    const int i = findAttachment(static_cast<uintptr_t>(address));
    if (i >= 0) detachAttachment(i);
    return 1;
}

int readTotals(int shmid, int64_t address, int structures, CounterSums* sums, int* published) {
    CounterSums read;
    int flagged = 0;
    const int rc = readStructures(shmid, address, structures, [&](ResultStruct& r) {
        if (loadWord(r.totalsUpdated) != 1) return;
        read.add(r.totals);
        storeWord(r.totalsUpdated, 0);
        ++flagged;
    });
    *sums = rc ? read : CounterSums{};
    if (published) *published = rc ? flagged : 0;
    return rc;
}

int readSite(int shmid, int64_t address, int structures, int site, CounterSums* sums) {
    *sums = CounterSums{};
    if (site < 0 || site >= MAX_WEB_SITES) return 0;
    CounterSums read;
    const int rc = readStructures(shmid, address, structures, [&](ResultStruct& r) {
        if (loadWord(r.sitesUpdated) != 1) return;
        read.add(r.site[site]);
        consume(r.site[site]);
    });
    if (rc) *sums = read;
    return rc;
}

int readCategories(int shmid, int64_t address, int structures, int site, int categoryCount, CategorySums* sums) {
    for (int c = 0; c < MAX_CATEGORIES; ++c) sums[c] = CategorySums{};
    if (site < 0 || site >= MAX_WEB_SITES || categoryCount < 0) return 0;
    const int count = std::min(categoryCount, MAX_CATEGORIES);
    CategorySums read[MAX_CATEGORIES];
    const int rc = readStructures(shmid, address, structures, [&](ResultStruct& r) {
        if (loadWord(r.categoriesUpdated) != 1) return;
        for (int c = 0; c < count; ++c) {
            read[c].add(r.category[site][c]);
            consume(r.category[site][c]);
        }
    });
    if (rc)
        for (int c = 0; c < count; ++c) sums[c] = read[c];
    return rc;
}

int reportTotals(int shmid, int64_t address, int structures, double* values, int valueCount) {
    if (!values || valueCount < TOTALS_VALUES) return 0;
    CounterSums sums;
    const int rc = readTotals(shmid, address, structures, &sums);
    if (rc) sums.fill(values);
    return rc;
}

int reportSite(int shmid, int64_t address, int structures, int site, int lastSite, double* values, int valueCount) {
    (void)lastSite;   // every read consumes what it read; nothing waits for the end of the cycle
    if (site < 0 || site >= MAX_WEB_SITES) return 0;
    if (!values || valueCount < TOTALS_VALUES) return 0;
    CounterSums sums;
    const int rc = readSite(shmid, address, structures, site, &sums);
    if (rc) sums.fill(values);
    return rc;
}

int reportCategories(int shmid, int64_t address, int structures, int site, int categoryCount, int lastSite,
                     double* const* rows, const int* rowLength, int rowCount) {
    (void)lastSite;
    if (site < 0 || site >= MAX_WEB_SITES || categoryCount < 0) return 0;
    const int count = std::min(categoryCount, MAX_CATEGORIES);
    if (count > 0 && (!rows || !rowLength || rowCount < count)) return 0;
    for (int c = 0; c < count; ++c)
        if (!rows[c] || rowLength[c] < CATEGORY_VALUES) return 0;
    CategorySums sums[MAX_CATEGORIES];
    const int rc = readCategories(shmid, address, structures, site, categoryCount, sums);
    if (rc)
        for (int c = 0; c < count; ++c) sums[c].fill(rows[c]);
    return rc;
}

int pushPublishPeriod(int shmid, int64_t address, int period) {
    SharedHold hold;
    Store store;
    if (!openStore(shmid, address, 0, &store) || store.deleted) return 0;
    storeWord(store.config->publishPeriod, publishPeriodFor(period));
    advanceConfigVersion(store.config);
    return 1;
}

int pushSiteConfig(int shmid, int64_t address, const SiteConfigPush& push) {
    if (push.site < 0 || push.site >= MAX_WEB_SITES) return 0;
    if (push.categoryCount < 0 || push.aliasCount < 0 || push.siteCount < 0) return 0;
    const int categories = std::min(push.categoryCount, MAX_CATEGORIES);
    const int aliases = std::min(push.aliasCount, MAX_SITE_ALIASES);
    if (!fitsHostField(push.siteName)) return 0;
    for (int a = 0; a < aliases; ++a)
        if (push.aliases && !fitsHostField(push.aliases[a])) return 0;
    SharedHold hold;
    Store store;
    // A store marked STORE_REMOVED but not yet deleted still takes the push;
    // its version stays.
    if (!openStore(shmid, address, 0, &store) || store.deleted) return 0;

    ConfigArea* config = store.config;
    const int s = push.site;
    storeWord(config->publishPeriod, publishPeriodFor(push.period));
    for (int c = 0; c < categories; ++c) {
        SiteCategory* category = &config->category[s][c];
        copyField(category->name, CATEGORY_NAME_WIDTH, push.categoryNames ? push.categoryNames[c] : nullptr);
        storePatternList(push.categoryPatterns ? push.categoryPatterns[c] : nullptr, category);
    }
    for (int a = 0; a < aliases; ++a)
        copyField(config->siteAlias[s][a], HOST_NAME_WIDTH, push.aliases ? push.aliases[a] : nullptr);
    storeWord(config->aliasCount[s], aliases);
    copyField(config->siteName[s], HOST_NAME_WIDTH, push.siteName);
    storeWord(config->categoryCount[s], categories);
    // The site count goes in before the version, so a front end that copies
    // the configuration for this version sees every site of it.
    storeWord(config->siteCount, std::min(push.siteCount, MAX_WEB_SITES));
    advanceConfigVersion(config);
    return 1;
}

// Patterns are separated by "|" or by any run of white space; a blank run
// around a "|" is one separator, so "a | b" is two patterns while "a||b" holds
// an empty one between them. A newline right after a pattern's separator ends
// the list.
void storePatternList(const char* text, SiteCategory* category) {
    category->sectionCount = 0;
    if (!text || text[0] == '\0' || text[0] == '\n') return;
    const char* p = text;
    int stored = 0;
    while (stored < MAX_SECTIONS) {
        while (*p && isListSpace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != '|' && !isListSpace(static_cast<unsigned char>(*p))) ++p;
        storePattern(start, static_cast<int>(p - start), &category->section[stored]);
        category->sectionCount = ++stored;
        if (!*p) break;
        const bool blankEnded = *p != '|';
        ++p;
        if (!*p || *p == '\n') break;
        if (blankEnded) {
            const char* q = p;
            while (*q && isListSpace(static_cast<unsigned char>(*q))) ++q;
            if (*q == '|') {
                p = q + 1;
                if (!*p || *p == '\n') break;
            }
        }
    }
}

void storePattern(const char* pattern, int length, CategorySection* section) {
    std::memset(section, 0, sizeof *section);
    if (!pattern || length < 0) {
        pattern = "";
        length = 0;
    }
    const char* begin = pattern;
    const char* end = pattern + length;
    int leading = 0, trailing = 0;
    if (begin < end && *begin == '*') {
        leading = 1;
        ++begin;
    }
    // A lone "*" is both leading and trailing.
    if (length > 0 && pattern[length - 1] == '*') {
        trailing = 1;
        if (end > begin) --end;
    }

    // Pieces between the remaining stars; refused whole if any does not fit.
    const char* piece[MAX_SECTION_PARTS];
    int pieceLength[MAX_SECTION_PARTS];
    int pieces = 0;
    const char* from = begin;
    for (;;) {
        const char* star = static_cast<const char*>(std::memchr(from, '*', end - from));
        const char* to = star ? star : end;
        if (pieces == MAX_SECTION_PARTS || to - from >= PATTERN_PART_WIDTH) {
            pieces = -1;
            break;
        }
        piece[pieces] = from;
        pieceLength[pieces] = static_cast<int>(to - from);
        ++pieces;
        if (!star) break;
        from = star + 1;
    }
    if (pieces < 0) {
        // The empty pattern: one empty part without wildcards, matching no URI.
        section->partCount = 1;
        return;
    }
    section->leadingWildcard = leading;
    section->trailingWildcard = trailing;
    section->partCount = pieces;
    for (int j = 0; j < pieces; ++j) {
        std::memcpy(section->part[j], piece[j], pieceLength[j]);
        section->partLength[j] = pieceLength[j];
    }
}
