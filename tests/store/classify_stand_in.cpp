// Stands in for the classification library in the tests of creation and
// publication, which need only the private configuration copy: how a
// configuration is installed and refreshed, without any index.
#include "classify.h"

#include "store_create.h"

#include <cstring>

ConfigArea configInfo;

void installConfigInfo(const ConfigArea& config) { std::memcpy(&configInfo, &config, sizeof configInfo); }

int checkLatestConfigInfo() {
    if (!shmConfig || shmConfig->configVersion <= configInfo.configVersion) return 0;
    std::memcpy(&configInfo, shmConfig, sizeof configInfo);
    if (configInfo.siteCount < 0) configInfo.siteCount = 0;
    if (configInfo.siteCount > MAX_WEB_SITES) configInfo.siteCount = MAX_WEB_SITES;
    for (int& n : configInfo.categoryCount) n = n < 0 ? 0 : (n > MAX_CATEGORIES ? MAX_CATEGORIES : n);
    return 1;
}
