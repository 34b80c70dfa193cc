// config/magnus.conf of a Netscape Enterprise or iPlanet 4 server.
#include "discovery_readers.h"
#include "fuzz_support.h"

#include <cstdint>

// Runs arbitrary bytes through the magnus.conf reader and on into the tables, with the server type
// set again after each reset.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::setUpHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetDiscoveryForTests();
    webServerType = WS_NETSCAPE;
    if (FILE* magnus = fuzzsupport::openInput(data, size)) {
        NetscapeConf conf;
        readMagnusConf(magnus, conf);
        std::fclose(magnus);
        fuzzsupport::expectTerminated(conf.addressText, sizeof conf.addressText);
        // A port of -1 adds no entry, so the table checks then follow the reader alone.
        if (conf.port != -1) addNetscapeEntry(conf);
    }
    fuzzsupport::checkTables();
    fuzzsupport::resetLog();
    return 0;
}
