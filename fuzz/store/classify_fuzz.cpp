// Differential fuzz target: after a configuration is taken into the private
// copy (well-formed, or raw bytes as a hostile store may hold them), the
// indexed getMatchWebSite and matchCategory must answer exactly as the plain
// walk over names and patterns, for every host, URI and default port.
#include "classify.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qv;

namespace {

// The configuration copy every case classifies against (too big for a stack).
ConfigCopy copy;

// A small alphabet makes names, ports and pattern parts collide often.
std::string text(FuzzedDataProvider& in, std::size_t maxLength, const char* alphabet) {
    std::string raw = in.ConsumeRandomLengthString(maxLength);
    if (in.ConsumeBool()) {
        const std::size_t n = std::strlen(alphabet);
        for (char& c : raw) c = alphabet[static_cast<unsigned char>(c) % n];
    }
    return raw;
}

void copyText(char* field, int width, const std::string& value) {
    std::memset(field, 0, width);
    std::memcpy(field, value.data(), value.size() < static_cast<std::size_t>(width) ? value.size() : width);
}

ConfigArea store;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const char* hostAlphabet = "aAbB.:8043";
    const char* uriAlphabet = "/ab.?c1";

    if (in.ConsumeBool()) {
        // Raw bytes, as any local user could leave them in the store.
        std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(sizeof store);
        std::memset(&store, 0, sizeof store);
        if (!raw.empty()) std::memcpy(&store, raw.data(), raw.size());
        // Small counts, so that the raw names and patterns are reached.
        store.siteCount = in.ConsumeIntegralInRange<int32_t>(-2, 12);
    } else {
        std::memset(&store, 0, sizeof store);
        store.siteCount = in.ConsumeIntegralInRange<int32_t>(0, MAX_WEB_SITES);
        for (int s = 0; s < MAX_WEB_SITES; ++s) {
            copyText(store.siteName[s], HOST_NAME_WIDTH, text(in, 10, hostAlphabet));
            store.aliasCount[s] = in.ConsumeIntegralInRange<int32_t>(0, MAX_SITE_ALIASES + 1);
            for (int a = 0; a < MAX_SITE_ALIASES; ++a)
                copyText(store.siteAlias[s][a], HOST_NAME_WIDTH, text(in, 10, hostAlphabet));
            // Up to 15 x 6 sections: sites of more than 64 take another path.
            store.categoryCount[s] = in.ConsumeIntegralInRange<int32_t>(0, MAX_CATEGORIES);
            const int sections = in.ConsumeIntegralInRange<int32_t>(1, MAX_SECTIONS);
            for (int c = 0; c < store.categoryCount[s]; ++c) {
                SiteCategory& cat = store.category[s][c];
                cat.sectionCount = in.ConsumeIntegralInRange<int32_t>(0, sections);
                for (int k = 0; k < cat.sectionCount; ++k) {
                    CategorySection& sec = cat.section[k];
                    sec.partCount = in.ConsumeIntegralInRange<int32_t>(0, 4);
                    sec.leadingWildcard = in.ConsumeBool();
                    sec.trailingWildcard = in.ConsumeBool();
                    for (int j = 0; j < 4; ++j) {
                        std::string part = text(in, 20, uriAlphabet);
                        copyText(sec.part[j], PATTERN_PART_WIDTH, part);
                        sec.partLength[j] = static_cast<int32_t>(part.size());
                    }
                }
            }
        }
    }
    store.configVersion = 2;
    copy.area.configVersion = 1;
    refreshConfigCopy(copy, &store);

    while (in.remaining_bytes() > 0) {
        const std::string host = text(in, 16, hostAlphabet);
        const int hostLength = static_cast<int>(host.size());
        for (const char* port : {static_cast<const char*>(nullptr), ":80", ":443"}) {
            RequestInfo fast, plain;
            reinitializeRequestInfo(&fast);
            reinitializeRequestInfo(&plain);
            getMatchWebSiteDefaultPort(copy, host.data(), hostLength, &fast, port);
            getMatchWebSitePlain(copy, host.data(), hostLength, &plain, port);
            if (fast.site != plain.site) __builtin_trap();
        }
        const std::string uri = text(in, 300, uriAlphabet);
        RequestInfo fast, plain;
        reinitializeRequestInfo(&fast);
        reinitializeRequestInfo(&plain);
        fast.site = plain.site = in.ConsumeIntegralInRange<int32_t>(-1, MAX_WEB_SITES);
        // Exactly the URI's bytes, so a read past its end is caught.
        std::vector<char> exact(uri.begin(), uri.end());
        matchCategory(copy, exact.data(), static_cast<int>(exact.size()), &fast);
        matchCategoryPlain(copy, exact.data(), static_cast<int>(exact.size()), &plain);
        if (fast.categoryCount != plain.categoryCount ||
            std::memcmp(fast.categories, plain.categories, sizeof(int32_t) * fast.categoryCount) != 0)
            __builtin_trap();
    }
    return 0;
}
