/*
 * Keeps the HTTP and SSL listener tables, which are global arrays with a count each. A Table view
 * points at one set of arrays, so the same helpers serve both and every change lands in the
 * globals at once. Readers append entries; the clean-up functions then drop duplicates, drop HTTP
 * entries that SSL also has, or move entries across. Entries stay packed from index 0.
 */
#include "discovery_readers.h"

#include <cstdint>
#include <cstring>

namespace {

// One of the two tables as parallel arrays; mark is null for the SSL table.
struct Table {
    int* count;
    uint32_t* address;
    char (*name)[ADDRESS_TEXT_WIDTH];
    int* port;
    int* mark;
};

Table httpTable() { return {&numHttpPort, ipAddress, ipAddressName, httpPort, ibmPortFlag}; }
Table sslTable() { return {&sslNumHttpPort, sslIpAddress, sslIpAddressName, sslHttpPort, nullptr}; }

// The count as far as it can index the arrays.
int entries(const Table& t) {
    // A count below 0 reads as an empty table and one above MAX_ENDPOINTS as a full one, so the
    // loops here stay inside the arrays.
    if (*t.count < 0) return 0;
    return *t.count > MAX_ENDPOINTS ? MAX_ENDPOINTS : *t.count;
}

void clearSlot(const Table& t, int i) {
    t.address[i] = 0;
    t.name[i][0] = '\0';
    t.port[i] = 0;
    if (t.mark) t.mark[i] = -1;
}

void copySlot(const Table& t, int to, int from) {
    t.address[to] = t.address[from];
    std::memcpy(t.name[to], t.name[from], ADDRESS_TEXT_WIDTH);
    t.port[to] = t.port[from];
    if (t.mark) t.mark[to] = t.mark[from];
}

// Needs 0 <= k < n. Later entries move down one place, so their order is kept: with 4 entries and
// k = 1, slots 2 and 3 move to 1 and 2, and slot 3 is cleared.
void removeAt(const Table& t, int k) {
    const int n = entries(t);
    for (int i = k; i + 1 < n; ++i) copySlot(t, i, i + 1);
    clearSlot(t, n - 1);
    *t.count = n - 1;
}

int append(const Table& t, uint32_t address, const char* text, int port) {
    const int n = entries(t);
    if (n >= MAX_ENDPOINTS) return -1;
    t.address[n] = address;
    copyCut(t.name[n], ADDRESS_TEXT_WIDTH, text ? text : "", SIZE_MAX);
    t.port[n] = port;
    *t.count = n + 1;
    return n;
}

void removeDuplicates(const Table& t) {
    for (int i = 0; i < entries(t); ++i) {
        // j stays put after a removal because the next entry has moved into its slot; stepping on
        // would skip it.
        for (int j = i + 1; j < entries(t);) {
            if (t.address[j] == t.address[i] && t.port[j] == t.port[i])
                removeAt(t, j);
            else
                ++j;
        }
    }
}

}  // namespace

int appendHttpEntry(uint32_t address, const char* text, int port) { return append(httpTable(), address, text, port); }

int appendSslEntry(uint32_t address, const char* text, int port) { return append(sslTable(), address, text, port); }

void addSSLIpAddress(int port, const char* addressText) {
    int i = appendSslEntry(0, addressText, port);
    // The address is worked out from the stored text, so a text that was cut to fit is also parsed
    // as cut.
    if (i >= 0) sslIpAddress[i] = entryAddress(sslIpAddressName[i]);
}

void addIpAddress(int port, const char* addressText, int mark) {
    int i = appendHttpEntry(0, addressText, port);
    if (i < 0) return;
    ipAddress[i] = entryAddress(ipAddressName[i]);
    ibmPortFlag[i] = mark;
}

void removeDuplicateEntries() {
    removeDuplicates(httpTable());
    removeDuplicates(sslTable());
}

void removeHttpOverlappingSsl() {
    const Table http = httpTable();
    const Table ssl = sslTable();
    for (int i = 0; i < entries(http);) {
        bool overlaps = false;
        for (int j = 0; j < entries(ssl) && !overlaps; ++j)
            overlaps = ssl.address[j] == http.address[i] && ssl.port[j] == http.port[i];
        if (overlaps)
            removeAt(http, i);
        else
            ++i;
    }
}

void moveGlobalSslEntries() {
    const Table http = httpTable();
    const Table ssl = sslTable();
    const int n = entries(http);
    // kept never runs ahead of i, so copying down overwrites only slots already dealt with. With
    // entries 1 and 3 of 4 marked, those two end in slots 0 and 1, while 0 and 2 go to the SSL
    // table.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (http.mark[i] == SSL_DISABLE_MARK) {
            if (kept != i) copySlot(http, kept, i);
            ++kept;
        } else {
            append(ssl, http.address[i], http.name[i], http.port[i]);
        }
    }
    for (int i = kept; i < n; ++i) clearSlot(http, i);
    *http.count = kept;
}
