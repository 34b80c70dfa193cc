/*
 * Opens files by path, then checks the open descriptor with fstat, so the verdict holds for the
 * very file opened even if the path is renamed meanwhile. On success the caller owns the
 * descriptor and must close it; on failure errno tells why. The path builder at the end only edits
 * text.
 */
#include "safe_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

int safeOpenWrite(const char* path, SafeOpenMode mode, mode_t chmodMode, bool onlyWhenCreated, bool* created) {
    if (created) *created = false;
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    const int base = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (mode == SAFE_APPEND ? O_APPEND : 0);
    // Tell creation apart from opening an existing file, so the caller's
    // "only when created" rule and the /tmp/ ownership rule can be applied.
    bool made = false;
    // O_EXCL makes success proof that this call created the file; an existing name gives EEXIST
    // and is opened below without O_CREAT.
    int fd = open(path, base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        made = true;
    } else if (errno == EEXIST) {
        fd = open(path, base);
    }
    if (fd < 0) return -1;

    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (!made && std::strncmp(path, "/tmp/", 5) == 0 && st.st_uid != geteuid())) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    // Truncating only after the checks keeps a refused file's contents intact, which O_TRUNC in
    // open would not.
    if (!made && mode == SAFE_TRUNCATE && ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (chmodMode != 0 && (made || !onlyWhenCreated)) (void)fchmod(fd, chmodMode);
    if (created) *created = made;
    return fd;
}

int safeOpenRead(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK keeps a FIFO without a writer from blocking here before fstat can reject it.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int find_replace(char* dest, unsigned long size, const char* path, char from, char to) {
    if (!dest || size == 0) return 0;
    dest[0] = '\0';
    if (!path) return 0;
    const std::size_t plen = std::strlen(path);
    // Five for the prefix, one for the terminator: "/opt/a/b" needs size 14.
    if (5 + plen + 1 > size) return 0;
    std::memcpy(dest, "/tmp/", 5);
    for (std::size_t i = 0; i < plen; ++i) dest[5 + i] = (path[i] == from) ? to : path[i];
    dest[5 + plen] = '\0';
    return 1;
}

}  // namespace qv
