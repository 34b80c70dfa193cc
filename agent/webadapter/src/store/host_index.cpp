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
    // The key is zero padded: a short one's word is its zero-padded bytes.
    const uint64_t first = load64(key), middle = n < 8 ? first : hostMiddleWord(key, n),
                   last = n < 8 ? first : load64(key + n - 8);
    const unsigned b = hostBucket(first, middle, last);
    if (n >= 8) {
        const unsigned bit = anyCaseBit(n, first, last);
        index.anyCase[bit / 64] |= 1ull << (bit % 64);
    }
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
        entry->first = first;
        entry->middle = middle;
        entry->last = last;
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
    for (auto& w : index.anyCase) w = 0;
    for (int s = 0; s < c.siteCount; ++s) {
        acceptName(index, c.siteName[s], s);
        for (int a = 0; a < c.aliasCount[s]; ++a) acceptName(index, c.siteAlias[s][a], s);
    }
}

__attribute__((noinline)) int lookupHostFolded(const HostIndex& index, const char* host, int n, uint64_t first,
                                               uint64_t middle, uint64_t last, int rule) {
    const unsigned bit = anyCaseBit(n, first, last);
    if (!(index.anyCase[bit / 64] >> (bit % 64) & 1)) return -1;
    const uint64_t f = lowerWord(first), m = lowerWord(middle), l = lowerWord(last);
    // A host already in lower case: the exact lookup has said all there is.
    // (Three words hold every byte of a host of up to 24, two more of one
    // of up to 32.)
    const auto lower = [](uint64_t w) { return lowerWord(w) == w; };
    if (f == first && m == middle && l == last &&
        (n <= HOST_WORDS_COVER || (lower(load64(host + 8)) && lower(load64(host + 16)))))
        return -1;
    for (const HostEntry* e = index.bucket[hostBucket(f, m, l)]; e; e = e->next)
        if (e->length == n && e->first == f && e->middle == m && e->last == l &&
            (n <= HOST_WORDS_COVER || equalFolded(host, e->key, n)))
            return e->site[rule];
    return -1;
}

__attribute__((noinline)) int lookupHostOther(const HostIndex& index, const char* host, int n, int rule) {
    if (n < 1 || n > HOST_KEY_WIDTH - 8) return -1;
    if (n < 8) {
        uint64_t w = 0;
        for (int i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(host[i])) << (8 * i);
        for (const HostEntry* e = index.bucket[hostBucket(w, w, w)]; e; e = e->next)
            if (e->length == n && e->first == w) return e->site[rule];
        const uint64_t f = lowerWord(w);
        if (f == w) return -1;
        for (const HostEntry* e = index.bucket[hostBucket(f, f, f)]; e; e = e->next)
            if (e->length == n && e->first == f) return e->site[rule];
        return -1;
    }
    // Longer than the fast lookup takes: the words pick the bucket, the whole
    // host is compared.
    const uint64_t first = load64(host), middle = hostMiddleWord(host, n), last = load64(host + n - 8);
    for (const HostEntry* e = index.bucket[hostBucket(first, middle, last)]; e; e = e->next)
        if (e->length == n && equalBytes(host, e->key, n)) return e->site[rule];
    const uint64_t f = lowerWord(first), m = lowerWord(middle), l = lowerWord(last);
    for (const HostEntry* e = index.bucket[hostBucket(f, m, l)]; e; e = e->next)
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
