// What every front end reads from the texts its server hands it: lengths,
// names compared without regard to case, the numbers of header values, the
// status and length a response is counted with, and the server root. Plain
// inline functions without state, so that the SSL bridges, which link
// nothing of the engine, share them too. Every text may be null.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qv {

// The response header that overrides the status a transaction is counted
// with, and the one that announces its length (both matched without regard
// to case).
constexpr char QV_STATUS_HEADER[] = "Qv-Status";
constexpr char CONTENT_LENGTH_HEADER[] = "Content-Length";

// A text's length as the engine takes it: 0 for null, at most INT_MAX.
inline int textLength(const char* text) {
    if (!text) return 0;
    const std::size_t n = std::strlen(text);
    return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII comparison without regard to case, independent of the locale.
inline bool equalsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (asciiLower(*a) != asciiLower(*b)) return false;
    return *a == *b;
}

// The decimal number at the start of a header value, read as the C library's
// atoi reads it (leading white space, an optional sign, then digits; 0 when
// there are none), except that a value beyond the 32-bit range saturates
// instead of being undefined. Null reads as 0.
inline int32_t decimalPrefix(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) {
            value = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// The status a response is counted with: the number a "Qv-Status" value
// begins with, unless it reads 0; else the server's.
inline int countedStatus(int status, const char* qvStatus) {
    const int overridden = qvStatus && *qvStatus ? decimalPrefix(qvStatus) : 0;
    return overridden != 0 ? overridden : status;
}

// The bytes a "Content-Length" value announces; none, or a negative number,
// reads as 0.
inline int32_t announcedLength(const char* contentLength) {
    const int32_t n = decimalPrefix(contentLength);
    return n < 0 ? 0 : n;
}

// Copies the server root a front end works under into dest: the first
// non-empty of `configured` (a directive's value), the environment's
// WEB_SERVER_ROOT and `serverOwn` (the server's own root). False, with dest
// empty, when there is none or it does not fit whole.
inline bool copyServerRoot(char* dest, std::size_t size, const char* configured, const char* serverOwn) {
    const char* root = configured;
    if (!root || !*root) root = std::getenv("WEB_SERVER_ROOT");
    if (!root || !*root) root = serverOwn;
    const std::size_t n = root ? std::strlen(root) : 0;
    if (size == 0) return false;
    if (n == 0 || n >= size) {
        dest[0] = '\0';
        return false;
    }
    std::memcpy(dest, root, n + 1);
    return true;
}

}  // namespace qv
