// Opening the adapter's files safely. The creating process often runs as root
// and the directories involved (the agent home, /tmp/) may be writable by
// others, so a path's last component is never followed if it is a symbolic
// link, and permissions are only ever set on the open descriptor.
#pragma once

#include <sys/types.h>

namespace qv {

enum SafeOpenMode {
    SAFE_APPEND,     // create if missing, append
    SAFE_TRUNCATE,   // create if missing, truncate
};

// Opens path for writing. A file that exists under "/tmp/" and belongs to
// another user is refused (errno EPERM), as is anything but a regular file.
// When chmodMode is not 0 the permissions are set on the descriptor: always,
// or only when this call created the file if onlyWhenCreated is true.
// Returns the descriptor or -1; *created (if given) tells whether it was made.
int safeOpenWrite(const char* path, SafeOpenMode mode, mode_t chmodMode, bool onlyWhenCreated,
                  bool* created = nullptr);

// Opens a regular file for reading without following a final symbolic link.
int safeOpenRead(const char* path);

// Builds the "/tmp/" fallback of a path: "/tmp/" and the whole path with every
// `from` replaced by `to` ("/opt/a/b" gives "/tmp/_opt_a_b"). Returns 1, or 0
// when it does not fit (dest then holds an empty text).
int find_replace(char* dest, unsigned long size, const char* path, char from, char to);

}  // namespace qv
