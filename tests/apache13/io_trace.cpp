// A preloaded library for the server's tests: it interposes libc's accept,
// read, write, writev and close the way a socket shim does, and appends one
// line per call on an accepted descriptor to the file named by QV_IOTRACE:
//   accept PID FD
//   read|write|writev PID FD BYTES text|binary
// "text" means the bytes contain "HTTP/1.", which encrypted bytes do not.
// Descriptors it did not see accepted go straight to libc, untraced.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int maxTracked = 4096;
bool accepted[maxTracked];

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool tracked(int fd) { return fd >= 0 && fd < maxTracked && accepted[fd]; }

void note(const std::string& line) {
    const char* path = getenv("QV_IOTRACE");
    if (!path) return;
    static WriteFn realWrite = real<WriteFn>("write");
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (realWrite(fd, text.data(), text.size()) < 0) {
        // the test sees the line missing
    }
    static auto realClose = real<int (*)(int)>("close");
    realClose(fd);
}

bool hasHttpText(const void* buf, size_t n) { return n >= 7 && memmem(buf, n, "HTTP/1.", 7) != nullptr; }

void noteIo(const char* call, int fd, ssize_t n, bool text) {
    if (n <= 0 || !tracked(fd)) return;
    note(std::string(call) + " " + std::to_string(getpid()) + " " + std::to_string(fd) + " " + std::to_string(n) +
         (text ? " text" : " binary"));
}

}  // namespace

extern "C" {

int accept(int fd, sockaddr* addr, socklen_t* len) {
    static auto realAccept = real<int (*)(int, sockaddr*, socklen_t*)>("accept");
    const int c = realAccept(fd, addr, len);
    if (c >= 0 && c < maxTracked) {
        accepted[c] = true;
        note("accept " + std::to_string(getpid()) + " " + std::to_string(c));
    }
    return c;
}

ssize_t read(int fd, void* buf, size_t n) {
    static auto realRead = real<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t r = realRead(fd, buf, n);
    if (r > 0) noteIo("read", fd, r, hasHttpText(buf, static_cast<size_t>(r)));
    return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
    static WriteFn realWrite = real<WriteFn>("write");
    const ssize_t r = realWrite(fd, buf, n);
    if (r > 0) noteIo("write", fd, r, hasHttpText(buf, static_cast<size_t>(r)));
    return r;
}

ssize_t writev(int fd, const iovec* iov, int count) {
    static auto realWritev = real<ssize_t (*)(int, const iovec*, int)>("writev");
    const ssize_t r = realWritev(fd, iov, count);
    bool text = false;
    for (int i = 0; i < count; ++i) text = text || hasHttpText(iov[i].iov_base, iov[i].iov_len);
    if (r > 0) noteIo("writev", fd, r, text);
    return r;
}

int close(int fd) {
    static auto realClose = real<int (*)(int)>("close");
    if (fd >= 0 && fd < maxTracked) accepted[fd] = false;
    return realClose(fd);
}

}  // extern "C"
