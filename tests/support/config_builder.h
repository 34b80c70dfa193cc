// Building monitoring configurations for tests, as the agent would push them.
#pragma once

#include "store_layout.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace qvtest {

// One pattern as a section: split at every inner "*", a leading and a
// trailing "*" are flags.
inline void setPattern(CategorySection& s, const std::string& pattern) {
    std::memset(&s, 0, sizeof s);
    std::string rest = pattern;
    if (!rest.empty() && rest.front() == '*') {
        s.leadingWildcard = 1;
        rest.erase(0, 1);
    }
    if (!rest.empty() && rest.back() == '*') {
        s.trailingWildcard = 1;
        rest.pop_back();
    }
    // A lone star was already taken as the leading one and left rest empty, so the test above
    // cannot see it as trailing. Both flags end up set, with one empty part of length 0.
    if (pattern == "*") s.trailingWildcard = 1;
    std::size_t start = 0;
    for (;;) {
        std::size_t star = rest.find('*', start);
        std::string part = rest.substr(start, star == std::string::npos ? std::string::npos : star - start);
        if (s.partCount < MAX_SECTION_PARTS) {
            std::snprintf(s.part[s.partCount], PATTERN_PART_WIDTH, "%s", part.c_str());
            // Measured on the stored text, so that the length still agrees with a part that
            // snprintf cut to PATTERN_PART_WIDTH.
            s.partLength[s.partCount] = static_cast<int32_t>(std::strlen(s.part[s.partCount]));
            ++s.partCount;
        }
        if (star == std::string::npos) break;
        start = star + 1;
    }
}

struct CategorySetup {
    std::string name;
    std::vector<std::string> patterns;
};

struct SiteSetup {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<CategorySetup> categories;
};

// Writes only the slots the setup uses and clears no old names or aliases, so c must be zeroed
// before the first call, as makeConfig does; s must be a valid site index.
inline void setSite(ConfigArea& c, int s, const SiteSetup& setup) {
    std::snprintf(c.siteName[s], HOST_NAME_WIDTH, "%s", setup.name.c_str());
    c.aliasCount[s] = static_cast<int32_t>(setup.aliases.size());
    for (std::size_t a = 0; a < setup.aliases.size() && a < MAX_SITE_ALIASES; ++a)
        std::snprintf(c.siteAlias[s][a], HOST_NAME_WIDTH, "%s", setup.aliases[a].c_str());
    c.categoryCount[s] = static_cast<int32_t>(setup.categories.size());
    for (std::size_t k = 0; k < setup.categories.size() && k < MAX_CATEGORIES; ++k) {
        SiteCategory& cat = c.category[s][k];
        std::snprintf(cat.name, CATEGORY_NAME_WIDTH, "%s", setup.categories[k].name.c_str());
        cat.sectionCount = static_cast<int32_t>(setup.categories[k].patterns.size());
        for (std::size_t p = 0; p < setup.categories[k].patterns.size() && p < MAX_SECTIONS; ++p)
            setPattern(cat.section[p], setup.categories[k].patterns[p]);
    }
}

// A whole configuration; configVersion 1 so that a fresh copy takes it.
inline ConfigArea makeConfig(std::initializer_list<SiteSetup> sites) {
    ConfigArea c;
    std::memset(&c, 0, sizeof c);
    c.publishPeriod = DEFAULT_PUBLISH_PERIOD;
    c.configVersion = 1;
    c.masterPid = MASTER_PID_NONE;
    int s = 0;
    // The list order gives each site its index, from 0, and s ends as the number of sites.
    for (const auto& setup : sites) setSite(c, s++, setup);
    c.siteCount = s;
    return c;
}

}  // namespace qvtest
