#include "host_index.h"

#include <cstring>

namespace qv {

namespace {

// Case-insensitive equality of text (n bytes, any case) with key (n bytes,
// lower case, readable for at least 8 bytes). Hosts usually arrive in lower
// case already, so a word is folded only when it differs as it stands.
inline bool sameWordFolded(uint64_t text, uint64_t key) { return text == key || lowerWord(text) == key; }

bool equalFolded(const char* text, const char* key, int n) {
    if (n >= 8) {
        int i = 0;
        for (; i + 8 < n; i += 8)
            if (!sameWordFolded(load64(text + i), load64(key + i))) return false;
        return sameWordFolded(load64(text + n - 8), load64(key + n - 8));
    }
    for (int i = 0; i < n; ++i)
        if (lowerByte(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(key[i])) return false;
    return true;
}

void acceptHost(HostIndex& index, const char* text, int n, int site, bool rule0, bool rule80, bool rule443) {
    if (n <= 0 || n > HOST_KEY_WIDTH - 8) return;
    char key[HOST_KEY_WIDTH] = {};
    for (int i = 0; i < n; ++i) key[i] = static_cast<char>(lowerByte(static_cast<unsigned char>(text[i])));
    const unsigned b = hostHash<false>(key, n);
    HostEntry* entry = nullptr;
    for (const HostEntry* e = index.bucket[b]; e; e = e->next)
        if (e->length == n && std::memcmp(e->key, key, n) == 0) {
            entry = &index.entries[e - index.entries];
            break;
        }
    if (!entry) {
        if (index.entryCount >= MAX_HOST_ENTRIES) return;
        entry = &index.entries[index.entryCount++];
        entry->length = n;
        entry->next = index.bucket[b];
        entry->site[0] = entry->site[1] = entry->site[2] = -1;
        std::memcpy(entry->key, key, sizeof key);
        index.bucket[b] = entry;
    }
    // Sites are added in ascending order: the first one to accept a text keeps it.
    const bool rules[PORT_RULES] = {rule0, rule80, rule443};
    for (int r = 0; r < PORT_RULES; ++r)
        if (rules[r] && entry->site[r] < 0) entry->site[r] = static_cast<int8_t>(site);
}

// Every exact host text the name accepts, under each port rule.
void acceptName(HostIndex& index, const char* name, int site) {
    const int m = boundedLength(name, HOST_NAME_WIDTH);
    int k = 0;
    while (k < m && name[k] != ':') ++k;
    const char* port = name + k;
    const int portLength = m - k;
    char text[HOST_KEY_WIDTH];
    acceptHost(index, name, m, site, true, true, true);
    if (portLength == 0) {
        std::memcpy(text, name, m);
        std::memcpy(text + m, ":80", 3);
        acceptHost(index, text, m + 3, site, true, true, false);
        std::memcpy(text + m, ":443", 4);
        acceptHost(index, text, m + 4, site, true, false, true);
    } else if (portLength == 3 && std::memcmp(port, ":80", 3) == 0) {
        acceptHost(index, name, k, site, true, true, false);
    } else if (portLength == 4 && std::memcmp(port, ":443", 4) == 0) {
        acceptHost(index, name, k, site, true, false, true);
    }
}

}  // namespace

void buildHostIndex(HostIndex& index, const ConfigArea& c) {
    index.entryCount = 0;
    for (auto& b : index.bucket) b = nullptr;
    for (int s = 0; s < c.siteCount; ++s) {
        acceptName(index, c.siteName[s], s);
        for (int a = 0; a < c.aliasCount[s]; ++a) acceptName(index, c.siteAlias[s][a], s);
    }
}

int lookupHostFolded(const HostIndex& index, const char* host, int n, int rule) {
    for (const HostEntry* e = index.bucket[hostHash<true>(host, n)]; e; e = e->next)
        if (e->length == n && equalFolded(host, e->key, n)) return e->site[rule];
    return -1;
}

int portRule(const char* defaultPort) {
    if (!defaultPort) return 0;
    if (std::strcmp(defaultPort, ":80") == 0) return 1;
    if (std::strcmp(defaultPort, ":443") == 0) return 2;
    return -1;
}

}  // namespace qv
