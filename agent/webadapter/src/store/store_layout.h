// The binary layout of the measurement store: one System V segment per web
// server, a ConfigArea followed by numStructures ResultStructs. Every front
// end, the reporters and the inspector are built from this header alone; the
// static_asserts below pin every size and offset of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr int MAX_WEB_SITES = 10;
constexpr int MAX_CATEGORIES = 15;
constexpr int MAX_SECTIONS = 6;
constexpr int MAX_SECTION_PARTS = 6;
constexpr int MAX_SITE_ALIASES = 6;

constexpr int HOST_NAME_WIDTH = 128;      // site names and aliases, terminator included
constexpr int CATEGORY_NAME_WIDTH = 64;
constexpr int PATTERN_PART_WIDTH = 48;

constexpr std::size_t CONFIG_AREA_SIZE = 310856;
constexpr std::size_t RESULT_STRUCT_SIZE = 5256;

// configVersion
constexpr int32_t CONFIG_NONE = -1;        // created, nothing pushed yet
constexpr int32_t STORE_REMOVED = -2;      // the creator is removing the store
// masterPid
constexpr int32_t MASTER_PID_NONE = -1;
// bytesReceived of a front end that cannot count received bytes
constexpr int32_t NOT_MEASURED = -5;
// semaphoreId of a structure without a semaphore
constexpr int32_t NO_SEMAPHORE = -1;

constexpr int32_t DEFAULT_PUBLISH_PERIOD = 60;

// One URL pattern, split at every inner "*" into literal parts.
struct CategorySection {
    int32_t partCount;
    char part[MAX_SECTION_PARTS][PATTERN_PART_WIDTH];
    int32_t leadingWildcard;
    int32_t trailingWildcard;
    int32_t partLength[MAX_SECTION_PARTS];
};

struct SiteCategory {
    char name[CATEGORY_NAME_WIDTH];
    int32_t sectionCount;
    CategorySection section[MAX_SECTIONS];
};

struct ConfigArea {
    int32_t siteCount;
    int32_t publishPeriod;
    int32_t configVersion;
    int32_t categoryCount[MAX_WEB_SITES];
    int32_t aliasCount[MAX_WEB_SITES];
    SiteCategory category[MAX_WEB_SITES][MAX_CATEGORIES];
    char siteName[MAX_WEB_SITES][HOST_NAME_WIDTH];
    char siteAlias[MAX_WEB_SITES][MAX_SITE_ALIASES][HOST_NAME_WIDTH];
    int32_t masterPid;
};

// The fields of the result records, each named once, in store order:
//   X(type, name, byte offset, kind)
// The records below, the layout's pinned offsets, the engine's sums and
// zeroing, the reporters' sums and consumption and qvstore's lists are all
// made from these tables. The kinds:
//   COUNT     a count since the last read: summed, zeroed at publication
//   RECEIVED  the block's bytesReceived: summed where measured (a sum of a
//             front end that cannot see it is NOT_MEASURED); its zeroing is
//             the caller's
//   GAUGE     a level (open connections, requests in flight): summed as the
//             caller says, zeroed only with the whole record
//   TIME      the category's summed response time in seconds (a double)
//   PADDING   never written or read
#define QV_COUNTER_BLOCK_FIELDS(X)                 \
    X(int32_t, connections, 0, COUNT)              \
    X(int32_t, requests, 4, COUNT)                 \
    X(int32_t, bytesSent, 8, COUNT)                \
    X(int32_t, bytesReceived, 12, RECEIVED)        \
    X(int32_t, errors, 16, COUNT)                  \
    X(int32_t, abortedConnections, 20, COUNT)      \
    X(int32_t, openConnections, 24, GAUGE)         \
    X(int32_t, status3xx, 28, COUNT)               \
    X(int32_t, status4xx, 32, COUNT)               \
    X(int32_t, status5xx, 36, COUNT)

#define QV_CATEGORY_RESULT_FIELDS(X)               \
    X(int32_t, bytesSent, 0, COUNT)                \
    X(int32_t, requests, 4, COUNT)                 \
    X(int32_t, errors, 8, COUNT)                   \
    X(int32_t, abortedRequests, 12, COUNT)         \
    X(int32_t, inFlight, 16, GAUGE)                \
    X(int32_t, padding, 20, PADDING)               \
    X(double, responseTimeSum, 24, TIME)

enum class FieldKind { COUNT, RECEIVED, GAUGE, TIME, PADDING };

#define QV_DECLARE_FIELD(type, name, offset, kind) type name;

// Ten counters, the same record for the server totals and for each web site.
struct CounterBlock {
    QV_COUNTER_BLOCK_FIELDS(QV_DECLARE_FIELD)
};

// One URL category of one web site.
struct CategoryResult {
    QV_CATEGORY_RESULT_FIELDS(QV_DECLARE_FIELD)
};

#undef QV_DECLARE_FIELD

// The kind of a field as a type, for the visits below.
template <FieldKind K>
using FieldKindTag = std::integral_constant<FieldKind, K>;

