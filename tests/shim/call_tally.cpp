// A preloadable library that notes which interposable socket calls a program
// makes: each call on a socket descriptor appends its name and a line feed to
// the file named by QV_CALL_TALLY, then goes to libc through the real-call
// table. It shows that the test server reaches the calls the socket shim
// interposes, through the dynamic linker, with the options it was given.
#include "real_calls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

namespace {

int tallyFd = -1;
pthread_once_t tallyOnce = PTHREAD_ONCE_INIT;

void openTally() {
    const char* path = std::getenv("QV_CALL_TALLY");
    if (path) tallyFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Notes the call when fd is a socket; errno is left as the caller had it.
void tally(int fd, const char* name) {
    const int savedErrno = errno;
    pthread_once(&tallyOnce, openTally);
    struct stat status;
    if (tallyFd >= 0 && fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && realCalls().write) {
        char line[32];
        const std::size_t length = std::strlen(name);
        std::memcpy(line, name, length);
        line[length] = '\n';
        realCalls().write(tallyFd, line, length + 1);
    }
    errno = savedErrno;
}

}  // namespace

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT int listen(int fd, int backlog) {
    tally(fd, "listen");
    return realCalls().listen(fd, backlog);
}

QV_EXPORT int accept(int fd, struct sockaddr* address, socklen_t* length) {
    tally(fd, "accept");
    return realCalls().accept(fd, address, length);
}

QV_EXPORT int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    tally(fd, "accept4");
    return realCalls().accept4(fd, address, length, flags);
}

QV_EXPORT int close(int fd) {
    tally(fd, "close");
    return realCalls().close(fd);
}

QV_EXPORT ssize_t read(int fd, void* buffer, std::size_t count) {
    tally(fd, "read");
    return realCalls().read(fd, buffer, count);
}

QV_EXPORT ssize_t recv(int fd, void* buffer, std::size_t count, int flags) {
    tally(fd, "recv");
    return realCalls().recv(fd, buffer, count, flags);
}

QV_EXPORT ssize_t readv(int fd, const struct iovec* vector, int count) {
    tally(fd, "readv");
    return realCalls().readv(fd, vector, count);
}

QV_EXPORT ssize_t write(int fd, const void* buffer, std::size_t count) {
    tally(fd, "write");
    return realCalls().write(fd, buffer, count);
}

QV_EXPORT ssize_t send(int fd, const void* buffer, std::size_t count, int flags) {
    tally(fd, "send");
    return realCalls().send(fd, buffer, count, flags);
}

QV_EXPORT ssize_t writev(int fd, const struct iovec* vector, int count) {
    tally(fd, "writev");
    return realCalls().writev(fd, vector, count);
}

QV_EXPORT ssize_t sendfile(int outFd, int inFd, off_t* offset, std::size_t count) {
    tally(outFd, "sendfile");
    return realCalls().sendfile(outFd, inFd, offset, count);
}

QV_EXPORT ssize_t sendfile64(int outFd, int inFd, off64_t* offset, std::size_t count) {
    tally(outFd, "sendfile64");
    return realCalls().sendfile64(outFd, inFd, offset, count);
}
