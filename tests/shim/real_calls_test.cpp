/*
 * Checks the table of libc calls from two sides: the addresses it holds are compared with the
 * symbols libc itself exports, and its entries are called on real sockets, pipes and files. Two
 * tables are in play, the reference from libcRealCalls() and the one from realCalls(), which
 * callers go through and a test may overwrite. That second table is shared by the tests in this
 * process, so a test that changes it must copy the reference back. fillRealCalls is tried on a
 * local table with substitute lookup functions, which leaves the shared one alone.
 */
#include "real_calls.h"

#include "temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// libc's own definition of a name, asked of libc by its handle.
void* libcDefinition(const char* name) {
    // RTLD_NOLOAD yields a handle only if libc is already loaded, so the comparison is with the
    // copy this process runs on.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? dlsym(libc, name) : nullptr;
}

TEST(RealCalls, EveryEntryBindsToLibcInAPlainProcess) {
    const RealCalls& libc = libcRealCalls();
    const struct {
        const char* name;
        void* entry;
    } entries[] = {
        {"listen", reinterpret_cast<void*>(libc.listen)},
        {"accept", reinterpret_cast<void*>(libc.accept)},
        {"accept4", reinterpret_cast<void*>(libc.accept4)},
        {"close", reinterpret_cast<void*>(libc.close)},
        {"read", reinterpret_cast<void*>(libc.read)},
        {"recv", reinterpret_cast<void*>(libc.recv)},
        {"readv", reinterpret_cast<void*>(libc.readv)},
        {"write", reinterpret_cast<void*>(libc.write)},
        {"send", reinterpret_cast<void*>(libc.send)},
        {"writev", reinterpret_cast<void*>(libc.writev)},
        {"recvfrom", reinterpret_cast<void*>(libc.recvfrom)},
        {"recvmsg", reinterpret_cast<void*>(libc.recvmsg)},
        {"sendto", reinterpret_cast<void*>(libc.sendto)},
        {"sendmsg", reinterpret_cast<void*>(libc.sendmsg)},
        {"sendfile", reinterpret_cast<void*>(libc.sendfile)},
        {"sendfile64", reinterpret_cast<void*>(libc.sendfile64)},
        {"__read_chk", reinterpret_cast<void*>(libc.readChk)},
        {"__recv_chk", reinterpret_cast<void*>(libc.recvChk)},
    };
    // Compares sizes, so an entry added to RealCalls without a row here stops the build: 18 rows
    // of 8-byte pointers make 144 bytes.
    static_assert(sizeof entries / sizeof entries[0] * sizeof(void*) == sizeof(RealCalls),
                  "every entry of RealCalls is checked");
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // Null has to stop the test here, since a failed lookup in libcDefinition also gives null
        // and the two would compare equal.
        ASSERT_NE(e.entry, nullptr);
        EXPECT_EQ(e.entry, libcDefinition(e.name));
    }
    // Until a test changes it, the table callers use is the libc table.
    EXPECT_EQ(std::memcmp(&realCalls(), &libc, sizeof libc), 0);
}

// A connected loopback TCP pair made through the table's listen, accept and
// accept4, so that every entry is exercised as the call it stands for.
struct LoopbackPair {
    // -1 means not opened. The constructor returns early on failure and leaves server at -1, which
    // is what the tests check before using the pair.
    int listener = -1;
    int client = -1;
    int server = -1;

    explicit LoopbackPair(bool withAccept4) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still 0 here, so the kernel picks a free one; getsockname then reads it back
        // for connect.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        if (realCalls().listen(listener, 4) != 0) return;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection into the listen backlog, so one thread can connect
        // first and accept afterwards without blocking.
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        server = withAccept4 ? realCalls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                             : realCalls().accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
};

