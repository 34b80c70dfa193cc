// The plain walk over names and patterns, in configuration order, exactly
// by the matching rules: the reference of the indexed classification, and
// the routines that work on one name or one section.
#include "classify.h"

#include "bytes.h"

#include <cstring>

namespace qv {

namespace {

// Needs len readable bytes on both sides, as it looks for no terminator; a len of 0 counts as
// equal.
bool sameFolded(const char* a, const char* b, int len) {
    for (int i = 0; i < len; ++i)
        if (lowerByte(static_cast<unsigned char>(a[i])) != lowerByte(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

template <typename T>
T clampTo(T value, T low, T high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace

// Site 0 is a valid number, so the site means nothing until a host match sets it; the start time
// is left as it was.
void reinitializeRequestInfo(RequestInfo* info) {
    if (!info) return;
    info->site = 0;
    info->categoryCount = 0;
    std::memset(info->categories, 0, sizeof info->categories);
    info->receivedBytes = 0;
}

// Tries the whole texts, then splits both at the first colon and lets a missing port stand for a
// default one. Host "shop.test:443" and name "shop.test" both split at 9, leaving ":443": a match
// when defaultPort is null, none when it is ":80".
int doesHostSiteMatch(const char* host, const char* name, int hostLength, const char* defaultPort) {
    if (!host || !name || hostLength < 0) return 0;
    const int n = hostLength;
    const int m = boundedLength(name, HOST_NAME_WIDTH);
    // A port is compared whole: ":8" is not ":80", ":80" is not ":8080".
    auto isDefault = [&](const char* port, int len) {
        if (defaultPort) return static_cast<int>(std::strlen(defaultPort)) == len && sameFolded(port, defaultPort, len);
        return (len == 3 && sameFolded(port, ":80", 3)) || (len == 4 && sameFolded(port, ":443", 4));
    };
    if (m == n && sameFolded(host, name, n)) return 1;
    int h = 0;
    while (h < n && host[h] != ':') ++h;
    int k = 0;
    while (k < m && name[k] != ':') ++k;
    if (h < n) {
        if (h != k || !sameFolded(host, name, h)) return 0;
        if (k < m) return (m - k == n - h && sameFolded(host + h, name + k, n - h)) ? 1 : 0;
        return isDefault(host + h, n - h) ? 1 : 0;
    }
    // The host has no port here. The name's length is checked before n of its bytes are compared,
    // and its colon must follow directly: host "shop" does not match "shop.test:80".
    if (m < n || !sameFolded(host, name, n)) return 0;
    return (k == n && isDefault(name + n, m - n)) ? 1 : 0;
}

int matchSection(const char* uri, int length, const CategorySection* section) {
    if (!uri || !section || length < 0) return 0;
    const int n = clampTo(section->partCount, 0, MAX_SECTION_PARTS);
    const auto partLength = [section](int j) { return clampTo(section->partLength[j], 0, PATTERN_PART_WIDTH - 1); };
    if (n == 1 && !section->leadingWildcard && !section->trailingWildcard)
        return (length == partLength(0) && equalBytes(uri, section->part[0], length)) ? 1 : 0;
    // A pattern without parts matches any URI, whatever its wildcard flags.
    if (n == 0) return 1;
    int cursor = 0;
    // Each part is taken at its first occurrence after the end of the one before, so parts never
    // overlap. With parts "/shop/" and ".html" and no wildcards, "/shop/cart.html" gives 0, then
    // 10, and 10 + 5 is the length 15.
    for (int j = 0; j < n; ++j) {
        const int len = partLength(j);
        const int found = findFirst(uri + cursor, length - cursor, section->part[j], len);
        if (found < 0) return 0;
        const int at = cursor + found;
        if (j == 0 && !section->leadingWildcard && at != 0) return 0;
        if (j == n - 1 && !section->trailingWildcard && at + len != length) return 0;
        cursor = at + len;
    }
    return 1;
}

void getMatchWebSitePlain(const ConfigCopy& copy, const char* host, int length, RequestInfo* info,
                          const char* defaultPort) {
    if (!info || !host) return;
    info->site = -1;
    const ConfigArea& c = copy.area;
    if (length <= 0 || c.siteCount <= 0) return;
    for (int s = 0; s < c.siteCount; ++s) {
        if (doesHostSiteMatch(host, c.siteName[s], length, defaultPort)) {
            info->site = s;
            return;
        }
        // A site's aliases are tried before the next site's name, so an alias of site 0 wins over
        // the name of site 1.
        for (int a = 0; a < c.aliasCount[s]; ++a)
            if (doesHostSiteMatch(host, c.siteAlias[s][a], length, defaultPort)) {
                info->site = s;
                return;
            }
    }
}

void matchCategoryPlain(const ConfigCopy& copy, const char* uri, int length, RequestInfo* info) {
    if (!uri || !info) return;
    info->categoryCount = 0;
    const ConfigArea& c = copy.area;
    if (length <= 0 || info->site < 0 || info->site >= c.siteCount) return;
    const int site = info->site;
    for (int k = 0; k < c.categoryCount[site]; ++k) {
        const SiteCategory& category = c.category[site][k];
        for (int j = 0; j < category.sectionCount; ++j)
            if (matchSection(uri, length, &category.section[j])) {
                info->categories[info->categoryCount++] = k;
                // One matching section is enough: leaving here lists the category once, which also
                // keeps the list within MAX_CATEGORIES entries.
                break;
            }
    }
}

}  // namespace qv
