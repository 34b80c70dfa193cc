/*
 * Finds the measurement stores on this machine and the servers they belong to. readRegistrations
 * turns the registration files of a folder into Registration values, then asks inspectSegment for
 * the process id recorded in the store and processAlive whether the server still runs.
 * storeSegments takes the other way and lists segments of a store's size from the kernel's table,
 * with no registration needed. selectServer picks from registrations already read. Nothing is
 * cached, so each call shows the state at that moment.
 */
#include "qvstore_registry.h"

#include "agent_home.h"
#include "store_layout.h"
#include "sys_ops.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using qv::sysOps;

namespace qvstore {

namespace {

// No registration file of ours is near this size; more is not read.
constexpr std::size_t REGISTRATION_MAX_BYTES = 64 * 1024;
// What follows the prefix in a file name is the server's process id.
const char REGISTRATION_PREFIX[] = "webadapter.";

// The decimal number that is the whole text, within 0 .. limit; -1 otherwise.
long wholeNumber(const std::string& text, long limit) {
    if (text.empty() || text.size() > 19) return -1;
    long v = 0;
    for (char c : text) {
        // Signs, blanks and a decimal point are refused too, which is why callers trim first.
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        // Tested after each digit so that v cannot overflow: with INT_MAX as the limit, the next
        // step reaches at most 21474836479.
        if (v > limit) return -1;
    }
    return v;
}

// The carriage return is among the trimmed characters, so files with CRLF line ends parse the
// same.
std::string trimmed(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads at most limit bytes of a regular file, without following a final
// symbolic link and without waiting on a FIFO.
bool readSmallFile(const std::string& path, std::size_t limit, std::string* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file checked is the file
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out->clear();
    char buf[4096];
    while (out->size() < limit) {
        // Asking for no more than the remainder keeps the result within limit; a longer file is
        // cut there, not refused.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

// A store is the configuration area plus a whole number of result structures, at least one. The
// lower bound comes first so that the unsigned subtraction cannot wrap.
bool isStoreSize(std::size_t size) {
    return size >= storeSegmentSize(1) && (size - CONFIG_AREA_SIZE) % RESULT_STRUCT_SIZE == 0;
}

// Call only with a size that isStoreSize accepted; a smaller one would wrap in the subtraction.
int structuresOf(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>((size - CONFIG_AREA_SIZE) / RESULT_STRUCT_SIZE, INT_MAX));
}

// The masterPid word of a store, read through a read-only attachment; -1
// when the store records none (or cannot be attached).
long storeMasterPid(int shmid) {
    void* address = sysOps.shmat(shmid, nullptr, SHM_RDONLY);
    // shmat reports failure as -1, not as a null pointer.
    if (address == reinterpret_cast<void*>(-1)) return -1;
    // Copied out before the detach, after which the address is no longer valid.
    const int32_t pid = __atomic_load_n(&static_cast<const ConfigArea*>(address)->masterPid, __ATOMIC_ACQUIRE);
    sysOps.shmdt(address);
    return pid > 0 ? pid : -1;
}

}  // namespace

std::string Registration::name() const {
    if (!listen.empty()) return listen;
    return "pid " + std::to_string(pid);
}

std::vector<std::string> Registration::listeners() const {
    std::vector<std::string> out;
    std::size_t from = 0;
    // Empty parts are dropped: "80, ,443" gives "80" and "443". A trailing comma leaves from at
    // the end of the text, where substr still validly returns an empty string.
    while (from <= listen.size()) {
        const std::size_t comma = listen.find(',', from);
        const std::string one = trimmed(listen.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!one.empty()) out.push_back(one);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

// Lines with other keys are ignored, and the last of repeated keys wins. A last line without a
// newline is still read.
Registration parseRegistration(const std::string& text, const std::string& path, long pid) {
    Registration r;
    r.path = path;
    r.pid = pid;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        // rfind with position 0 tests for a prefix without searching the rest of the line.
        if (line.rfind("Listen=", 0) == 0) {
            r.listen = trimmed(line.substr(7));
        } else if (line.rfind("Shmid=", 0) == 0) {
            // Text that is no valid number gives -1, which readRegistrations and Exporter::consume
            // treat as no store.
            r.shmid = static_cast<int>(wholeNumber(trimmed(line.substr(6)), INT_MAX));
        } else if (line.rfind("Server_Type=", 0) == 0) {
            r.serverType = trimmed(line.substr(12));
        } else if (line.rfind("Structures=", 0) == 0) {
            const long n = wholeNumber(trimmed(line.substr(11)), INT_MAX);
            r.structures = n < 0 ? 0 : static_cast<int>(n);
        }
    }
    return r;
}

std::string registrationDir() {
    char buf[4096];
    if (!qv::agentPath(buf, sizeof buf, "config")) return {};
    return buf;
}

// An empty result can mean no registrations or an unreadable folder; only error, when given, tells
// them apart.
std::vector<Registration> readRegistrations(const std::string& configDir, std::string* error) {
    std::vector<Registration> out;
    DIR* d = opendir(configDir.c_str());
    if (!d) {
        if (error) *error = configDir + ": " + std::strerror(errno);
        return out;
    }
    const std::size_t prefix = std::strlen(REGISTRATION_PREFIX);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix || name.compare(0, prefix, REGISTRATION_PREFIX) != 0) continue;
        const long pid = wholeNumber(name.substr(prefix), INT_MAX);
        // Skips names such as "webadapter.conf" or "webadapter.12.tmp", whose rest is not purely a
        // number.
        if (pid <= 0) continue;
        const std::string path = configDir + "/" + name;
        std::string text;
        if (!readSmallFile(path, REGISTRATION_MAX_BYTES, &text)) continue;
        Registration r = parseRegistration(text, path, pid);
        if (r.shmid >= 0) r.storeMasterPid = inspectSegment(r.shmid).masterPid;
        r.alive = processAlive(r.masterPid());
        out.push_back(std::move(r));
    }
    closedir(d);
    // readdir promises no order. Sorting by pid makes the choice repeatable where a caller takes
    // the first of several files naming one store.
    std::sort(out.begin(), out.end(), [](const Registration& a, const Registration& b) { return a.pid < b.pid; });
    return out;
}

bool processAlive(long pid) {
    // Zero and negative ids would make kill address process groups instead of one process.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 only checks and sends nothing. EPERM means that the process exists but belongs to
    // another user.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const char* storeStateText(StoreState state) {
    // Without a default case the compiler can warn when a new state has no text here.
    switch (state) {
        case StoreState::LIVE: return "live";
        case StoreState::REMOVED: return "removed";
        case StoreState::MISSING: return "missing";
        case StoreState::NOT_A_STORE: return "not a store";
        case StoreState::NO_ACCESS: return "no access";
    }
    return "?";
}

SegmentInfo inspectSegment(int shmid) {
    SegmentInfo info;
    if (shmid < 0) return info;
    struct shmid_ds ds;
    if (sysOps.shmctl(shmid, IPC_STAT, &ds) != 0) {
        // EACCES means the segment exists but may not be read; any other failure counts as
        // missing.
        info.state = errno == EACCES ? StoreState::NO_ACCESS : StoreState::MISSING;
        return info;
    }
    info.size = ds.shm_segsz;
    info.creatorPid = ds.shm_cpid;
    if (!isStoreSize(ds.shm_segsz)) {
        info.state = StoreState::NOT_A_STORE;
        return info;
    }
    info.structures = structuresOf(ds.shm_segsz);
    info.masterPid = storeMasterPid(shmid);
#ifdef SHM_DEST
    // A segment marked for removal stays usable until its last user detaches, so it can still be
    // inspected here.
    info.state = (ds.shm_perm.mode & SHM_DEST) ? StoreState::REMOVED : StoreState::LIVE;
#else
    info.state = StoreState::LIVE;
#endif
    return info;
}

std::vector<StoreSegment> storeSegments() {
    std::vector<StoreSegment> out;
    FILE* f = std::fopen("/proc/sysvipc/shm", "re");
    if (!f) return out;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        long long key, size, cpid, lpid, nattch;
        int shmid;
        unsigned perms, uid;
        // The permissions column is octal. A line that does not yield all eight values is skipped.
        if (std::sscanf(line, "%lld %d %o %lld %lld %lld %lld %u", &key, &shmid, &perms, &size, &cpid, &lpid, &nattch,
                        &uid) != 8)
            continue;
        // The sign is tested before the cast, which would turn a negative size into a huge one.
        if (size < 0 || !isStoreSize(static_cast<std::size_t>(size))) continue;
#ifdef SHM_DEST
        if (perms & SHM_DEST) continue;
#endif
        StoreSegment s;
        s.shmid = shmid;
        s.size = static_cast<std::size_t>(size);
        s.structures = structuresOf(s.size);
        s.creatorPid = static_cast<long>(cpid);
        s.masterPid = storeMasterPid(shmid);
        s.owner = static_cast<uid_t>(uid);
        out.push_back(s);
    }
    std::fclose(f);
    std::sort(out.begin(), out.end(), [](const StoreSegment& a, const StoreSegment& b) { return a.shmid < b.shmid; });
    return out;
}

// The result points into all, so the caller must keep that vector alive and unchanged.
std::vector<const Registration*> selectServer(const std::vector<Registration>& all, const std::string& server) {
    std::vector<const Registration*> found;
    const long pid = wholeNumber(server, INT_MAX);
    for (const Registration& r : all) {
        bool match = (pid > 0 && (r.pid == pid || r.masterPid() == pid)) || r.name() == server;
        // Single listeners are tried only for text that is not a number. "443" finds process 443
        // or a server whose whole name is "443", but not one listening on "80,443".
        if (!match && pid < 0)
            for (const std::string& one : r.listeners())
                if (one == server) match = true;
        if (match) found.push_back(&r);
    }
    // A name may also match files left by dead servers; they are dropped if a living one matches,
    // and kept if none does. A search by pid is not narrowed.
    if (found.size() > 1 && pid < 0) {
        std::vector<const Registration*> living;
        for (const Registration* r : found)
            if (r->alive) living.push_back(r);
        if (!living.empty()) found = living;
    }
    return found;
}

}  // namespace qvstore
