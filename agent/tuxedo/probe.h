// The skeleton every probe runs: join the application as a client, send one
// or two GET requests to the MIB service, walk the replies, leave. A probe is
// a ProbeDescription (its client name and requests) and the functions that
// store or print one record; everything else happens here.
#pragma once

#include <atmi.h>
#include <fml32.h>

enum {
    PROBE_TEXT_SIZE = 100,     // every string attribute: at most 99 characters
    MAX_JOIN_ENTRIES = 1000,   // records of a first reply kept for the join
    FLD_LONG = 1,
    FLD_STRING = 5,
};

constexpr FLDID32 mibLongField(unsigned number) { return FLD_LONG * 33554432u + number; }
constexpr FLDID32 mibStringField(unsigned number) { return FLD_STRING * 33554432u + number; }

// The fields of more than one probe.
constexpr FLDID32 MIB_OPERATION = mibStringField(6012);
constexpr FLDID32 MIB_CLASS = mibStringField(6002);
constexpr FLDID32 MIB_FLAGS = mibLongField(6008);
constexpr FLDID32 MIB_OCCURS = mibLongField(6011);
constexpr FLDID32 MIB_STATE = mibStringField(6014);
constexpr FLDID32 MACHINE_ID = mibStringField(6700);
constexpr FLDID32 EXECUTABLE_PATH = mibStringField(6379);
constexpr FLDID32 DOMAIN_ID = mibStringField(6260);
constexpr FLDID32 SERVER_ID = mibLongField(6703);
constexpr FLDID32 GROUP_NUMBER = mibLongField(6275);
static_assert(MIB_OPERATION == 167778172 && MIB_CLASS == 167778162 && MIB_FLAGS == 33560440 &&
              MIB_OCCURS == 33560443 && MIB_STATE == 167778174 && MACHINE_ID == 167778860 &&
              EXECUTABLE_PATH == 167778539 && DOMAIN_ID == 167778420 && SERVER_ID == 33561135 &&
              GROUP_NUMBER == 33560707);

// One GET request of a probe and what it does with the reply.
struct ProbeRequest {
    const char* className = nullptr;   // null: no request
    // The workstation build sets the flags field on this request.
    bool workstationFlags = false;
    // Called for every record of the reply, occurrence 0 up to the count; or null.
    void (*walkRecord)(FBFR32* reply, FLDOCC32 k) = nullptr;
    // Called once after a successful call with the whole seconds it took (the
    // clock is read around the call only for a request that has this); or null.
    void (*answered)(long seconds) = nullptr;
};

// A probe's client name and its one or two requests, sent in order (the
// second, when it has a class, after the first's records are walked).
struct ProbeDescription {
    const char* clientName = nullptr;
    ProbeRequest requests[2] = {};
};

// Runs the probe; returns the process exit status: 0 after a complete run,
// 1 after any failure (its message on standard error).
int runProbe(const ProbeDescription* probe);

// Reads a string attribute into dest (size bytes, PROBE_TEXT_SIZE for the
// text buffers). A missing attribute, or one that does not fit with its
// terminator, reads as empty text; nothing is ever written past dest.
void mibText(FBFR32* reply, FLDID32 field, FLDOCC32 k, char* dest, FLDLEN32 size);

// A long attribute; 0 when missing.
long mibLong(FBFR32* reply, FLDID32 field, FLDOCC32 k);

// The text after the last "/" of an executable path, or null when the path
// holds no "/" (each probe decides what that means).
const char* removepath(const char* path);

// State word of a record and the number its line carries.
struct StateWord {
    const char* word;
    int number;
};

// Compares the state with each word in turn (exact, case-sensitive) and
// prints "<key>;;<number>\n" for a match; no line for any other word.
void printStateLine(const char* key, const StateWord* table, int numWords, const char* state);

// A long attribute printed as "<key>;;<value>\n"; a cumulative counter's key
// carries its "R;;" prefix.
struct ValueLine {
    FLDID32 field;
    const char* key;
};

void printValueLines(FBFR32* reply, FLDOCC32 k, const ValueLine* lines, int numLines);

// The join table of the probes that read two classes: records of the first
// reply, in reply order, keyed by a text and two numbers (an unused key part
// is null text or 0) with one text value. Entries beyond MAX_JOIN_ENTRIES are
// dropped, so a later record with a duplicate key never displaces the first.
// Returns 1 when the entry was stored, 0 otherwise.
int joinAdd(const char* keyText, long key0, long key1, const char* value);

// The value of the first entry whose key equals the given one, or null.
const char* joinLookup(const char* keyText, long key0, long key1);

template <typename T, int N>
constexpr int countOf(const T (&)[N]) {
    return N;
}
