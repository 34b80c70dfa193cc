#include "probe.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// 1 in the workstation-client build of the framework.
#ifndef QV_TUX_WORKSTATION
#define QV_TUX_WORKSTATION 0
#endif

namespace {

// The request and reply buffers of the run; tpcall may replace the reply
// buffer, so receiveBuffer always holds the address it wrote back.
char* sendBuffer;
char* receiveBuffer;
long receiveLength;

struct JoinEntry {
    char* keyText;  // null for an empty or unused text key
    long key[2];
    char* value;    // null for an empty value
};

// The join table: entries 0 to numJoinEntries - 1 are in use.
JoinEntry joinTable[MAX_JOIN_ENTRIES];
int numJoinEntries;

// Flags of the client-initialisation record: unsolicited messages would wait
// for the client to dip in; the probe never asks for them.
const long PROBE_TPINIT_FLAGS = 2;
// The flags field value the workstation build puts on the request of the
// class whose records it prints.
const long WORKSTATION_REQUEST_FLAGS = 65536;

// Copies text into a record field of size bytes: at most size - 1
// characters, always terminated. A null text gives an empty field.
void copyField(char* dest, std::size_t size, const char* text) {
    if (!text) text = "";
    std::size_t n = strnlen(text, size - 1);
    std::memcpy(dest, text, n);
    dest[n] = '\0';
}

char* duplicateText(const char* text) {
    if (!text || !*text) return nullptr;
    return strdup(text);
}

bool sameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

void joinFree() {
    for (int i = 0; i < numJoinEntries; i++) {
        std::free(joinTable[i].keyText);
        std::free(joinTable[i].value);
        joinTable[i] = JoinEntry{};
    }
    numJoinEntries = 0;
}

// Joins the application with the credentials from the environment. The
// password lives only in the initialisation record, which is wiped before it
// is released.
int joinApplication(const char* clientName) {
    static char tpinitType[] = "TPINIT";
    auto* init = reinterpret_cast<TPINIT*>(tpalloc(tpinitType, nullptr, sizeof(TPINIT)));
    if (!init) {
        std::fprintf(stderr, "ERROR: tpalloc failed (%s)\n", tpstrerror(tperrno));
        return 0;
    }
    const char* user = std::getenv("USERNAME");
    const char* password = std::getenv("PASSWORD");
    copyField(init->usrname, sizeof init->usrname, user);
    copyField(init->cltname, sizeof init->cltname, clientName);
    copyField(init->passwd, sizeof init->passwd, password);
    init->flags = PROBE_TPINIT_FLAGS;
    init->datalen = 0;
    init->data = 0;
    int rc = tpinit(init);
    int err = tperrno;
    explicit_bzero(init->passwd, sizeof init->passwd);
    tpfree(reinterpret_cast<char*>(init));
    if (rc == -1) {
        std::fprintf(stderr, "ERROR: tpinit failed (%s)\n", tpstrerror(err));
        return 0;
    }
    return 1;
}

// Sends one GET request and walks its reply. 0 after a failed call, whose
// error number is then on standard error.
int sendRequest(const ProbeRequest* r) {
    static char operation[] = "GET";
    static char service[] = ".TMIB";
    auto* request = reinterpret_cast<FBFR32*>(sendBuffer);
    Fchg32(request, MIB_OPERATION, 0, operation, 0);
    Fchg32(request, MIB_CLASS, 0, const_cast<char*>(r->className), 0);
    if (QV_TUX_WORKSTATION && r->workstationFlags) {
        long flags = WORKSTATION_REQUEST_FLAGS;
        Fchg32(request, MIB_FLAGS, 0, reinterpret_cast<char*>(&flags), 0);
    }
    time_t before = r->answered ? time(nullptr) : 0;
    if (tpcall(service, sendBuffer, 0, &receiveBuffer, &receiveLength, 0) == -1) {
        std::fprintf(stderr, "Tperrno = %d\n", tperrno);
        return 0;
    }
    if (r->answered) {
        time_t after = time(nullptr);
        r->answered(static_cast<long>(after - before));
    }
    if (r->walkRecord) {
        auto* reply = reinterpret_cast<FBFR32*>(receiveBuffer);
        long count = Fvall32(reply, MIB_OCCURS, 0);
        // Occurrence numbers are ints; no reply holds more records than that.
        if (count > INT_MAX) count = INT_MAX;
        for (long k = 0; k < count; k++) r->walkRecord(reply, static_cast<FLDOCC32>(k));
    }
    return 1;
}

}  // namespace

