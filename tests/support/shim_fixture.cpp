/*
 * Starts and stops the shim inside the test process and puts scripted socket calls under it.
 * startShim prepares a server root and the environment, listens through the shim and then fills
 * the realCalls() table with the fakes; stopShim puts libc's calls back and clears the state. What
 * a test queues in a FakeSocket comes out of the read fakes, and what the write fakes accept
 * collects there. Reads, writes and closes of other descriptors pass on to libcRealCalls(). The
 * configuration writers change a ConfigArea and finish with a new version number.
 */
#include "shim_fixture.h"

#include "calls.h"
#include "discovery.h"
#include "engine.h"
#include "engine_state.h"
#include "real_calls.h"
#include "shim_config.h"
#include "shim_state.h"
#include "start.h"
#include "store_create.h"
#include "store_figures.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvshimtest {

namespace {

FakeSocket sockets[FAKE_FDS];
// One value per thread, so threads accepting at the same time get their own descriptors. It stays
// set after an accept: the next one returns it again until nextAccept changes it.
thread_local int acceptNextFd = -1;
int listenFd = -1;

bool isFake(int fd) { return fd >= FIRST_FAKE_FD && fd < FIRST_FAKE_FD + FAKE_FDS; }

int fakeAccept(int, sockaddr*, socklen_t*) { return acceptNextFd; }
int fakeAccept4(int fd, sockaddr* a, socklen_t* n, int) { return fakeAccept(fd, a, n); }

// Takes from the front piece only and never joins two: with "abcdef" queued, a read of 4 gives
// "abcd" and the next gives "ef". An empty piece reads as 0, the end of the stream, and is used up
// by that.
ssize_t fakeRead(int fd, void* buffer, std::size_t count) {
    if (!isFake(fd)) return libcRealCalls().read(fd, buffer, count);
    FakeSocket& s = fake(fd);
    if (s.reads.empty()) {
        errno = EAGAIN;
        return -1;
    }
    std::string& piece = s.reads.front();
    const std::size_t n = piece.size() < count ? piece.size() : count;
    std::memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) s.reads.pop_front();
    return static_cast<ssize_t>(n);
}

ssize_t fakeRecv(int fd, void* buffer, std::size_t count, int flags) {
    if (!isFake(fd)) return libcRealCalls().recv(fd, buffer, count, flags);
    // A peek copies from the front piece and leaves it queued. With nothing queued it returns 0,
    // where a plain read fails with EAGAIN.
    if (flags & MSG_PEEK) {
        FakeSocket& s = fake(fd);
        ++s.peeks;
        if (s.reads.empty()) return 0;
        const std::size_t n = s.reads.front().size() < count ? s.reads.front().size() : count;
        std::memcpy(buffer, s.reads.front().data(), n);
        return static_cast<ssize_t>(n);
    }
    return fakeRead(fd, buffer, count);
}

// Goes on to the next buffer only when the current one was filled. Pieces "abc" and "de" with
// buffers of 3 and 4 bytes give 5; with two buffers of 4 the first gets 3 bytes and the call ends
// there.
ssize_t fakeReadv(int fd, const iovec* vector, int count) {
    if (!isFake(fd)) return libcRealCalls().readv(fd, vector, count);
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        // A read of 0 bytes returns 0, which would end the loop below, so empty buffers are passed
        // over.
        if (vector[i].iov_len == 0) continue;
        FakeSocket& s = fake(fd);
        if (s.reads.empty()) break;
        const ssize_t n = fakeRead(fd, vector[i].iov_base, vector[i].iov_len);
        if (n <= 0) break;
        total += n;
        if (static_cast<std::size_t>(n) < vector[i].iov_len) break;
    }
    if (total == 0) {
        errno = EAGAIN;
        return -1;
    }
    return total;
}

ssize_t fakeWrite(int fd, const void* buffer, std::size_t count) {
    if (!isFake(fd)) return libcRealCalls().write(fd, buffer, count);
    FakeSocket& s = fake(fd);
    // A positive writeResult takes only that many bytes from the start of the buffer, so it must
    // not be larger than count. With 0 nothing is recorded.
    if (s.writeResult != -2) {
        if (s.writeResult < 0) errno = s.writeErrno;
        if (s.writeResult > 0) s.written.append(static_cast<const char*>(buffer), static_cast<std::size_t>(s.writeResult));
        return s.writeResult;
    }
    s.written.append(static_cast<const char*>(buffer), count);
    return static_cast<ssize_t>(count);
}

ssize_t fakeSend(int fd, const void* buffer, std::size_t count, int flags) {
    if (!isFake(fd)) return libcRealCalls().send(fd, buffer, count, flags);
    return fakeWrite(fd, buffer, count);
}

// Each buffer is a fakeWrite of its own, so a scripted result counts once per buffer: writeResult
// 3 with two buffers returns 6.
ssize_t fakeWritev(int fd, const iovec* vector, int count) {
    if (!isFake(fd)) return libcRealCalls().writev(fd, vector, count);
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        const ssize_t n = fakeWrite(fd, vector[i].iov_base, vector[i].iov_len);
        if (n < 0) return total ? total : n;
        total += n;
    }
    return total;
}

