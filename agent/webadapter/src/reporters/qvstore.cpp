// qvstore: shows what a web server has published into its measurement store.
//
//   qvstore [--json] SHMID STRUCTURES
//
// Attaches the segment read-only, so it never clears an updated flag or
// changes anything else; prints the configuration and each structure's flags
// and figures as a table, or as JSON. Every count and text of the store is
// taken as untrusted: counts are clamped to their limits, texts to their
// fields, and bytes that are not printable are escaped.
#include "store_layout.h"
#include "sys_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using qv::sysOps;

namespace {

const char USAGE[] = "usage: qvstore [--json] SHMID STRUCTURES\n";

bool parseCount(const char* text, int* value) {
    if (!text || !*text) return false;
    long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > 0x7fffffff) return false;
    }
    *value = static_cast<int>(v);
    return true;
}

std::string fieldText(const char* field, int width) { return std::string(field, strnlen(field, width)); }

// Length of a valid UTF-8 sequence at p (at most n bytes), or 0.
int utf8Length(const unsigned char* p, std::size_t n) {
    int len = 0;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) len = 2;
    else if (p[0] >= 0xe0 && p[0] <= 0xef) len = 3;
    else if (p[0] >= 0xf0 && p[0] <= 0xf4) len = 4;
    else return 0;
    if (static_cast<std::size_t>(len) > n) return 0;
    for (int i = 1; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return len;
}

