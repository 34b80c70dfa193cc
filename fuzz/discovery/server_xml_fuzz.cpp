// config/server.xml as the NSAPI plug-in reads its listener elements.
#include "discovery_readers.h"
#include "fuzz_support.h"

#include <cstdint>

// Feeds arbitrary bytes to the listener reader, then checks the tables it may have filled.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::setUpHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetDiscoveryForTests();
    // Empty input opens no stream; the checks still run.
    if (FILE* xml = fuzzsupport::openInput(data, size)) {
        readServerXmlListeners(xml);
        std::fclose(xml);
    }
    fuzzsupport::checkTables();
    fuzzsupport::resetLog();
    return 0;
}
