// Internals shared by the stand-in's buffer and client-call halves.
#pragma once

#include "atmi.h"
#include "fml32.h"

#include <cstddef>

namespace standin {

// Error numbers the stand-in sets (the platform's numbering).
enum {
    TPEINVAL = 4,
    TPENOENT = 6,
    TPEOS = 7,
    TPEPERM = 8,
    TPEPROTO = 9,
    TPESVCFAIL = 11,
    TPESYSTEM = 12,
};

enum { FLD_LONG = 1, FLD_STRING = 5, FIELD_TYPE_SHIFT = 25 };

constexpr FLDID32 fieldId(unsigned type, unsigned number) { return (type << FIELD_TYPE_SHIFT) + number; }

void setError(int err);

// Typed buffers handed out by tpalloc. Every pointer the stand-in accepts is
// checked against the live ones, so a probe that uses a freed or foreign
// buffer stops at once with a message instead of corrupting memory.
char* allocBuffer(const char* type, long size);
void freeBuffer(char* ptr);
bool isLiveBuffer(const char* ptr, const char* type);
long liveBufferSize(const char* ptr);
std::size_t liveBufferCount();
[[noreturn]] void misuse(const char* what);

// Bytes an FML32 buffer needs for a header and the given field payload.
std::size_t fmlHeaderSize();
std::size_t fmlFieldSize(std::size_t valueLength);

}  // namespace standin