int runProbe(const ProbeDescription* probe) {
    if (!joinApplication(probe->clientName)) return 1;
    static char fml32Type[] = "FML32";
    sendBuffer = tpalloc(fml32Type, nullptr, 1024);
    if (!sendBuffer) {
        std::fputs("Error allocating send buffer\n", stderr);
        tpterm();
        return 1;
    }
    receiveBuffer = tpalloc(fml32Type, nullptr, 1024);
    if (!receiveBuffer) {
        std::fputs("Error allocating receive buffer\n", stderr);
        tpfree(sendBuffer);
        tpterm();
        return 1;
    }
    int ok = 1;
    const int numRequests = probe->requests[1].className ? 2 : 1;
    for (int i = 0; i < numRequests && ok; i++) {
        if (i > 0) {
            Finit32(reinterpret_cast<FBFR32*>(sendBuffer),
                    static_cast<FLDLEN32>(Fsizeof32(reinterpret_cast<FBFR32*>(sendBuffer))));
            Finit32(reinterpret_cast<FBFR32*>(receiveBuffer),
                    static_cast<FLDLEN32>(Fsizeof32(reinterpret_cast<FBFR32*>(receiveBuffer))));
        }
        ok = sendRequest(&probe->requests[i]);
    }
    tpfree(sendBuffer);
    tpfree(receiveBuffer);
    sendBuffer = receiveBuffer = nullptr;
    joinFree();
    tpterm();
    return ok ? 0 : 1;
}

void mibText(FBFR32* reply, FLDID32 field, FLDOCC32 k, char* dest, FLDLEN32 size) {
    if (size == 0) return;
    dest[0] = '\0';
    FLDLEN32 len = size;
    if (Fget32(reply, field, k, dest, &len) == -1) dest[0] = '\0';
    dest[size - 1] = '\0';
}

long mibLong(FBFR32* reply, FLDID32 field, FLDOCC32 k) { return Fvall32(reply, field, k); }

const char* removepath(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : nullptr;
}

void printStateLine(const char* key, const StateWord* table, int numWords, const char* state) {
    for (int i = 0; i < numWords; i++)
        if (std::strcmp(state, table[i].word) == 0) std::printf("%s;;%d\n", key, table[i].number);
}

void printValueLines(FBFR32* reply, FLDOCC32 k, const ValueLine* lines, int numLines) {
    for (int i = 0; i < numLines; i++) std::printf("%s;;%ld\n", lines[i].key, mibLong(reply, lines[i].field, k));
}

int joinAdd(const char* keyText, long key0, long key1, const char* value) {
    if (numJoinEntries >= MAX_JOIN_ENTRIES) return 0;
    JoinEntry e{duplicateText(keyText), {key0, key1}, duplicateText(value)};
    if ((keyText && *keyText && !e.keyText) || (value && *value && !e.value)) {
        std::free(e.keyText);
        std::free(e.value);
        return 0;
    }
    joinTable[numJoinEntries++] = e;
    return 1;
}

const char* joinLookup(const char* keyText, long key0, long key1) {
    for (int i = 0; i < numJoinEntries; i++) {
        const JoinEntry& e = joinTable[i];
        if (e.key[0] == key0 && e.key[1] == key1 && sameText(e.keyText, keyText)) return e.value ? e.value : "";
    }
    return nullptr;
}
