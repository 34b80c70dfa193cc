// Taking the store's configuration into a private copy. The store is
// writable by every local user, so whatever bytes it held, after sanitize()
// every count is within its limit, every part length within its field and
// every text terminated in its width: classification can never read outside
// the copy.
#include "classify.h"

#include <cstring>

namespace qv {

namespace {

template <typename T>
T clampCount(T value, T limit) {
    return value < 0 ? 0 : (value > limit ? limit : value);
}

void terminate(char* field, int width) { field[width - 1] = '\0'; }

void sanitize(ConfigArea& c) {
    c.siteCount = clampCount(c.siteCount, MAX_WEB_SITES);
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        c.categoryCount[s] = clampCount(c.categoryCount[s], MAX_CATEGORIES);
        c.aliasCount[s] = clampCount(c.aliasCount[s], MAX_SITE_ALIASES);
        terminate(c.siteName[s], HOST_NAME_WIDTH);
        for (auto& alias : c.siteAlias[s]) terminate(alias, HOST_NAME_WIDTH);
        for (auto& category : c.category[s]) {
            terminate(category.name, CATEGORY_NAME_WIDTH);
            category.sectionCount = clampCount(category.sectionCount, MAX_SECTIONS);
            for (auto& section : category.section) {
                section.partCount = clampCount(section.partCount, MAX_SECTION_PARTS);
                section.leadingWildcard = section.leadingWildcard != 0;
                section.trailingWildcard = section.trailingWildcard != 0;
                for (int j = 0; j < MAX_SECTION_PARTS; ++j) {
                    terminate(section.part[j], PATTERN_PART_WIDTH);
                    section.partLength[j] = clampCount(section.partLength[j], PATTERN_PART_WIDTH - 1);
                }
            }
        }
    }
}

void buildIndexes(ConfigCopy& copy) {
    sanitize(copy.area);
    buildHostIndex(copy.hosts, copy.area);
    for (int s = 0; s < copy.area.siteCount; ++s) buildSiteIndex(copy.sites[s], copy.area, s);
}

}  // namespace

void installConfig(ConfigCopy& copy, const ConfigArea& config) {
    if (&config != &copy.area) std::memcpy(&copy.area, &config, sizeof copy.area);
    buildIndexes(copy);
}

int refreshConfigCopy(ConfigCopy& copy, const ConfigArea* store) {
    if (!store) return 0;
    // Reporters publish a push by writing the version last, with release order.
    const int32_t version = __atomic_load_n(&store->configVersion, __ATOMIC_ACQUIRE);
    if (version <= copy.area.configVersion) return 0;
    std::memcpy(&copy.area, store, sizeof copy.area);
    copy.area.configVersion = version;
    buildIndexes(copy);
    return 1;
}

}  // namespace qv