// For the table: printable ASCII and valid UTF-8 as they are, other bytes as \xNN.
std::string shown(const std::string& s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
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

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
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

int clampCount(int32_t value, int limit) { return std::clamp<int32_t>(value, 0, limit); }

// The pattern text a section stands for: parts joined by "*", with the wildcards.
std::string patternText(const CategorySection& section) {
    std::string text = section.leadingWildcard ? "*" : "";
    const int parts = clampCount(section.partCount, MAX_SECTION_PARTS);
    for (int j = 0; j < parts; ++j) {
        if (j > 0) text += '*';
        const int length = std::min(clampCount(section.partLength[j], PATTERN_PART_WIDTH - 1),
                                    static_cast<int>(strnlen(section.part[j], PATTERN_PART_WIDTH)));
        text.append(section.part[j], length);
    }
    // A lone "*" is one empty part with both flags; it is shown once.
    if (section.trailingWildcard && !(section.leadingWildcard && text == "*")) text += '*';
    return text;
}

const char* const COUNTER_NAMES[] = {"connections", "requests", "bytesSent", "bytesReceived", "errors",
                                     "abortedConnections", "openConnections", "status3xx", "status4xx", "status5xx"};
const char* const COUNTER_HEADS[] = {"conns", "reqs", "sent", "recv", "errors", "aborted", "open", "3xx", "4xx", "5xx"};

void counterValues(const CounterBlock& b, int32_t v[10]) {
    const int32_t row[10] = {b.connections, b.requests, b.bytesSent, b.bytesReceived, b.errors,
                             b.abortedConnections, b.openConnections, b.status3xx, b.status4xx, b.status5xx};
    std::copy(row, row + 10, v);
}

struct Snapshot {
    int shmid;
    std::size_t segmentSize;
    bool markedForDeletion;
    int structures;
    ConfigArea config;
    std::unique_ptr<ResultStruct[]> results;
    int sites;
};

void printTable(const Snapshot& s) {
    const ConfigArea& c = s.config;
    printf("Store %d: %zu bytes, %d structure%s%s\n", s.shmid, s.segmentSize, s.structures,
           s.structures == 1 ? "" : "s", s.markedForDeletion ? " (marked for deletion)" : "");
    printf("Configuration\n");
    printf("  %-14s %d%s\n", "version", c.configVersion,
           c.configVersion == CONFIG_NONE ? " (none pushed)" : c.configVersion == STORE_REMOVED ? " (removing)" : "");
    printf("  %-14s %d\n", "publishPeriod", c.publishPeriod);
    printf("  %-14s %d\n", "masterPid", c.masterPid);
    printf("  %-14s %d\n", "siteCount", c.siteCount);
    for (int site = 0; site < s.sites; ++site) {
        printf("  site %d  %s\n", site, shown(fieldText(c.siteName[site], HOST_NAME_WIDTH)).c_str());
        const int aliases = clampCount(c.aliasCount[site], MAX_SITE_ALIASES);
        for (int a = 0; a < aliases; ++a)
            printf("    alias %d  %s\n", a, shown(fieldText(c.siteAlias[site][a], HOST_NAME_WIDTH)).c_str());
        const int categories = clampCount(c.categoryCount[site], MAX_CATEGORIES);
        for (int k = 0; k < categories; ++k) {
            const SiteCategory& cat = c.category[site][k];
            printf("    category %d  %s\n", k, shown(fieldText(cat.name, CATEGORY_NAME_WIDTH)).c_str());
            const int sections = clampCount(cat.sectionCount, MAX_SECTIONS);
            for (int j = 0; j < sections; ++j)
                printf("      pattern %d  %s\n", j, shown(patternText(cat.section[j])).c_str());
        }
    }
    for (int i = 0; i < s.structures; ++i) {
        const ResultStruct& r = s.results[i];
        printf("Structure %d  semaphore %d  updated: totals %d, sites %d, categories %d\n", i, r.semaphoreId,
               r.totalsUpdated, r.sitesUpdated, r.categoriesUpdated);
        printf("  %-10s", "");
        for (const char* h : COUNTER_HEADS) printf(" %11s", h);
        printf("\n");
        int32_t v[10];
        counterValues(r.totals, v);
        printf("  %-10s", "totals");
        for (int32_t x : v) printf(" %11d", x);
        printf("\n");
        for (int site = 0; site < s.sites; ++site) {
            counterValues(r.site[site], v);
            char label[16];
            snprintf(label, sizeof label, "site %d", site);
            printf("  %-10s", label);
            for (int32_t x : v) printf(" %11d", x);
            printf("\n");
        }
        bool header = false;
        for (int site = 0; site < s.sites; ++site) {
            const int categories = clampCount(s.config.categoryCount[site], MAX_CATEGORIES);
            for (int k = 0; k < categories; ++k) {
                if (!header) {
                    printf("  %-10s %11s %11s %11s %11s %11s %14s\n", "category", "sent", "reqs", "errors",
                           "aborted", "inFlight", "timeSum");
                    header = true;
                }
                const CategoryResult& cr = r.category[site][k];
                char label[16];
                snprintf(label, sizeof label, "%d/%d", site, k);
                printf("  %-10s %11d %11d %11d %11d %11d %14.6f\n", label, cr.bytesSent, cr.requests, cr.errors,
                       cr.abortedRequests, cr.inFlight, cr.responseTimeSum);
            }
        }
    }
}

std::string jsonNumber(double d) {
    char buf[64];
    if (d != d || d - d != 0) return "null";   // NaN and infinities have no JSON form
    snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

void printJson(const Snapshot& s) {
    const ConfigArea& c = s.config;
    printf("{\n  \"shmid\": %d,\n  \"segmentSize\": %zu,\n  \"markedForDeletion\": %s,\n  \"structures\": %d,\n",
           s.shmid, s.segmentSize, s.markedForDeletion ? "true" : "false", s.structures);
    printf("  \"config\": {\n    \"siteCount\": %d,\n    \"publishPeriod\": %d,\n    \"configVersion\": %d,\n"
           "    \"masterPid\": %d,\n    \"sites\": [",
           c.siteCount, c.publishPeriod, c.configVersion, c.masterPid);
    for (int site = 0; site < s.sites; ++site) {
        printf("%s\n      {\"site\": %d, \"name\": %s, \"aliases\": [", site ? "," : "", site,
               jsonString(fieldText(c.siteName[site], HOST_NAME_WIDTH)).c_str());
        const int aliases = clampCount(c.aliasCount[site], MAX_SITE_ALIASES);
        for (int a = 0; a < aliases; ++a)
            printf("%s%s", a ? ", " : "", jsonString(fieldText(c.siteAlias[site][a], HOST_NAME_WIDTH)).c_str());
        printf("], \"categories\": [");
        const int categories = clampCount(c.categoryCount[site], MAX_CATEGORIES);
        for (int k = 0; k < categories; ++k) {
            const SiteCategory& cat = c.category[site][k];
            printf("%s\n        {\"name\": %s, \"patterns\": [", k ? "," : "",
                   jsonString(fieldText(cat.name, CATEGORY_NAME_WIDTH)).c_str());
            const int sections = clampCount(cat.sectionCount, MAX_SECTIONS);
            for (int j = 0; j < sections; ++j)
                printf("%s%s", j ? ", " : "", jsonString(patternText(cat.section[j])).c_str());
            printf("]}");
        }
        printf("%s]}", categories ? "\n      " : "");
    }
    printf("%s]\n  },\n  \"results\": [", s.sites ? "\n    " : "");
    auto counters = [](const CounterBlock& b) {
        int32_t v[10];
        counterValues(b, v);
        std::string out = "{";
        for (int k = 0; k < 10; ++k) {
            out += (k ? ", \"" : "\"");
            out += COUNTER_NAMES[k];
            out += "\": " + std::to_string(v[k]);
        }
        return out + "}";
    };
    for (int i = 0; i < s.structures; ++i) {
        const ResultStruct& r = s.results[i];
        printf("%s\n    {\"structure\": %d, \"semaphoreId\": %d, \"totalsUpdated\": %d, \"sitesUpdated\": %d, "
               "\"categoriesUpdated\": %d,\n     \"totals\": %s,\n     \"sites\": [",
               i ? "," : "", i, r.semaphoreId, r.totalsUpdated, r.sitesUpdated, r.categoriesUpdated,
               counters(r.totals).c_str());
        for (int site = 0; site < s.sites; ++site) {
            printf("%s\n       {\"site\": %d, \"counters\": %s, \"categories\": [", site ? "," : "", site,
                   counters(r.site[site]).c_str());
            const int categories = clampCount(c.categoryCount[site], MAX_CATEGORIES);
            for (int k = 0; k < categories; ++k) {
                const CategoryResult& cr = r.category[site][k];
                printf("%s{\"bytesSent\": %d, \"requests\": %d, \"errors\": %d, \"abortedRequests\": %d, "
                       "\"inFlight\": %d, \"responseTimeSum\": %s}",
                       k ? ", " : "", cr.bytesSent, cr.requests, cr.errors, cr.abortedRequests, cr.inFlight,
                       jsonNumber(cr.responseTimeSum).c_str());
            }
            printf("]}");
        }
        printf("%s]}", s.sites ? "\n     " : "");
    }
    printf("%s]\n}\n", s.structures ? "\n  " : "");
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--json") == 0) {
        json = true;
        ++arg;
    }
    int shmid = 0, structures = 0;
    if (argc - arg != 2 || !parseCount(argv[arg], &shmid) || !parseCount(argv[arg + 1], &structures)) {
        fputs(USAGE, stderr);
        return 2;
    }

    struct shmid_ds ds;
    if (sysOps.shmctl(shmid, IPC_STAT, &ds) != 0) {
        if (errno == EACCES)
            fprintf(stderr, "qvstore: no permission to read shared memory segment %d\n", shmid);
        else
            fprintf(stderr, "qvstore: no shared memory segment %d\n", shmid);
        return 1;
    }
    const std::size_t size = ds.shm_segsz;
    if (size < storeSegmentSize(1) || (size - CONFIG_AREA_SIZE) % RESULT_STRUCT_SIZE != 0) {
        fprintf(stderr, "qvstore: segment %d is not a store (%zu bytes)\n", shmid, size);
        return 1;
    }
    const int fits = static_cast<int>(std::min<std::size_t>((size - CONFIG_AREA_SIZE) / RESULT_STRUCT_SIZE, 0x7fffffff));
    if (structures > fits) {
        fprintf(stderr, "qvstore: segment %d holds only %d structure%s\n", shmid, fits, fits == 1 ? "" : "s");
        structures = fits;
    }

    void* address = sysOps.shmat(shmid, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
        fprintf(stderr, "qvstore: cannot attach shared memory segment %d: %s\n", shmid, strerror(errno));
        return 1;
    }
    // One copy, so the figures shown belong together while publishers go on.
    Snapshot snap;
    snap.shmid = shmid;
    snap.segmentSize = size;
#ifdef SHM_DEST
    snap.markedForDeletion = (ds.shm_perm.mode & SHM_DEST) != 0;
#else
    snap.markedForDeletion = false;
#endif
    snap.structures = structures;
    std::memcpy(&snap.config, address, sizeof snap.config);
    snap.results.reset(new ResultStruct[structures > 0 ? structures : 1]);
    std::memcpy(snap.results.get(), storeResults(address), structures * sizeof(ResultStruct));
    sysOps.shmdt(address);
    snap.sites = clampCount(snap.config.siteCount, MAX_WEB_SITES);

    if (json)
        printJson(snap);
    else
        printTable(snap);
    return 0;
}
