// Typed buffers and the FML32 field operations of the stand-in.
//
// An FML32 buffer is laid out in its own bytes, so a full buffer is full as
// on the platform: a header (size, bytes used) followed by fields, each an
// identifier, an occurrence number, a value length and the value. Occurrences
// are stored by number, so a record that lacks a field leaves a gap that the
// reader sees as a missing occurrence.
#include "standin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace standin {

namespace {

struct LiveBuffer {
    std::string type;
    long size;
};

// Every buffer between tpalloc and tpfree, by address.
std::map<const char*, LiveBuffer>& liveBuffers() {
    static std::map<const char*, LiveBuffer> buffers;
    return buffers;
}

// Finit32 writes this mark and checkedHead demands it, so a live buffer whose head was overwritten
// is noticed.
const std::uint32_t FML_MAGIC = 0x464d4c33;

// used counts from the start of the buffer, head included, so an empty buffer has used = 12. Valid
// buffers keep 12 <= used <= size, and new fields go in at offset used.
struct FmlHead {
    std::uint32_t magic;
    std::uint32_t size;
    std::uint32_t used;
};

// The prefix of a stored value; len covers the value alone, with the terminator of a string.
// Fields follow each other without padding and may start at odd offsets, which is why they are
// read and written with memcpy.
struct FmlField {
    FLDID32 id;
    FLDOCC32 occ;
    std::uint32_t len;
};

FmlHead readHead(const FBFR32* fbfr) {
    FmlHead head;
    std::memcpy(&head, fbfr, sizeof head);
    return head;
}

void writeHead(FBFR32* fbfr, const FmlHead& head) { std::memcpy(fbfr, &head, sizeof head); }

// The head of a live, initialised FML32 buffer; a stop on anything else.
FmlHead checkedHead(const FBFR32* fbfr) {
    const char* p = reinterpret_cast<const char*>(fbfr);
    if (!isLiveBuffer(p, "FML32")) misuse("FML32 operation on a pointer that is no live FML32 buffer");
    FmlHead head = readHead(fbfr);
    if (head.magic != FML_MAGIC || head.size > static_cast<std::uint32_t>(liveBufferSize(p)) ||
        head.used > head.size)
        misuse("FML32 operation on a buffer that was not initialised");
    return head;
}

// Offset of the field's occurrence in the buffer, or 0 when it is missing.
std::size_t findField(const FBFR32* fbfr, const FmlHead& head, FLDID32 id, FLDOCC32 occ, FmlField* found) {
    const char* base = reinterpret_cast<const char*>(fbfr);
    // No field can start before the end of the head, which leaves 0 free to mean "missing". A
    // first field holding "abc" sits at 12, and the next one is looked for at 12 + 12 + 4 = 28.
    std::size_t at = sizeof(FmlHead);
    while (at + sizeof(FmlField) <= head.used) {
        FmlField f;
        std::memcpy(&f, base + at, sizeof f);
        if (f.id == id && f.occ == occ) {
            *found = f;
            return at;
        }
        at += sizeof f + f.len;
    }
    return 0;
}

unsigned fieldType(FLDID32 id) { return id >> FIELD_TYPE_SHIFT; }

}  // namespace

// abort skips the exit handlers, so no report on leftover buffers follows the message.
void misuse(const char* what) {
    std::fprintf(stderr, "stand-in: %s\n", what);
    std::abort();
}

std::size_t fmlHeaderSize() { return sizeof(FmlHead); }
std::size_t fmlFieldSize(std::size_t valueLength) { return sizeof(FmlField) + valueLength; }

char* allocBuffer(const char* type, long size) {
    char* p = static_cast<char*>(std::calloc(1, static_cast<std::size_t>(size)));
    if (!p) return nullptr;
    // The buffer has to be in the table before Finit32 runs, because Finit32 stops the process on
    // a pointer it does not find there.
    liveBuffers()[p] = LiveBuffer{type, size};
    if (std::strcmp(type, "FML32") == 0) Finit32(reinterpret_cast<FBFR32*>(p), static_cast<FLDLEN32>(size));
    return p;
}

void freeBuffer(char* ptr) {
    auto it = liveBuffers().find(ptr);
    if (it == liveBuffers().end()) misuse("tpfree of a pointer that is no live buffer");
    liveBuffers().erase(it);
    std::free(ptr);
}

// A null pointer is never entered in the table, so it counts as not live and needs no check of its
// own.
bool isLiveBuffer(const char* ptr, const char* type) {
    auto it = liveBuffers().find(ptr);
    return it != liveBuffers().end() && it->second.type == type;
}

long liveBufferSize(const char* ptr) {
    auto it = liveBuffers().find(ptr);
    return it == liveBuffers().end() ? -1 : it->second.size;
}

