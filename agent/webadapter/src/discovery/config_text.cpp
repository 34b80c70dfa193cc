/*
 * Low-level helpers for reading configuration text: opening files, building paths under rootDir,
 * splitting lines into words and converting numbers and addresses. The word functions return
 * pointers into the caller's line and copy nothing, so a word lasts only as long as its buffer.
 */
#include "config_text.h"

#include "discovery.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* openConfigFile(const char* path) {
    if (!path || !*path) return nullptr;
    // O_NONBLOCK keeps the open from waiting on a FIFO; once fstat has shown a regular file, the
    // flag is taken off again.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    // fdopen takes over the descriptor only on success.
    if (!f) close(fd);
    return f;
}

int rootPath(char* buf, std::size_t size, const char* relative) {
    if (size == 0) return 0;
    buf[0] = '\0';
    if (!rootDir) return 0;
    int n = std::snprintf(buf, size, "%s%s", rootDir, relative);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

std::size_t wordLength(const char* p) {
    std::size_t n = 0;
    while (p[n] && !isSpace(p[n])) ++n;
    return n;
}

// Null means a blank or comment line, and length is then not set.
const char* firstWord(const char* line, std::size_t* length) {
    if (line[0] == '\n') return nullptr;
    const char* p = skipSpace(line);
    if (*p == '\0' || *p == '#') return nullptr;
    *length = wordLength(p);
    return p;
}

// Matches whole words without regard to case: "Port" does not match "Ports".
bool wordIs(const char* word, std::size_t length, const char* name) {
    std::size_t i = 0;
    for (; i < length; ++i) {
        if (name[i] == '\0' || qv::asciiLower(word[i]) != qv::asciiLower(name[i])) return false;
    }
    return name[i] == '\0';
}

int digitsValue(const char* p) {
    long long value = 0;
    for (; isDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        // Clamping at each digit keeps the next multiplication within range.
        if (value > INT_MAX) value = INT_MAX;
    }
    return static_cast<int>(value);
}

int settingValue(const char* text) { return digitsValue(skipSpace(text)); }

void copyCut(char* slot, std::size_t size, const char* text, std::size_t length) {
    if (size == 0) return;
    std::size_t n = 0;
    // One byte is kept for the terminator: a slot of 4 cuts "8080" to "808".
    while (n < length && n + 1 < size && text[n]) {
        slot[n] = text[n];
        ++n;
    }
    slot[n] = '\0';
}

// Text that is not an IPv4 address gives INADDR_NONE; the result is in network byte order.
uint32_t parseAddress(const char* text) { return static_cast<uint32_t>(inet_addr(text)); }

uint32_t entryAddress(const char* text) {
    if (std::strcmp(text, "*") == 0 || equalsNoCase(text, "_default_")) return ANY_ADDRESS;
    return parseAddress(text);
}

void chompNewline(char* line) {
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}
