// Reading the web servers' configuration files: opening them, splitting a
// line into its word and argument, numbers and addresses. Every helper works
// on a terminated buffer and never reads or writes past it; nothing here
// allocates.
#pragma once

#include "request_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int CONFIG_LINE_SIZE = 1025;  // 1024 characters and the terminator
constexpr int CONFIG_PATH_SIZE = 4200;  // a root of PATH_MAX and a relative file name

// Opens a configuration file for reading, or returns null. Only a regular
// file is read (a FIFO or a device would stall or never end the server's
// start-up), and the descriptor is not inherited by the server's children.
FILE* openConfigFile(const char* path);

// rootDir + relative into buf. 0 when there is no root or the path does not
// fit (buf then holds as much as fits, for the message).
int rootPath(char* buf, std::size_t size, const char* relative);

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const char* skipSpace(const char* p);

// Length of the run of characters from p up to white space or the end.
std::size_t wordLength(const char* p);

// The first word of a configuration line: null for a line that is blank, a
// comment ("#" after leading white space) or has no word.
const char* firstWord(const char* line, std::size_t* length);

// True when the word of the given length equals name, without regard to case.
bool wordIs(const char* word, std::size_t length, const char* name);

// ASCII comparison without regard to case (request_text.h).
using qv::equalsNoCase;

// The run of decimal digits at p, 0 when there is none, INT_MAX when too large.
int digitsValue(const char* p);

// A setting's decimal prefix: leading white space, then the digits as above.
int settingValue(const char* text);

// The decimal number at the start of a header value (request_text.h).
using qv::decimalPrefix;

// Copies at most `length` characters of text (fewer if it ends earlier) into
// a slot of `size` bytes, cutting what does not fit; always terminated.
void copyCut(char* slot, std::size_t size, const char* text, std::size_t length);

// The address parser's value of a text (network byte order; the all-ones
// address for "*", host names and anything that is not a dotted quad).
uint32_t parseAddress(const char* text);

// The value an entry stores for its text: any address for "*" and "_default_"
// (without regard to case), else the parser's value.
uint32_t entryAddress(const char* text);

// Drops one trailing newline, for logging a line as it stands.
void chompNewline(char* line);
