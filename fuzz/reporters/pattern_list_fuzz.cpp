// Any pattern-list text yields at most MAX_SECTIONS sections, each of 1 to
// MAX_SECTION_PARTS terminated parts whose lengths match, and each section
// stands for a stretch of the text free of separators.
#include "reporter_core.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isSeparator(unsigned char c) { return c == '|' || c == ' ' || c < 0x20 || c == 0x7f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SiteCategory category;
    std::memset(&category, 0xa5, sizeof category);
    storePatternList(text.c_str(), &category);   // the text ends at its first NUL, as a Java string's bytes would not
    const std::string seen(text.c_str());

    check(category.sectionCount >= 0 && category.sectionCount <= MAX_SECTIONS);
    for (int k = 0; k < category.sectionCount; ++k) {
        const CategorySection& s = category.section[k];
        check(s.partCount >= 1 && s.partCount <= MAX_SECTION_PARTS);
        check(s.leadingWildcard == 0 || s.leadingWildcard == 1);
        check(s.trailingWildcard == 0 || s.trailingWildcard == 1);
        std::string pattern = s.leadingWildcard ? "*" : "";
        for (int j = 0; j < s.partCount; ++j) {
            check(s.partLength[j] >= 0 && s.partLength[j] < PATTERN_PART_WIDTH);
            check(memchr(s.part[j], '\0', PATTERN_PART_WIDTH) == s.part[j] + s.partLength[j]);
            for (int b = 0; b < s.partLength[j]; ++b) check(s.part[j][b] != '*' && !isSeparator(s.part[j][b]));
            if (j) pattern += '*';
            pattern.append(s.part[j], s.partLength[j]);
        }
        if (s.trailingWildcard && pattern != "*") pattern += '*';
        check(seen.find(pattern) != std::string::npos);
    }
    // Only the section count and the sections stored were written.
    for (int k = category.sectionCount; k < MAX_SECTIONS; ++k) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&category.section[k]);
        for (std::size_t b = 0; b < sizeof(CategorySection); ++b) check(bytes[b] == 0xa5);
    }
    const auto* name = reinterpret_cast<const unsigned char*>(category.name);
    for (int b = 0; b < CATEGORY_NAME_WIDTH; ++b) check(name[b] == 0xa5);
    return 0;
}