// Calls visit(kind, "name", records.name...) for each field of the table, in
// store order, with kind a FieldKindTag. The records are anything with the
// table's field names: the store's records, or sums of them.
template <typename Visit, typename... Records>
inline void forEachCounterField(Visit&& visit, Records&... records) {
#define QV_VISIT_FIELD(type, name, offset, kind) visit(FieldKindTag<FieldKind::kind>{}, #name, records.name...);
    QV_COUNTER_BLOCK_FIELDS(QV_VISIT_FIELD)
}

template <typename Visit, typename... Records>
inline void forEachCategoryField(Visit&& visit, Records&... records) {
    QV_CATEGORY_RESULT_FIELDS(QV_VISIT_FIELD)
#undef QV_VISIT_FIELD
}

// One per-process result structure of the store; also the layout of every
// private accumulator.
struct ResultStruct {
    CounterBlock totals;
    CounterBlock site[MAX_WEB_SITES];
    CategoryResult category[MAX_WEB_SITES][MAX_CATEGORIES];
    int32_t categoriesUpdated;
    int32_t sitesUpdated;
    int32_t totalsUpdated;
    int32_t semaphoreId;
};

// Bytes of a store with n result structures.
constexpr std::size_t storeSegmentSize(std::size_t n) { return CONFIG_AREA_SIZE + n * RESULT_STRUCT_SIZE; }

inline ResultStruct* storeResults(void* segment) {
    return reinterpret_cast<ResultStruct*>(static_cast<char*>(segment) + CONFIG_AREA_SIZE);
}

// ---- the format, pinned ----------------------------------------------------
static_assert(sizeof(int32_t) == 4 && sizeof(double) == 8);

static_assert(sizeof(CategorySection) == 324);
static_assert(offsetof(CategorySection, partCount) == 0);
static_assert(offsetof(CategorySection, part) == 4);
static_assert(offsetof(CategorySection, leadingWildcard) == 292);
static_assert(offsetof(CategorySection, trailingWildcard) == 296);
static_assert(offsetof(CategorySection, partLength) == 300);

static_assert(sizeof(SiteCategory) == 2012);
static_assert(offsetof(SiteCategory, name) == 0);
static_assert(offsetof(SiteCategory, sectionCount) == 64);
static_assert(offsetof(SiteCategory, section) == 68);

static_assert(sizeof(ConfigArea) == CONFIG_AREA_SIZE);
static_assert(offsetof(ConfigArea, siteCount) == 0);
static_assert(offsetof(ConfigArea, publishPeriod) == 4);
static_assert(offsetof(ConfigArea, configVersion) == 8);
static_assert(offsetof(ConfigArea, categoryCount) == 12);
static_assert(offsetof(ConfigArea, aliasCount) == 52);
static_assert(offsetof(ConfigArea, category) == 92);
static_assert(offsetof(ConfigArea, category[1][0]) == 92 + 30180);
static_assert(offsetof(ConfigArea, category[0][1]) == 92 + 2012);
static_assert(offsetof(ConfigArea, siteName) == 301892);
static_assert(offsetof(ConfigArea, siteAlias) == 303172);
static_assert(offsetof(ConfigArea, siteAlias[1][0]) == 303172 + 768);
static_assert(offsetof(ConfigArea, masterPid) == 310852);

#define QV_PIN_COUNTER(type, name, offset, kind) static_assert(offsetof(CounterBlock, name) == offset);
#define QV_PIN_CATEGORY(type, name, offset, kind) static_assert(offsetof(CategoryResult, name) == offset);
static_assert(sizeof(CounterBlock) == 40);
QV_COUNTER_BLOCK_FIELDS(QV_PIN_COUNTER)
static_assert(sizeof(CategoryResult) == 32);
QV_CATEGORY_RESULT_FIELDS(QV_PIN_CATEGORY)
#undef QV_PIN_COUNTER
#undef QV_PIN_CATEGORY

static_assert(sizeof(ResultStruct) == RESULT_STRUCT_SIZE);
static_assert(offsetof(ResultStruct, totals) == 0);
static_assert(offsetof(ResultStruct, site) == 40);
static_assert(offsetof(ResultStruct, site[1]) == 80);
static_assert(offsetof(ResultStruct, category) == 440);
static_assert(offsetof(ResultStruct, category[1][0]) == 440 + 480);
static_assert(offsetof(ResultStruct, category[0][1]) == 440 + 32);
static_assert(offsetof(ResultStruct, categoriesUpdated) == 5240);
static_assert(offsetof(ResultStruct, sitesUpdated) == 5244);
static_assert(offsetof(ResultStruct, totalsUpdated) == 5248);
static_assert(offsetof(ResultStruct, semaphoreId) == 5252);
// Every ResultStruct of the segment keeps its double 8-byte aligned.
static_assert(CONFIG_AREA_SIZE % alignof(ResultStruct) == 0);
static_assert(RESULT_STRUCT_SIZE % alignof(ResultStruct) == 0);
