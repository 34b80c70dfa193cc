/*
 * Turns raw bytes into printable text in three forms: shown() for plain output, jsonString() for
 * JSON and labelValue() for label values. Each walks the string, copies what is valid and hands
 * bytes from 0x80 up to utf8Length, which tells how many bytes form one character, or 0. On 0 a
 * single byte is escaped or replaced and the walk goes on with the next, so it always advances.
 */
#include "qvstore_text.h"

#include <cstdio>
#include <cstring>

namespace qvstore {

namespace {

// Length of a valid UTF-8 sequence at p (at most n bytes), or 0.
int utf8Length(const unsigned char* p, std::size_t n) {
    // The first byte fixes the length: 0xc3 0xa9 gives 2, while a lone 0xc3 at the end gives 0.
    // ASCII also gives 0, so callers handle it apart.
    int len = 0;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) len = 2;
    else if (p[0] >= 0xe0 && p[0] <= 0xef) len = 3;
    else if (p[0] >= 0xf0 && p[0] <= 0xf4) len = 4;
    else return 0;
    if (static_cast<std::size_t>(len) > n) return 0;
    for (int i = 1; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
    if (p[0] == 0xe0 && p[1] < 0xa0) return 0;
    if (p[0] == 0xed && p[1] >= 0xa0) return 0;
    if (p[0] == 0xf0 && p[1] < 0x90) return 0;
    if (p[0] == 0xf4 && p[1] >= 0x90) return 0;
    return len;
}

const char REPLACEMENT[] = "\xef\xbf\xbd";

}  // namespace

std::string fieldText(const char* field, int width) { return std::string(field, strnlen(field, width)); }

std::string shown(const std::string& s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        // The backslash is escaped too, as \x5c, so an escape in the output cannot be confused
        // with the same characters in the input.
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\') {
            out += static_cast<char>(p[i++]);
        } else if (int n = utf8Length(p + i, s.size() - i)) {
            out.append(s, i, n);
            i += n;
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", p[i++]);
            out += buf;
        }
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (int n = utf8Length(p + i, s.size() - i)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string jsonNumber(double d) {
    // NaN differs from itself, and infinity minus infinity is NaN, so both become null, which JSON
    // can hold.
    if (d != d || d - d != 0) return "null";
    char buf[64];
    // Seventeen significant digits bring back the same double when read.
    snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

std::string labelValue(const std::string& s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c == '"') {
            out += "\\\"";
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (int n = utf8Length(p + i, s.size() - i)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += REPLACEMENT;
            ++i;
        }
    }
    return out;
}

}  // namespace qvstore
