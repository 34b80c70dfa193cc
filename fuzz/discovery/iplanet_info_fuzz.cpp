// The iPlanet 6 info file: lines mode#address:port.
#include "discovery_readers.h"
#include "fuzz_support.h"

#include <cstdint>

// Feeds arbitrary bytes to the info file reader, starting each input from reset discovery state
// and ending it with the table checks and a removed log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::setUpHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetDiscoveryForTests();
    if (FILE* info = fuzzsupport::openInput(data, size)) {
        readIplanetInfo(info);
        std::fclose(info);
    }
    fuzzsupport::checkTables();
    fuzzsupport::resetLog();
    return 0;
}