ssize_t fakeRecvfrom(int fd, void* buffer, std::size_t count, int flags, sockaddr* from, socklen_t* length) {
    if (!isFake(fd)) return libcRealCalls().recvfrom(fd, buffer, count, flags, from, length);
    return fakeRecv(fd, buffer, count, flags);
}

ssize_t fakeRecvmsg(int fd, msghdr* message, int flags) {
    if (!isFake(fd)) return libcRealCalls().recvmsg(fd, message, flags);
    return fakeReadv(fd, message->msg_iov, static_cast<int>(message->msg_iovlen));
}

ssize_t fakeSendto(int fd, const void* buffer, std::size_t count, int flags, const sockaddr* to, socklen_t length) {
    if (!isFake(fd)) return libcRealCalls().sendto(fd, buffer, count, flags, to, length);
    return fakeWrite(fd, buffer, count);
}

ssize_t fakeSendmsg(int fd, const msghdr* message, int flags) {
    if (!isFake(fd)) return libcRealCalls().sendmsg(fd, message, flags);
    return fakeWritev(fd, message->msg_iov, static_cast<int>(message->msg_iovlen));
}

ssize_t fakeSendfile(int out, int in, off_t* offset, std::size_t count) {
    if (!isFake(out)) return libcRealCalls().sendfile(out, in, offset, count);
    // Neither the input file nor the offset is touched, and writeResult has no effect here. A
    // count of 5 is recorded as "fffff".
    fake(out).written.append(count, 'f');
    return static_cast<ssize_t>(count);
}

// The FakeSocket is left as it is, so a test can still look at what was written after the close.
int fakeClose(int fd) {
    if (!isFake(fd)) return libcRealCalls().close(fd);
    return 0;
}

void useFakes() {
    RealCalls& r = realCalls();
    r.accept = fakeAccept;
    r.accept4 = fakeAccept4;
    r.read = fakeRead;
    r.recv = fakeRecv;
    r.readv = fakeReadv;
    r.write = fakeWrite;
    r.send = fakeSend;
    r.writev = fakeWritev;
    r.recvfrom = fakeRecvfrom;
    r.recvmsg = fakeRecvmsg;
    r.sendto = fakeSendto;
    r.sendmsg = fakeSendmsg;
    r.sendfile = fakeSendfile;
    r.close = fakeClose;
}

// Binds to port 0, for which the kernel picks a free port, and reads the choice back with
// getsockname. *port is set only on success.
int boundSocket(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Cuts the text to width - 1 bytes and fills the rest with zeros, so the result is terminated:
// width 8 keeps 7 bytes of a longer text. The width must be at least 1.
void copyText(char* to, std::size_t width, const std::string& text) {
    std::memset(to, 0, width);
    std::memcpy(to, text.data(), text.size() < width - 1 ? text.size() : width - 1);
}

}  // namespace

// There is no range check: fd must lie from FIRST_FAKE_FD up to, but not including, FIRST_FAKE_FD
// + FAKE_FDS, which is 1000 to 5095.
FakeSocket& fake(int fd) { return sockets[fd - FIRST_FAKE_FD]; }

void nextAccept(int fd) { acceptNextFd = fd; }

int listener() { return listenFd; }

