/*
 * Reads one store into a Snapshot and prints it, or the list of servers, as a table or as JSON.
 * takeSnapshot checks the segment, attaches it, copies the configuration and the result structures
 * and detaches, so the printers work on private memory. Counts and lengths in the copy are still
 * whatever the store held, so they are clamped before they index an array. Texts from the store
 * and the registrations pass through shown() or jsonString() before they are printed. The two list
 * printers share leftBehind(), which sets the system's store segments against the registrations.
 */
#include "qvstore_show.h"

#include "qvstore_text.h"
#include "sys_ops.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

using qv::sysOps;

namespace qvstore {

namespace {

// Bounds a count read from shared memory, so a damaged one cannot run a loop past its array: with
// a limit of 8, -3 gives 0 and 200 gives 8.
int clampCount(int32_t value, int limit) { return std::clamp<int32_t>(value, 0, limit); }

// The pattern text a section stands for: parts joined by "*", with the wildcards.
std::string patternText(const CategorySection& section) {
    // With a leading wildcard and the parts "img" and "png" the text grows as "*", "*img",
    // "*img*png"; a trailing wildcard adds the last "*".
    std::string text = section.leadingWildcard ? "*" : "";
    const int parts = clampCount(section.partCount, MAX_SECTION_PARTS);
    for (int j = 0; j < parts; ++j) {
        if (j > 0) text += '*';
        // The part ends at the recorded length or at its first NUL, whichever comes first: a
        // recorded 10 over "img" and a NUL gives 3. strnlen stops at the width, so a part with no
        // NUL is not read past its end.
        const int length = std::min(clampCount(section.partLength[j], PATTERN_PART_WIDTH - 1),
                                    static_cast<int>(strnlen(section.part[j], PATTERN_PART_WIDTH)));
        text.append(section.part[j], length);
    }
    // A lone "*" is one empty part with both flags; it is shown once.
    if (section.trailingWildcard && !(section.leadingWildcard && text == "*")) text += '*';
    return text;
}

#define QV_FIELD_NAME(type, name, offset, kind) #name,
// The names come from the field list of the layout, so a field added there reaches the JSON
// without a change here, though COUNTER_HEADS then needs a head too.
const char* const COUNTER_NAMES[] = {QV_COUNTER_BLOCK_FIELDS(QV_FIELD_NAME)};
#undef QV_FIELD_NAME
constexpr int COUNTER_FIELD_COUNT = sizeof COUNTER_NAMES / sizeof COUNTER_NAMES[0];
// The table's column heads, in the same order.
const char* const COUNTER_HEADS[] = {"conns", "reqs", "sent", "recv", "errors", "aborted", "open", "3xx", "4xx", "5xx"};
// Stops the build when a field has no head or a head no field. It compares only the counts; the
// order has to be kept by hand.
static_assert(sizeof COUNTER_HEADS / sizeof COUNTER_HEADS[0] == COUNTER_FIELD_COUNT);

// Flattens a block into an array whose index also picks the name and the head, which relies on
// forEachCounterField visiting the fields in the order of the list.
void counterValues(const CounterBlock& b, int32_t v[COUNTER_FIELD_COUNT]) {
    int i = 0;
    forEachCounterField([&](auto, const char*, const int32_t& value) { v[i++] = value; }, b);
}

struct LeftBehind {
    int shmid;
    int structures;
    long creatorPid;
    std::string registration;   // the registration file that names it, if any
};

// Stores whose server is gone: neither the creating process nor the master
// the store records lives, and no registration of a living server names it.
std::vector<LeftBehind> leftBehind(const std::vector<Registration>& registrations,
                                   const std::vector<StoreSegment>& segments) {
    std::vector<LeftBehind> out;
    for (const StoreSegment& s : segments) {
        // One living process of the two is enough to keep the store off the list. The master is
        // asked about only when recorded, as -1 stands for none.
        if (processAlive(s.creatorPid) || (s.masterPid > 0 && processAlive(s.masterPid))) continue;
        LeftBehind l{s.shmid, s.structures, s.creatorPid, {}};
        bool living = false;
        // Looks at every registration, as several files may name one segment: if one of two is
        // alive the store is dropped, and if neither is, the path of the later one is reported.
        for (const Registration& r : registrations)
            if (r.shmid == s.shmid) {
                l.registration = r.path;
                living = living || r.alive;
            }
        if (!living) out.push_back(l);
    }
    return out;
}

}  // namespace

// A failing check returns 0 before anything is written to *snap, so the caller's Snapshot stays as
// it was. warning may be null; error must not be.
int takeSnapshot(int shmid, int structures, Snapshot* snap, std::string* error, std::string* warning) {
    struct shmid_ds ds;
    if (sysOps.shmctl(shmid, IPC_STAT, &ds) != 0) {
        *error = errno == EACCES ? "no permission to read shared memory segment " + std::to_string(shmid)
                                 : "no shared memory segment " + std::to_string(shmid);
        return 0;
    }
    const std::size_t size = ds.shm_segsz;
    // A store is the configuration area followed by one or more whole result structures. The lower
    // bound is tested first, since the unsigned subtraction would wrap for a segment smaller than
    // the configuration area.
    if (size < storeSegmentSize(1) || (size - CONFIG_AREA_SIZE) % RESULT_STRUCT_SIZE != 0) {
        *error = "segment " + std::to_string(shmid) + " is not a store (" + std::to_string(size) + " bytes)";
        return 0;
    }
    const int fits = static_cast<int>(std::min<std::size_t>((size - CONFIG_AREA_SIZE) / RESULT_STRUCT_SIZE, INT_MAX));
    // Asking for 8 structures of a segment that holds 4 warns and copies 4; without the clamp the
    // memcpy below would read past the segment.
    if (structures > fits) {
        if (warning)
            *warning = "segment " + std::to_string(shmid) + " holds only " + std::to_string(fits) + " structure" +
                       (fits == 1 ? "" : "s");
        structures = fits;
    }
    // A negative count would turn into a huge size in the memcpy; 0 copies the configuration
    // alone.
    if (structures < 0) structures = 0;
    void* address = sysOps.shmat(shmid, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
        *error = "cannot attach shared memory segment " + std::to_string(shmid) + ": " + std::strerror(errno);
        return 0;
    }
    // One copy, so the figures shown belong together while publishers go on.
    snap->shmid = shmid;
    snap->segmentSize = size;
#ifdef SHM_DEST
    snap->markedForDeletion = (ds.shm_perm.mode & SHM_DEST) != 0;
#else
    snap->markedForDeletion = false;
#endif
    snap->structures = structures;
    std::memcpy(&snap->config, address, sizeof snap->config);
    // At least one element is allocated, so results is not null even when no structure is copied.
    snap->results.reset(new ResultStruct[structures > 0 ? structures : 1]);
    std::memcpy(snap->results.get(), storeResults(address), structures * sizeof(ResultStruct));
    sysOps.shmdt(address);
    // The printers loop over this clamped count, while config.siteCount keeps the raw value, which
    // they print as found. A store with an impossible siteCount thus shows that number but at most
    // MAX_WEB_SITES sites.
    snap->sites = clampCount(snap->config.siteCount, MAX_WEB_SITES);
    return 1;
}

void printTable(FILE* out, const Snapshot& s) {
    const ConfigArea& c = s.config;
    fprintf(out, "Store %d: %zu bytes, %d structure%s%s\n", s.shmid, s.segmentSize, s.structures,
            s.structures == 1 ? "" : "s", s.markedForDeletion ? " (marked for deletion)" : "");
    fprintf(out, "Configuration\n");
    fprintf(out, "  %-14s %d%s\n", "version", c.configVersion,
            c.configVersion == CONFIG_NONE ? " (none pushed)" : c.configVersion == STORE_REMOVED ? " (removing)" : "");
    fprintf(out, "  %-14s %d\n", "publishPeriod", c.publishPeriod);
    fprintf(out, "  %-14s %d\n", "masterPid", c.masterPid);
    fprintf(out, "  %-14s %d\n", "siteCount", c.siteCount);
    for (int site = 0; site < s.sites; ++site) {
        // Names are fixed-width fields that may lack a NUL and hold any byte: fieldText bounds the
        // read and shown escapes what a terminal should not get.
        fprintf(out, "  site %d  %s\n", site, shown(fieldText(c.siteName[site], HOST_NAME_WIDTH)).c_str());
        const int aliases = clampCount(c.aliasCount[site], MAX_SITE_ALIASES);
        for (int a = 0; a < aliases; ++a)
            fprintf(out, "    alias %d  %s\n", a, shown(fieldText(c.siteAlias[site][a], HOST_NAME_WIDTH)).c_str());
        const int categories = clampCount(c.categoryCount[site], MAX_CATEGORIES);
        for (int k = 0; k < categories; ++k) {
            const SiteCategory& cat = c.category[site][k];
            fprintf(out, "    category %d  %s\n", k, shown(fieldText(cat.name, CATEGORY_NAME_WIDTH)).c_str());
            const int sections = clampCount(cat.sectionCount, MAX_SECTIONS);
            for (int j = 0; j < sections; ++j)
                fprintf(out, "      pattern %d  %s\n", j, shown(patternText(cat.section[j])).c_str());
        }
    }
    for (int i = 0; i < s.structures; ++i) {
        const ResultStruct& r = s.results[i];
        fprintf(out, "Structure %d  semaphore %d  updated: totals %d, sites %d, categories %d\n", i, r.semaphoreId,
                r.totalsUpdated, r.sitesUpdated, r.categoriesUpdated);
        fprintf(out, "  %-10s", "");
        // Eleven columns fit the widest int32_t, -2147483648, so the figures stay under their
        // heads.
        for (const char* h : COUNTER_HEADS) fprintf(out, " %11s", h);
        fprintf(out, "\n");
        int32_t v[COUNTER_FIELD_COUNT];
        counterValues(r.totals, v);
        fprintf(out, "  %-10s", "totals");
        for (int32_t x : v) fprintf(out, " %11d", x);
        fprintf(out, "\n");
        for (int site = 0; site < s.sites; ++site) {
            counterValues(r.site[site], v);
            char label[16];
            snprintf(label, sizeof label, "site %d", site);
            fprintf(out, "  %-10s", label);
            for (int32_t x : v) fprintf(out, " %11d", x);
            fprintf(out, "\n");
        }
        // The category heads are printed before the first category found, so a structure whose
        // sites have none gets no empty table.
        bool header = false;
        for (int site = 0; site < s.sites; ++site) {
            const int categories = clampCount(s.config.categoryCount[site], MAX_CATEGORIES);
            for (int k = 0; k < categories; ++k) {
                if (!header) {
                    fprintf(out, "  %-10s %11s %11s %11s %11s %11s %14s\n", "category", "sent", "reqs", "errors",
                            "aborted", "inFlight", "timeSum");
                    header = true;
                }
                // Results and configuration share their indexes: entry [site][k] belongs to
                // category k of that site, and the label "2/0" stands for the first category of
                // site 2.
                const CategoryResult& cr = r.category[site][k];
                char label[16];
                snprintf(label, sizeof label, "%d/%d", site, k);
                fprintf(out, "  %-10s %11d %11d %11d %11d %11d %14.6f\n", label, cr.bytesSent, cr.requests, cr.errors,
                        cr.abortedRequests, cr.inFlight, cr.responseTimeSum);
            }
        }
    }
}

// Writes the object piece by piece, with each separator put before an element when its index is
// not 0, so that no comma trails. Line breaks before a closing bracket depend on the count, so
// that an empty list prints as "[]".
void printJson(FILE* out, const Snapshot& s, const std::string& serverJson) {
    const ConfigArea& c = s.config;
    fprintf(out, "{\n");
    // Inserted unescaped, so it must already be a valid JSON value such as registrationJson()
    // returns.
    if (!serverJson.empty()) fprintf(out, "  \"server\": %s,\n", serverJson.c_str());
    fprintf(out, "  \"shmid\": %d,\n  \"segmentSize\": %zu,\n  \"markedForDeletion\": %s,\n  \"structures\": %d,\n",
            s.shmid, s.segmentSize, s.markedForDeletion ? "true" : "false", s.structures);
    fprintf(out,
            "  \"config\": {\n    \"siteCount\": %d,\n    \"publishPeriod\": %d,\n    \"configVersion\": %d,\n"
            "    \"masterPid\": %d,\n    \"sites\": [",
            c.siteCount, c.publishPeriod, c.configVersion, c.masterPid);
    for (int site = 0; site < s.sites; ++site) {
        fprintf(out, "%s\n      {\"site\": %d, \"name\": %s, \"aliases\": [", site ? "," : "", site,
                jsonString(fieldText(c.siteName[site], HOST_NAME_WIDTH)).c_str());
        const int aliases = clampCount(c.aliasCount[site], MAX_SITE_ALIASES);
        for (int a = 0; a < aliases; ++a)
            fprintf(out, "%s%s", a ? ", " : "", jsonString(fieldText(c.siteAlias[site][a], HOST_NAME_WIDTH)).c_str());
        fprintf(out, "], \"categories\": [");
        const int categories = clampCount(c.categoryCount[site], MAX_CATEGORIES);
        for (int k = 0; k < categories; ++k) {
            const SiteCategory& cat = c.category[site][k];
            fprintf(out, "%s\n        {\"name\": %s, \"patterns\": [", k ? "," : "",
                    jsonString(fieldText(cat.name, CATEGORY_NAME_WIDTH)).c_str());
            const int sections = clampCount(cat.sectionCount, MAX_SECTIONS);
            for (int j = 0; j < sections; ++j)
                fprintf(out, "%s%s", j ? ", " : "", jsonString(patternText(cat.section[j])).c_str());
            fprintf(out, "]}");
        }
        fprintf(out, "%s]}", categories ? "\n      " : "");
    }
    fprintf(out, "%s]\n  },\n  \"results\": [", s.sites ? "\n    " : "");
    // Builds one object of names and values; the names need no escaping, being C++ identifiers.
    auto counters = [](const CounterBlock& b) {
        int32_t v[COUNTER_FIELD_COUNT];
        counterValues(b, v);
        std::string text = "{";
        for (int k = 0; k < COUNTER_FIELD_COUNT; ++k) {
            text += (k ? ", \"" : "\"");
            text += COUNTER_NAMES[k];
            text += "\": " + std::to_string(v[k]);
        }
        return text + "}";
    };
    for (int i = 0; i < s.structures; ++i) {
        const ResultStruct& r = s.results[i];
        fprintf(out,
                "%s\n    {\"structure\": %d, \"semaphoreId\": %d, \"totalsUpdated\": %d, \"sitesUpdated\": %d, "
                "\"categoriesUpdated\": %d,\n     \"totals\": %s,\n     \"sites\": [",
                i ? "," : "", i, r.semaphoreId, r.totalsUpdated, r.sitesUpdated, r.categoriesUpdated,
                counters(r.totals).c_str());
        for (int site = 0; site < s.sites; ++site) {
            fprintf(out, "%s\n       {\"site\": %d, \"counters\": %s, \"categories\": [", site ? "," : "", site,
                    counters(r.site[site]).c_str());
            const int categories = clampCount(c.categoryCount[site], MAX_CATEGORIES);
            for (int k = 0; k < categories; ++k) {
                const CategoryResult& cr = r.category[site][k];
                std::string entry;
                // kind carries the field's kind in its type, so the branches are chosen at compile
                // time for each field. Padding is left out, and times go through jsonNumber, as a
                // double may be NaN or infinite, which JSON cannot express.
                forEachCategoryField(
                    [&](auto kind, const char* name, const auto& value) {
                        if constexpr (decltype(kind)::value == FieldKind::PADDING) return;
                        // An empty entry marks the first printed field, which opens the brace; a
                        // plain field index would fail if padding came first.
                        entry += std::string(entry.empty() ? "{\"" : ", \"") + name + "\": ";
                        if constexpr (decltype(kind)::value == FieldKind::TIME)
                            entry += jsonNumber(value);
                        else
                            entry += std::to_string(value);
                    },
                    cr);
                fprintf(out, "%s%s}", k ? ", " : "", entry.c_str());
            }
            fprintf(out, "]}");
        }
        fprintf(out, "%s]}", s.sites ? "\n     " : "");
    }
    fprintf(out, "%s]\n}\n", s.structures ? "\n  " : "");
}

// Gives a single object that ends in "}", which printListJson relies on to add a member. masterPid
// falls back to the creator's pid when the store records none.
std::string registrationJson(const Registration& r) {
    std::string listeners = "[";
    const std::vector<std::string> all = r.listeners();
    for (std::size_t i = 0; i < all.size(); ++i) listeners += (i ? ", " : "") + jsonString(all[i]);
    listeners += "]";
    return "{\"name\": " + jsonString(r.name()) + ", \"pid\": " + std::to_string(r.pid) +
           ", \"masterPid\": " + std::to_string(r.masterPid()) + ", \"alive\": " + (r.alive ? "true" : "false") + ", \"type\": " + jsonString(r.serverType) +
           ", \"listeners\": " + listeners + ", \"shmid\": " + std::to_string(r.shmid) +
           ", \"structures\": " + std::to_string(r.structures) + ", \"registration\": " + jsonString(r.path) + "}";
}

std::string registrationLine(const Registration& r) {
    return "Server " + shown(r.name()) + ": " + shown(r.serverType.empty() ? "?" : r.serverType) + ", pid " +
           std::to_string(r.masterPid()) + (r.alive ? " (alive)" : " (gone)") + ", registered in " + shown(r.path);
}

void printList(FILE* out, const std::string& configDir, const std::vector<Registration>& registrations,
               const std::vector<StoreSegment>& segments) {
    fprintf(out, "Servers registered in %s\n", shown(configDir).c_str());
    if (registrations.empty()) {
        fprintf(out, "  (none)\n");
    } else {
        fprintf(out, "  %-8s %-6s %-8s %-10s %10s  %-11s %s\n", "MASTER", "STATE", "TYPE", "SHMID", "STRUCTURES",
                "STORE", "LISTEN");
        for (const Registration& r : registrations) {
            const SegmentInfo info = inspectSegment(r.shmid);
            // The temporary strings behind the c_str() pointers live until the end of this
            // statement, so those calls must stay inside it.
            fprintf(out, "  %-8ld %-6s %-8s %-10s %10d  %-11s %s\n", r.masterPid(), r.alive ? "alive" : "gone",
                    shown(r.serverType.empty() ? "?" : r.serverType).c_str(),
                    r.shmid < 0 ? "?" : std::to_string(r.shmid).c_str(), r.structures, storeStateText(info.state),
                    shown(r.listen).c_str());
        }
    }
    const std::vector<LeftBehind> left = leftBehind(registrations, segments);
    fprintf(out, "Stores left behind by servers that are gone\n");
    if (left.empty()) {
        fprintf(out, "  (none)\n");
        return;
    }
    fprintf(out, "  %-10s %10s  %-8s %s\n", "SHMID", "STRUCTURES", "CREATOR", "REGISTRATION");
    for (const LeftBehind& l : left)
        fprintf(out, "  %-10d %10d  %-8ld %s\n", l.shmid, l.structures, l.creatorPid,
                l.registration.empty() ? "-" : shown(l.registration).c_str());
}

void printListJson(FILE* out, const std::string& configDir, const std::vector<Registration>& registrations,
                   const std::vector<StoreSegment>& segments) {
    fprintf(out, "{\n  \"registrations\": %s,\n  \"servers\": [", jsonString(configDir).c_str());
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        const Registration& r = registrations[i];
        const SegmentInfo info = inspectSegment(r.shmid);
        std::string server = registrationJson(r);
        // Drops the closing brace of the object so that "store" can be added as its last member;
        // the format string below closes it again.
        server.pop_back();
        fprintf(out, "%s\n    %s, \"store\": %s}", i ? "," : "", server.c_str(),
                jsonString(storeStateText(info.state)).c_str());
    }
    fprintf(out, "%s],\n  \"leftBehind\": [", registrations.empty() ? "" : "\n  ");
    const std::vector<LeftBehind> left = leftBehind(registrations, segments);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const LeftBehind& l = left[i];
        // An unquoted null marks a store that no registration names; a path is a quoted string.
        fprintf(out, "%s\n    {\"shmid\": %d, \"structures\": %d, \"creatorPid\": %ld, \"registration\": %s}",
                i ? "," : "", l.shmid, l.structures, l.creatorPid,
                l.registration.empty() ? "null" : jsonString(l.registration).c_str());
    }
    fprintf(out, "%s]\n}\n", left.empty() ? "" : "\n  ");
}

}  // namespace qvstore
