/* Preloaded into the host by the tests: logs every accept, read, recv,
 * write, writev, send and close on a socket to the file named by
 * QV_IO_WATCH, one line per call: "CALL FD RESULT BYTES", where BYTES are the
 * first bytes moved with anything unprintable shown as ".". It shows what a
 * socket shim preloaded into the server would see. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static ssize_t (*realRead)(int, void *, size_t);
static ssize_t (*realWrite)(int, const void *, size_t);
static ssize_t (*realWritev)(int, const struct iovec *, int);
static ssize_t (*realRecv)(int, void *, size_t, int);
static ssize_t (*realSend)(int, const void *, size_t, int);
static int (*realAccept)(int, struct sockaddr *, socklen_t *);
static int (*realClose)(int);
static int logFd = -1;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void bindReal(void) {
    realRead = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    realWrite = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    realWritev = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
    realRecv = (ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
    realSend = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
    realAccept = (int (*)(int, struct sockaddr *, socklen_t *))dlsym(RTLD_NEXT, "accept");
    realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
    const char *path = getenv("QV_IO_WATCH");
    if (path) logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void ready(void) { pthread_once(&once, bindReal); }

/* Leaves errno as the watched call set it. */
static int isSocket(int fd) {
    const int saved = errno;
    struct stat st;
    const int sock = fd != logFd && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    errno = saved;
    return sock;
}

static void note(const char *call, int fd, ssize_t result, const void *bytes, size_t len) {
    if (logFd < 0) return;
    const int saved = errno;
    char line[160];
    int n = snprintf(line, sizeof line, "%s %d %zd ", call, fd, result);
    const unsigned char *b = bytes;
    for (size_t i = 0; b && i < len && n < (int)sizeof line - 2; ++i) line[n++] = b[i] >= 32 && b[i] < 127 ? (char)b[i] : '.';
    line[n++] = '\n';
    if (realWrite(logFd, line, (size_t)n) < 0) {
        /* the test finds the line missing */
    }
    errno = saved;
}

ssize_t read(int fd, void *buf, size_t len) {
    ready();
    ssize_t r = realRead(fd, buf, len);
    if (isSocket(fd)) note("read", fd, r, buf, r > 0 ? (size_t)r : 0);
    return r;
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
    ready();
    ssize_t r = realRecv(fd, buf, len, flags);
    if (isSocket(fd)) note("recv", fd, r, buf, r > 0 ? (size_t)r : 0);
    return r;
}

ssize_t write(int fd, const void *buf, size_t len) {
    ready();
    ssize_t r = realWrite(fd, buf, len);
    if (isSocket(fd)) note("write", fd, r, buf, len);
    return r;
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    ready();
    ssize_t r = realSend(fd, buf, len, flags);
    if (isSocket(fd)) note("send", fd, r, buf, len);
    return r;
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
    ready();
    ssize_t r = realWritev(fd, iov, count);
    if (isSocket(fd)) note("writev", fd, r, count > 0 ? iov[0].iov_base : NULL, count > 0 ? iov[0].iov_len : 0);
    return r;
}

int accept(int fd, struct sockaddr *addr, socklen_t *len) {
    ready();
    int r = realAccept(fd, addr, len);
    if (r >= 0) note("accept", fd, r, NULL, 0);
    return r;
}

int close(int fd) {
    ready();
    int sock = isSocket(fd);
    int r = realClose(fd);
    if (sock) note("close", fd, r, NULL, 0);
    return r;
}