// The socket is bound first because its port goes into httpd.conf, and the files and variables
// must be in place before shimListen, which starts the shim from them.
bool startShim(const ShimStart& options) {
    const std::string root = qvtest::makeTempDir("shimroot");
    for (const char* sub : {"/conf", "/logs"}) mkdir((root + sub).c_str(), 0755);
    int port = 0;
    listenFd = boundSocket(&port);
    EXPECT_GE(listenFd, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string ssl = options.ssl ? "<VirtualHost " + address + ">\nSSLEngine on\n</VirtualHost>\n" : "";
    qvtest::writeFile(root + "/conf/httpd.conf", "Listen " + address + "\n" + ssl + options.extraConfig + "\n");
    qvtest::writeFile(root + "/logs/.ormelan_info", std::string(options.mpm) + "\n");
    setenv("WEB_SERVER", "apache", 1);
    setenv("WEB_SERVER_ROOT", root.c_str(), 1);
    setenv("REQUEST_INTERVAL", std::to_string(options.requestInterval).c_str(), 1);
    // Virtual hosts are read for SSL listeners unless SSL_FACTOR says "start".
    if (options.ssl)
        setenv("SSL_FACTOR", "ssl", 1);
    else
        unsetenv("SSL_FACTOR");
    // Clears what an earlier start left behind. Scripts must therefore be set after startShim, or
    // they are lost here.
    for (FakeSocket& s : sockets) s = FakeSocket{};
    EXPECT_EQ(qvshim::shimListen(listenFd, 64), 0);
    EXPECT_EQ(ormelanShimEnabled, 1) << "the shim did not start";
    useFakes();
    return ormelanShimEnabled == 1;
}

// Also works after a start that failed, since the listener is closed only if there is one.
// REQUEST_INTERVAL and SSL_FACTOR stay as they are, because the next startShim sets or unsets them
// itself. The fake sockets keep their contents until then.
void stopShim() {
    qvshim::stopMonitorForTests();
    realCalls() = libcRealCalls();
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
    qv::removeStore();
    qvshim::resetShimForTests();
    qv::resetEngineForTests();
    resetDiscoveryForTests();
    // A later fork of the test process must not take it for a server.
    unsetenv("WEB_SERVER");
    unsetenv("WEB_SERVER_ROOT");
}

void pushConfig(const std::string& site, const std::vector<std::string>& aliases,
                const std::vector<std::string>& patterns, int publishPeriod, bool refresh) {
    // On failure the assertion ends only this function; the calling test goes on unless it checks
    // for the failure.
    ConfigArea* c = qv::engineState.shmConfig;
    ASSERT_NE(c, nullptr);
    writeConfig(c, site, aliases, patterns, publishPeriod);
    if (refresh) qvshim::refreshShimConfig(c);
}

namespace {

// The index and the numbers of aliases and patterns must fit the arrays of ConfigArea; nothing is
// checked here. It leaves the version alone, so callers finish with nextVersion.
void writeSite(ConfigArea* c, int index, const std::string& site, const std::vector<std::string>& aliases,
               const std::vector<std::string>& patterns) {
    copyText(c->siteName[index], HOST_NAME_WIDTH, site);
    c->aliasCount[index] = static_cast<int32_t>(aliases.size());
    for (std::size_t a = 0; a < aliases.size(); ++a) copyText(c->siteAlias[index][a], HOST_NAME_WIDTH, aliases[a]);
    c->categoryCount[index] = static_cast<int32_t>(patterns.size());
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        // One pattern, a literal prefix followed by "*", or the literal alone.
        SiteCategory& cat = c->category[index][k];
        cat.sectionCount = 1;
        CategorySection& s = cat.section[0];
        std::string literal = patterns[k];
        const bool star = !literal.empty() && literal.back() == '*';
        if (star) literal.pop_back();
        s.partCount = 1;
        copyText(s.part[0], PATTERN_PART_WIDTH, literal);
        s.partLength[0] = static_cast<int32_t>(literal.size());
        s.leadingWildcard = 0;
        s.trailingWildcard = star ? 1 : 0;
    }
}

// An area without a version starts from the current time in seconds; later ones add 1. The release
// store comes after the site data, so a reader that loads the version with acquire ordering also
// sees the data written before it.
void nextVersion(ConfigArea* c) {
    const int32_t version = c->configVersion < 1 ? static_cast<int32_t>(std::time(nullptr)) : c->configVersion + 1;
    __atomic_store_n(&c->configVersion, version, __ATOMIC_RELEASE);
}

}  // namespace

void writeConfig(ConfigArea* c, const std::string& site, const std::vector<std::string>& aliases,
                 const std::vector<std::string>& patterns, int publishPeriod) {
    // Back to one site: sites that addSite put in earlier no longer count, so add them again after
    // this call.
    c->siteCount = 1;
    c->publishPeriod = publishPeriod;
    writeSite(c, 0, site, aliases, patterns);
    nextVersion(c);
}

void addSite(int index, const std::string& name, const std::vector<std::string>& patterns) {
    ConfigArea* c = qv::engineState.shmConfig;
    ASSERT_NE(c, nullptr);
    writeSite(c, index, name, {}, patterns);
    // The count only grows. Index 1 after site 0 makes it 2, and writing an existing index leaves
    // it alone. Leaving out an index would count a slot nobody wrote, so add sites in order.
    if (c->siteCount <= index) c->siteCount = index + 1;
    nextVersion(c);
}

ResultStruct storeSum() {
    const qv::EngineState& e = qv::engineState;
    // Without a mapped store the sum is all zeros, the same as for a store with no published
    // figures.
    if (!e.shmPtr) return ResultStruct{};
    return sumOf(e.shmPtr, e.numStructures);
}

ResultStruct sumOf(const ResultStruct* structures, int count) {
    ResultStruct sum{};
    for (int i = 0; i < count; ++i) qvtest::addPublished(sum, structures[i]);
    return sum;
}

int acceptFake(int fd) {
    nextAccept(fd);
    return qvshim::shimAccept(listenFd, nullptr, nullptr);
}

ssize_t readFake(int fd) {
    // Static to keep 64 KiB off the stack, and one per thread so that parallel reads do not share
    // it. Callers get only the byte count.
    static thread_local char buffer[65536];
    return qvshim::shimRead(fd, buffer, sizeof buffer);
}

ssize_t writeText(int fd, const std::string& bytes) { return qvshim::shimWrite(fd, bytes.data(), bytes.size()); }

}  // namespace qvshimtest
