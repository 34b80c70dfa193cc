#include "discovery.h"

#include "adapter_log.h"
#include "config_text.h"

#include <cstdlib>
#include <cstring>

using qv::printErrorMsg;
using qv::printErrorMsgf;

int maxNumProcess = 1;
int numSemaphores = -1;
int requestInterval = 5;
char* rootDir = nullptr;
char hostPort[1024];

namespace {

// Set on the first call of any entry point; discovery's results then stay
// for the life of the process and of the processes forked from it.
bool discoveryDone = false;

// rootDir = root with a "/" appended when it does not end in one.
bool setRootDir(const char* root) {
    const std::size_t n = std::strlen(root);
    char* dir = static_cast<char*>(std::malloc(n + 2));
    if (!dir) return false;
    std::memcpy(dir, root, n);
    std::size_t end = n;
    if (n == 0 || root[n - 1] != '/') dir[end++] = '/';
    dir[end] = '\0';
    std::free(rootDir);
    rootDir = dir;
    return true;
}

// The Apache modules: the root the module found, else WEB_SERVER_ROOT, else
// nothing is done (the module's start-up has reported a missing root).
void discoverForModule(ApacheReaderVariant variant, const char* webserverRoot, const ListenerAddress* listeners,
                       int count) {
    if (discoveryDone) return;
    discoveryDone = true;
    if (variant == READER_APACHE1) webServerType = WS_PREFORK;
    const char* root = (webserverRoot && *webserverRoot) ? webserverRoot : std::getenv("WEB_SERVER_ROOT");
    if (!root || !*root) return;
    if (!setRootDir(root)) return;
    resetEndpointTables();
    getApacheConfigInfo(variant, 0, listeners, count);
}

}  // namespace

void getWebServerInfo(int /*unused*/) {
    if (discoveryDone) return;
    discoveryDone = true;

    const char* server = std::getenv("WEB_SERVER");
    if (!server) {
        printErrorMsg("Error: Environment variable WEB_SERVER not defined");
        return;
    }
    printErrorMsgf("Web server is %s", server);
    int isIBMHTTPserver = 0;
    if (equalsNoCase(server, "ibm_apache")) {
        webServerType = WS_PREFORK;
        isIBMHTTPserver = 1;
        printErrorMsg("This is an IBM HTTP Server ");
    } else if (equalsNoCase(server, "apache")) {
        webServerType = WS_PREFORK;
        printErrorMsgf("Apache WebServerType = %d ", WS_PREFORK);
    } else if (equalsNoCase(server, "netscape")) {
        webServerType = WS_NETSCAPE;
    } else {
        webServerType = WS_PREFORK;
    }

    const char* root = std::getenv("WEB_SERVER_ROOT");
    if (!root || !*root) {
        printErrorMsg("Error: Environment variable WEB_SERVER_ROOT not defined");
        return;
    }
    if (!setRootDir(root)) return;
    resetEndpointTables();
    if (webServerType == WS_NETSCAPE)
        getNetscapeConfigInfo();
    else
        getApacheConfigInfo(READER_SHIM, isIBMHTTPserver);
}

void getWebServerInfoApache1(const char* webserverRoot) {
    discoverForModule(READER_APACHE1, webserverRoot, nullptr, 0);
}

void getWebServerInfoApache2(const char* webserverRoot, const ListenerAddress* listeners, int count) {
    discoverForModule(READER_APACHE2, webserverRoot, listeners, count);
}

void resetDiscoveryForTests() {
    discoveryDone = false;
    resetEndpointTables();
    maxNumProcess = 1;
    numSemaphores = -1;
    std::free(rootDir);
    rootDir = nullptr;
    hostPort[0] = '\0';
    webServerType = WS_PREFORK;
    requestInterval = 5;
}