std::string receive(int fd, std::size_t n) {
    std::string got(n, '\0');
    std::size_t have = 0;
    // TCP may deliver the bytes in pieces, so reading goes on until n have come. End of stream or
    // an error gives a shorter string, which the caller's comparison then catches.
    while (have < n) {
        const ssize_t r = ::read(fd, got.data() + have, n - have);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
}

TEST(RealCalls, EveryEntryBehavesAsTheCallItStandsFor) {
    LoopbackPair pair(false);
    ASSERT_GE(pair.server, 0) << std::strerror(errno);
    const RealCalls& real = realCalls();

    ASSERT_EQ(real.write(pair.client, "write", 5), 5);
    char buffer[64] = {};
    ASSERT_EQ(real.read(pair.server, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "write");

    ASSERT_EQ(real.send(pair.server, "send", 4, 0), 4);
    ASSERT_EQ(real.recv(pair.client, buffer, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buffer, 4), "send");

    char head[] = "head:";
    char body[] = "body";
    const iovec out[] = {{head, 5}, {body, 4}};
    ASSERT_EQ(real.writev(pair.client, out, 2), 9);
    char first[5], second[4];
    const iovec in[] = {{first, sizeof first}, {second, sizeof second}};
    // One writev on loopback arrives as one segment, read by one readv.
    ASSERT_EQ(real.readv(pair.server, in, 2), 9);
    EXPECT_EQ(std::string(first, 5), "head:");
    EXPECT_EQ(std::string(second, 4), "body");

    ASSERT_EQ(real.sendto(pair.client, "sendto", 6, 0, nullptr, 0), 6);
    ASSERT_EQ(real.recvfrom(pair.server, buffer, 6, MSG_WAITALL, nullptr, nullptr), 6);
    EXPECT_EQ(std::string(buffer, 6), "sendto");
    msghdr message{};
    // msg_iov is not const in msghdr, but sendmsg and recvmsg leave the iovec array itself
    // unchanged, so the arrays from writev and readv can serve again.
    message.msg_iov = const_cast<iovec*>(out);
    message.msg_iovlen = 2;
    ASSERT_EQ(real.sendmsg(pair.server, &message, 0), 9);
    msghdr received{};
    received.msg_iov = const_cast<iovec*>(in);
    received.msg_iovlen = 2;
    ASSERT_EQ(real.recvmsg(pair.client, &received, MSG_WAITALL), 9);
    EXPECT_EQ(std::string(first, 5) + std::string(second, 4), "head:body");

    const std::string path = qvtest::makeTempDir("realcalls") + "/file";
    ASSERT_TRUE(qvtest::writeFile(path, "0123456789"));
    const int file = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    off_t offset = 2;
    // Given an offset pointer, sendfile starts there and advances it: from 2, three bytes "234" go
    // out and it becomes 5. The next call sends "789" from 7 and ends at 10.
    ASSERT_EQ(real.sendfile(pair.server, file, &offset, 3), 3);
    EXPECT_EQ(offset, 5);
    off64_t offset64 = 7;
    ASSERT_EQ(real.sendfile64(pair.server, file, &offset64, 3), 3);
    EXPECT_EQ(offset64, 10);
    EXPECT_EQ(receive(pair.client, 6), "234789");
    ::close(file);

    ASSERT_EQ(real.close(pair.server), 0);
    EXPECT_EQ(fcntl(pair.server, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // Keeps the destructor from closing this number a second time.
    pair.server = -1;
}

TEST(RealCalls, Accept4PassesItsFlags) {
    LoopbackPair pair(true);
    ASSERT_GE(pair.server, 0) << std::strerror(errno);
    // An accepted socket does not inherit close-on-exec from its listener, so the flag can only
    // have come through accept4's last argument.
    EXPECT_EQ(fcntl(pair.server, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// A failed real call reports as libc does, errno included.
TEST(RealCalls, FailuresReachTheCallerUnchanged) {
    char buffer[4];
    // Cleared before each call, so that EBADF cannot be left over from an earlier one.
    errno = 0;
    EXPECT_EQ(realCalls().read(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(realCalls().accept(0x7ffffff0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(realCalls().close(0x7ffffff0), -1);
    EXPECT_EQ(errno, EBADF);
}

// Leaves the descriptor untouched, so the pipe still holds "ab" after a call, and stores a letter
// the pipe never contains.
ssize_t fakeRead(int, void* buffer, std::size_t count) {
    if (count > 0) static_cast<char*>(buffer)[0] = 'F';
    return 1;
}

// Tests replace an entry of the table callers use; the libc table keeps the
// real definition, and copying it back restores the table.
TEST(RealCalls, AReplacedEntryIsRestoredFromTheLibcTable) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "ab", 2), 2);
    char c = 0;

    realCalls().read = fakeRead;
    EXPECT_EQ(realCalls().read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'F');
    EXPECT_NE(libcRealCalls().read, fakeRead);
    EXPECT_EQ(libcRealCalls().read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'a');

    // The checks since the replacement are EXPECT, not ASSERT, so a failing one still reaches this
    // restoring copy.
    realCalls() = libcRealCalls();
    EXPECT_EQ(realCalls().read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'b');
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

void* defaultDefinition(const char* name) { return dlsym(RTLD_DEFAULT, name); }

void* missingRecvAndAccept4(const char* name) {
    // Whole names are compared, so "accept" and "recvfrom" are still looked up.
    if (std::strcmp(name, "recv") == 0 || std::strcmp(name, "accept4") == 0) return nullptr;
    return dlsym(RTLD_DEFAULT, name);
}

void* nothingFound(const char*) { return nullptr; }

TEST(RealCalls, ANameThatIsNotFoundLeavesItsEntryNull) {
    RealCalls table;
    fillRealCalls(&table, defaultDefinition);
    EXPECT_NE(table.recv, nullptr);

    // The table is already filled from the call above, so a null now shows that a failed lookup
    // overwrites the old pointer.
    fillRealCalls(&table, missingRecvAndAccept4);
    EXPECT_EQ(table.recv, nullptr);
    EXPECT_EQ(table.accept4, nullptr);
    EXPECT_NE(table.read, nullptr);
    EXPECT_NE(table.accept, nullptr);
    EXPECT_NE(table.sendfile64, nullptr);

    fillRealCalls(&table, nothingFound);
    const RealCalls empty{};
    // Entries such as read were non-null before this last fill, so one that was skipped would
    // differ from the zeroed table.
    EXPECT_EQ(std::memcmp(&table, &empty, sizeof table), 0) << "every entry written, as null";
}

}  // namespace
