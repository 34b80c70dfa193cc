// Byte and word primitives of classification: loads of eight bytes at a
// time, case folding of whole words, and the searches that the host and
// pattern indexes are built for. Everything here is inline, allocates
// nothing and reads only the bytes it is given (plus, where a function says
// so, the word that holds them).
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

inline unsigned char lowerByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

inline uint64_t load64(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// ASCII letters of all eight bytes to lower case; other bytes unchanged.
inline uint64_t lowerWord(uint64_t x) {
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t high = 0x8080808080808080ull;
    uint64_t seven = x & ~high;
    uint64_t geA = seven + ones * (0x80 - 'A');       // bit 7 set where byte >= 'A'
    uint64_t gtZ = seven + ones * (0x80 - 'Z' - 1);   // bit 7 set where byte > 'Z'
    uint64_t upper = (geA ^ gtZ) & ~x & high;
    return x | (upper >> 2);
}

inline bool equalBytes(const char* a, const char* b, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        if (load64(a + i) != load64(b + i)) return false;
    for (; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Length of the text in a field of `width` bytes that need not be terminated.
inline int boundedLength(const char* text, int width) {
    int n = 0;
    while (n < width && text[n]) ++n;
    return n;
}

// First occurrence of needle (n bytes) in text (len bytes): its offset, or -1.
// An empty needle is found at offset 0.
inline int findFirst(const char* text, int len, const char* needle, int n) {
    if (n == 0) return 0;
    const char first = needle[0];
    for (int i = 0, last = len - n; i <= last; ++i)
        if (text[i] == first && equalBytes(text + i + 1, needle + 1, n - 1)) return i;
    return -1;
}

// Bytes b[0..n) placed at the start (or the end) of an 8-byte window, as a
// load from memory would see them on this machine, with the matching mask.
inline void windowWord(const char* b, int n, bool atEnd, uint64_t* word, uint64_t* mask) {
    unsigned char w[8] = {}, m[8] = {};
    const int k = n < 8 ? n : 8;
    for (int i = 0; i < k; ++i) {
        int at = atEnd ? 8 - k + i : i;
        w[at] = static_cast<unsigned char>(b[atEnd ? n - k + i : i]);
        m[at] = 0xFF;
    }
    std::memcpy(word, w, 8);
    std::memcpy(mask, m, 8);
}

}  // namespace qv
