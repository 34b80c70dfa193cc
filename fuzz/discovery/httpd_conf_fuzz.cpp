// conf/httpd.conf and the Apache info file. The first byte chooses the
// reader's form: variant, SSL scan mode, IBM HTTP Server and the MPM; the
// rest is read both as the info file and as the configuration.
#include "discovery_readers.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::setUpHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const modules[] = {"NONE", "prefork", "worker", "perchild", "", "event", "worker.c", "<IfModule"};
    const uint8_t mode = data[0];
    const ApacheReaderVariant variant = (mode & 1) ? READER_APACHE1 : READER_SHIM;
    const int sslScan = (mode >> 1) & 1;
    const int isIBM = (mode >> 2) & 1;
    const char* module = modules[(mode >> 3) & 7];
    ++data;
    --size;

    resetDiscoveryForTests();
    char moduleName[MODULE_NAME_SIZE] = "NONE";
    if (FILE* info = fuzzsupport::openInput(data, size)) {
        readApacheModuleName(info, moduleName);
        std::fclose(info);
    }
    fuzzsupport::expectTerminated(moduleName, sizeof moduleName);
    if ((mode >> 6) & 1) module = moduleName;

    if (FILE* conf = fuzzsupport::openInput(data, size)) {
        ApacheScan scan;
        startApacheScan(scan, variant, isIBM, sslScan, module);
        scanApacheConfig(conf, scan);
        std::fclose(conf);
        fuzzsupport::expectTerminated(scan.bindText, sizeof scan.bindText);
        completeApacheTables(scan);
    }
    fuzzsupport::checkTables();
    fuzzsupport::resetLog();
    return 0;
}
