// The servers registered in the agent home, as qvstore finds them: the
// registration files "webadapter.<pid>" of the agent home's config/ folder,
// whose creator may be alive or gone, and the stores that the system holds.
// Registration files are written by any server the agent home lets write
// there, so every line is outside input: numbers are range-checked and texts
// are only ever printed through the escapes of qvstore_text.h.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvstore {

struct Registration {
    std::string path;           // the registration file
    long pid = -1;              // the creating process, from the file name
    long storeMasterPid = -1;   // the master process as its store records it (the socket
                                // shim does; its creator may be a process that has exited
                                // once the master runs); -1 when not recorded
    bool alive = false;         // the master process exists now
    std::string serverType;     // "Server_Type="; empty when missing
    std::string listen;         // "Listen=" as written; empty when missing
    int shmid = -1;             // "Shmid="; -1 when missing or out of range
    int structures = 0;         // "Structures="; 0 when missing or out of range

    // The server's master process: as the store records it, else the creator.
    long masterPid() const { return storeMasterPid > 0 ? storeMasterPid : pid; }
    // The server's name: its listeners as the file lists them, or
    // "pid <pid>" for a server that lists none.
    std::string name() const;
    // The single listeners of the name ("*:80", "10.0.0.1:443").
    std::vector<std::string> listeners() const;
};

// Reads one registration file's text (the file name gives the pid).
Registration parseRegistration(const std::string& text, const std::string& path, long pid);

// The registrations of a config/ folder, by pid. A file that cannot be read
// is left out. *error tells why the folder itself could not be read.
std::vector<Registration> readRegistrations(const std::string& configDir, std::string* error = nullptr);

// The agent home's config/ folder (ORMELAN_AGENT_HOME, else the built-in home).
std::string registrationDir();

// A process with this id exists (also one of another user).
bool processAlive(long pid);

enum class StoreState {
    LIVE,          // a segment of a store's size, not marked for deletion
    REMOVED,       // marked for deletion: it goes when its last reader detaches
    MISSING,       // no such segment
    NOT_A_STORE,   // a segment of another size
    NO_ACCESS,     // the system refuses to tell
};
const char* storeStateText(StoreState state);

struct SegmentInfo {
    StoreState state = StoreState::MISSING;
    std::size_t size = 0;
    int structures = 0;      // what the size holds
    long creatorPid = -1;
    long masterPid = -1;     // the store's masterPid, when it records one
};
SegmentInfo inspectSegment(int shmid);

// The store segments the system holds (from /proc/sysvipc/shm): segments of
// a store's size that are not marked for deletion.
struct StoreSegment {
    int shmid = -1;
    std::size_t size = 0;
    int structures = 0;
    long creatorPid = -1;
    long masterPid = -1;     // as the store records it; -1 when it does not
    uid_t owner = 0;
};
std::vector<StoreSegment> storeSegments();

// The registrations a SERVER argument names: a process id (the creator's or
// the master's), a server's name,
// or one listener of a name. Of several, those of living servers; empty
// when none matches.
std::vector<const Registration*> selectServer(const std::vector<Registration>& all, const std::string& server);

}  // namespace qvstore