std::size_t liveBufferCount() { return liveBuffers().size(); }

}  // namespace standin

using namespace standin;

// Only the head is rewritten; old field bytes stay behind it but are out of reach once used is
// back at 12. A buflen below the allocated size is accepted and then limits what Fchg32 can add.
extern "C" int Finit32(FBFR32* fbfr, FLDLEN32 buflen) {
    const char* p = reinterpret_cast<const char*>(fbfr);
    if (!isLiveBuffer(p, "FML32")) misuse("Finit32 on a pointer that is no live FML32 buffer");
    if (buflen < sizeof(FmlHead) || buflen > static_cast<FLDLEN32>(liveBufferSize(p))) {
        setError(TPEINVAL);
        return -1;
    }
    writeHead(fbfr, FmlHead{FML_MAGIC, buflen, static_cast<std::uint32_t>(sizeof(FmlHead))});
    return 1;
}

extern "C" long Fsizeof32(FBFR32* fbfr) { return checkedHead(fbfr).size; }

extern "C" int Fchg32(FBFR32* fbfr, FLDID32 fieldid, FLDOCC32 oc, char* value, FLDLEN32 /*len*/) {
    FmlHead head = checkedHead(fbfr);
    if (!value) return -1;
    std::size_t valueLength;
    if (fieldType(fieldid) == FLD_STRING)
        valueLength = std::strlen(value) + 1;
    else if (fieldType(fieldid) == FLD_LONG)
        valueLength = sizeof(std::int64_t);
    else
        return -1;
    char* base = reinterpret_cast<char*>(fbfr);
    FmlField old;
    if (std::size_t at = findField(fbfr, head, fieldid, oc, &old)) {
        std::size_t gone = sizeof old + old.len;
        // Closes the gap so that fields stay contiguous, and frees the old value's room for the
        // new one. Removing a 16-byte field at offset 12 from a buffer with used = 48 moves 20
        // bytes down and leaves used = 32. The new value goes to the end, which does no harm as
        // findField searches by identifier and occurrence.
        std::memmove(base + at, base + at + gone, head.used - at - gone);
        head.used -= static_cast<std::uint32_t>(gone);
        writeHead(fbfr, head);
    }
    if (head.used + fmlFieldSize(valueLength) > head.size) return -1;
    FmlField f{fieldid, oc, static_cast<std::uint32_t>(valueLength)};
    std::memcpy(base + head.used, &f, sizeof f);
    if (fieldType(fieldid) == FLD_STRING) {
        std::memcpy(base + head.used + sizeof f, value, valueLength);
    } else {
        long given;
        std::memcpy(&given, value, sizeof given);
        // Long values are stored as 64 bits whatever the width of long, which matches the 8 bytes
        // that buildReply reckons for them.
        std::int64_t v = given;
        std::memcpy(base + head.used + sizeof f, &v, sizeof v);
    }
    head.used += static_cast<std::uint32_t>(fmlFieldSize(valueLength));
    writeHead(fbfr, head);
    return 1;
}

// Without maxlen nothing limits the copy, so loc must have room for the whole value. With it,
// "abc" needs *maxlen >= 4, because the terminator is copied and counted.
extern "C" int Fget32(FBFR32* fbfr, FLDID32 fieldid, FLDOCC32 oc, char* loc, FLDLEN32* maxlen) {
    FmlHead head = checkedHead(fbfr);
    FmlField f;
    std::size_t at = findField(fbfr, head, fieldid, oc, &f);
    if (!at) return -1;
    const char* value = reinterpret_cast<const char*>(fbfr) + at + sizeof f;
    if (fieldType(fieldid) == FLD_LONG) {
        std::int64_t v;
        std::memcpy(&v, value, sizeof v);
        long out = static_cast<long>(v);
        if (maxlen && *maxlen < sizeof out) return -1;
        std::memcpy(loc, &out, sizeof out);
        if (maxlen) *maxlen = sizeof out;
        return 1;
    }
    if (maxlen && *maxlen < f.len) return -1;
    std::memcpy(loc, value, f.len);
    if (maxlen) *maxlen = f.len;
    return 1;
}

extern "C" long Fvall32(FBFR32* fbfr, FLDID32 fieldid, FLDOCC32 oc) {
    FmlHead head = checkedHead(fbfr);
    FmlField f;
    std::size_t at = findField(fbfr, head, fieldid, oc, &f);
    // A string field also yields 0, so a 0 from here may be a stored 0, a missing occurrence or
    // another type; Fget32 tells a missing one apart by its return value.
    if (!at || fieldType(fieldid) != FLD_LONG) return 0;
    std::int64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(fbfr) + at + sizeof f, sizeof v);
    return static_cast<long>(v);
}
