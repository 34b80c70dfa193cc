/*
 * Collects the server's HTTP and SSL endpoints, its process limit and the adapter's environment
 * settings into shared globals. getApacheConfigInfo resets the endpoint tables first, then either
 * takes the listeners handed to it or reads the module name and walks conf/httpd.conf. During that
 * walk an ApacheScan carries what earlier lines said, and getSSLWebSites and ignoreSSLdirectives
 * read on from the same FILE, so the lines they consume never reach the main loop.
 * completeApacheTables must run after the last line, because Port, BindAddress and the global SSL
 * switch may stand anywhere in the file.
 */
#include "discovery_readers.h"

#include "adapter_log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using qv::printErrorMsg;
using qv::printErrorMsgf;

// Indexed directly by ApacheReaderVariant, so the rows must stay in the order of the enumerators'
// values. A field that a row leaves out takes the default from the type's declaration.
const ApacheReaderForm apacheReaderForms[3] = {
    // READER_SHIM
    {
        .readsNumSemaphores = true,
        .logsMissingRequestInterval = true,
        .recognisesSslEnable = true,
        .summaryMessages = true,
        .preforkMessage = "This is apache server version 1.3.x",
    },
    // READER_APACHE1
    {
        .sslScanWhenFactorUnset = true,
        .everyMaxClients = true,
        .preforkMessage = "This is apache server version 1.3.x(or apache2.0 with prefork module",
    },
    // READER_APACHE2
    {
        .readsConfigFile = false,
    },
};

namespace {

// Checked before a variant is used as an index into apacheReaderForms.
bool knownVariant(ApacheReaderVariant variant) {
    return variant == READER_SHIM || variant == READER_APACHE1 || variant == READER_APACHE2;
}

// "<IfDefine SSL>": the condition is the run of letters after the word; it
// must be followed by something on the line. A negated condition has no
// letters before its "!".
bool opensSslCondition(const char* afterWord) {
    const char* p = skipSpace(afterWord);
    std::size_t n = 0;
    while (isLetter(p[n])) ++n;
    if (p[n] == '\n' || p[n] == '\0') return false;
    return wordIs(p, n, "SSL");
}

void readListen(const char* afterWord, const char* arg, ApacheScan& scan) {
    char text[ADDRESS_TEXT_WIDTH];
    int port;
    const char* colon = std::strchr(afterWord, ':');
    if (colon) {
        copyCut(text, sizeof text, arg, static_cast<std::size_t>(colon - arg));
        port = digitsValue(colon + 1);
        // A bracketed IPv6 address holds colons of its own: its port follows "]:".
        if (arg[0] == '[') {
            // For "[::1]:8080" the first colon is followed by another colon, so the port read
            // above is 0; this step replaces it with 8080.
            const char* close = std::strchr(arg, ']');
            if (close && close[1] == ':') port = digitsValue(close + 2);
        }
    } else {
        port = digitsValue(arg);
        std::strcpy(text, "*");
    }
    appendHttpEntry(parseAddress(text), text, port);
    // From here on completeApacheTables ignores any Port and BindAddress lines.
    scan.listenSeen = 1;
}

// The limit word of a threaded MPM's section, or null when none is taken.
const char* sectionLimitWord(const char* moduleName) {
    if (equalsNoCase(moduleName, "prefork") || equalsNoCase(moduleName, "worker")) return "MaxClients";
    if (equalsNoCase(moduleName, "perchild")) return "NumServers";
    return nullptr;
}

// The opening line of the MPM's section: both texts compared with case, as
// plain substrings (the name worker matches worker.c and mpm_worker_module).
bool isModuleEntry(const char* line, const char* moduleName) {
    return std::strstr(line, "<IfModule") && std::strstr(line, moduleName);
}

// The text is passed as an argument, not as the format, so a percent sign in the configuration is
// printed as it stands.
void logLine(const char* line) {
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') --n;
    printErrorMsgf("%.*s", static_cast<int>(n), line);
}

// Looks for the process limit in one of three ways. With everyMaxClients each MaxClients line
// overwrites the last one, whatever section it is in. Without it, a prefork server does the same,
// while a threaded server takes a limit only after the opening line of its own module's section
// has been seen.
void applyLimitRules(const char* line, const char* word, std::size_t length, const char* arg, ApacheScan& scan) {
    const ApacheReaderForm& form = *scan.form;
    if (form.everyMaxClients) {
        if (wordIs(word, length, "Port") || wordIs(word, length, "Listen") || wordIs(word, length, "BindAddress"))
            return;
        if (wordIs(word, length, "MaxClients")) {
            maxNumProcess = digitsValue(arg);
            return;
        }
        if (isModuleEntry(line, scan.moduleName)) {
            printErrorMsg("Type of module installed  ..");
            logLine(line);
            scan.inModule = 1;
        }
        if (scan.inModule && equalsNoCase(scan.moduleName, "perchild") && wordIs(word, length, "NumServers")) {
            maxNumProcess = digitsValue(arg);
            // Clearing the flag makes the first NumServers after the opening line count; later
            // ones are ignored until another opening line sets it again.
            scan.inModule = 0;
        }
        return;
    }
    if (!scan.threaded) {
        if (wordIs(word, length, "MaxClients")) {
            maxNumProcess = digitsValue(arg);
        } else if (scan.isIBMHTTPserver == 1) {
            // apacheSslScanMode turns the SSL scan on for this server, so virtual host bodies go
            // to getSSLWebSites and only lines outside them arrive here. The last of the two words
            // in the file decides.
            if (wordIs(word, length, "SSLEnable")) scan.globalSSLEnable = 1;
            if (wordIs(word, length, "SSLDisable")) scan.globalSSLEnable = 0;
        }
        return;
    }
    if (isModuleEntry(line, scan.moduleName)) {
        logLine(line);
        printErrorMsg("Got the module entry here ..");
        scan.inModule = 1;
    }
    // The end of the section does not end the search: the first limit word
    // after the opening line is taken, wherever it stands.
    const char* limitWord = sectionLimitWord(scan.moduleName);
    // For a module that sectionLimitWord does not know, limitWord is null and maxNumProcess keeps
    // its earlier value.
    if (scan.inModule && limitWord && wordIs(word, length, limitWord)) {
        maxNumProcess = digitsValue(arg);
        scan.inModule = 0;
    }
}

// A virtual host's opening line: its first address as text and its port
// (-1 when it has none or "*").
void readVirtualHost(const char* afterWord, char* text, int* port) {
    const char* p = skipSpace(afterWord);
    const char* colon = std::strchr(p, ':');
    if (colon) {
        copyCut(text, ADDRESS_TEXT_WIDTH, p, static_cast<std::size_t>(colon - p));
        const char* q = skipSpace(colon + 1);
        *port = (*q == '*') ? -1 : digitsValue(q);
    } else {
        std::size_t n = 0;
        while (p[n] && !isSpace(p[n]) && p[n] != '>') ++n;
        copyCut(text, ADDRESS_TEXT_WIDTH, p, n);
        *port = -1;
    }
}

}  // namespace

// Later rules override earlier ones: the form's default, then SSL_FACTOR, where "start" turns the
// scan off and any other value turns it on, and last the IBM server, which turns it on whatever
// the variable says.
int apacheSslScanMode(const ApacheReaderForm& form, int isIBMHTTPserver) {
    int on = form.sslScanWhenFactorUnset ? 1 : 0;
    if (const char* factor = std::getenv("SSL_FACTOR")) on = equalsNoCase(factor, "start") ? 0 : 1;
    if (form.recognisesSslEnable && isIBMHTTPserver == 1) on = 1;
    return on;
}

// "NONE" is the name getApacheConfigInfo starts with, so a server whose module name could not be
// read is treated as prefork.
bool isPreforkModule(const char* moduleName) {
    return equalsNoCase(moduleName, "NONE") || equalsNoCase(moduleName, "prefork");
}

// Each line overwrites the name, so the last one counts; an empty file leaves the caller's value
// in place. The buffer must hold MODULE_NAME_SIZE bytes.
void readApacheModuleName(FILE* info, char* moduleName) {
    char line[CONFIG_LINE_SIZE];
    while (std::fgets(line, sizeof line, info)) {
        const char* p = skipSpace(line);
        copyCut(moduleName, MODULE_NAME_SIZE, p, wordLength(p));
        printErrorMsgf("The apache module is %s:%d", moduleName, static_cast<int>(std::strlen(moduleName)));
    }
}

void startApacheScan(ApacheScan& scan, ApacheReaderVariant variant, int isIBMHTTPserver, int sslScan,
                     const char* moduleName) {
    std::memset(&scan, 0, sizeof scan);
    // The fallback keeps the index below in range, so scan.form always points at a real row.
    if (!knownVariant(variant)) variant = READER_APACHE1;
    scan.variant = variant;
    scan.form = &apacheReaderForms[variant];
    // Forms that do not recognise SSLEnable see 0 here, which also keeps applyLimitRules from
    // touching globalSSLEnable.
    scan.isIBMHTTPserver = scan.form->recognisesSslEnable ? isIBMHTTPserver : 0;
    scan.sslScan = sslScan;
    copyCut(scan.moduleName, sizeof scan.moduleName, moduleName, SIZE_MAX);
    scan.threaded = !isPreforkModule(scan.moduleName);
    // Means that no Port line has been seen; completeApacheTables adds an entry only for a port
    // above 0.
    scan.port = -1;
}

// Sends each line to the first rule that claims it. Virtual hosts and IfDefine lines end the step
// early; every other line with a word on it also passes through applyLimitRules.
void scanApacheConfig(FILE* conf, ApacheScan& scan) {
    char line[CONFIG_LINE_SIZE];
    while (std::fgets(line, sizeof line, conf)) {
        std::size_t length;
        const char* word = firstWord(line, &length);
        if (!word) continue;
        if (scan.sslScan && wordIs(word, length, "<VirtualHost")) {
            // The callee starts with the opening line already in the buffer and reuses that
            // buffer, so its contents are stale on return and the loop must read afresh.
            getSSLWebSites(conf, line, scan.variant);
            continue;
        }
        if (!scan.sslScan && wordIs(word, length, "<IfDefine")) {
            // With the SSL scan off, the whole SSL section is skipped so that its Listen lines do
            // not enter the HTTP table. The body of any other IfDefine is read as ordinary lines.
            if (opensSslCondition(word + length)) ignoreSSLdirectives(conf);
            continue;
        }
        const char* arg = skipSpace(word + length);
        if (wordIs(word, length, "Port")) {
            scan.port = digitsValue(arg);
        } else if (wordIs(word, length, "Listen")) {
            readListen(word + length, arg, scan);
        } else if (wordIs(word, length, "BindAddress")) {
            copyCut(scan.bindText, sizeof scan.bindText, arg, wordLength(arg));
            scan.bindAddress = parseAddress(scan.bindText);
        }
        applyLimitRules(line, word, length, arg, scan);
    }
}

void completeApacheTables(const ApacheScan& scan) {
    // Port is only a fallback: with "Port 80" and no Listen line, one entry for "*" and 80 is
    // added.
    if (!scan.listenSeen && scan.port > 0) {
        appendHttpEntry(ANY_ADDRESS, "*", scan.port);
        if (scan.bindAddress != ANY_ADDRESS && scan.bindAddress != 0) {
            for (int i = 0; i < numHttpPort && i < MAX_ENDPOINTS; ++i) {
                ipAddress[i] = scan.bindAddress;
                copyCut(ipAddressName[i], ADDRESS_TEXT_WIDTH, scan.bindText, SIZE_MAX);
            }
        }
    }
    removeDuplicateEntries();
    removeHttpOverlappingSsl();
    const bool summary = scan.form->summaryMessages;
    if (summary)
        printErrorMsgf("numHttpPort = %d  sslNumHttpPort = %d isIBMHTTPserver = %d \t\t\tglobalSSLEnable = %d ",
                       numHttpPort, sslNumHttpPort, scan.isIBMHTTPserver, scan.globalSSLEnable);
    if (scan.form->recognisesSslEnable && scan.globalSSLEnable == 1) {
        moveGlobalSslEntries();
        printErrorMsg("This is IBM HTTP Server GlobalSSLEnabled ..");
    }
    if (summary)
        printErrorMsgf("After check numHttpPort = %d  sslNumHttpPort = %d \t\t isIBMHTTPserver = %d globalSSLEnable = %d ",
                       numHttpPort, sslNumHttpPort, scan.isIBMHTTPserver, scan.globalSSLEnable);
}

// Reads one virtual host from its opening line, which the caller has already put in line, to its
// closing line or the end of the file. The address and port from the opening line are kept until
// an SSL directive in the body records them. The buffer must hold at least CONFIG_LINE_SIZE - 1
// bytes.
void getSSLWebSites(FILE* conf, char* line, ApacheReaderVariant variant) {
    const bool sslEnable = knownVariant(variant) && apacheReaderForms[variant].recognisesSslEnable;
    int port = 0;
    char text[ADDRESS_TEXT_WIDTH] = "";
    do {
        std::size_t length;
        const char* word = firstWord(line, &length);
        // In a do-while loop continue goes to the condition, so a blank or comment line still
        // leads to the next read.
        if (!word) continue;
        const char* arg = skipSpace(word + length);
        if (wordIs(word, length, "<VirtualHost")) {
            readVirtualHost(word + length, text, &port);
        } else if (wordIs(word, length, "SSLEngine")) {
            if (wordIs(arg, wordLength(arg), "on")) addSSLIpAddress(port, text);
        } else if (sslEnable && wordIs(word, length, "SSLEnable")) {
            addSSLIpAddress(port, text);
        } else if (sslEnable && wordIs(word, length, "SSLDisable")) {
            addIpAddress(port, text, SSL_DISABLE_MARK);
        } else if (wordIs(word, length, "</VirtualHost") || wordIs(word, length, "</VirtualHost>")) {
            return;
        }
    } while (std::fgets(line, CONFIG_LINE_SIZE - 1, conf));
}

// Skips to the end of an IfDefine section whose opening line the caller has read, which is why
// depth starts at 1. One nested section raises depth to 2, so its own closing line (1) does not
// end the skip and the next one (2) does. A section that is never closed takes the rest of the
// file with it.
void ignoreSSLdirectives(FILE* conf) {
    char line[CONFIG_LINE_SIZE];
    long depth = 1;
    long closings = 0;
    while (std::fgets(line, CONFIG_LINE_SIZE - 1, conf)) {
        std::size_t length;
        const char* word = firstWord(line, &length);
        if (!word) continue;
        if (wordIs(word, length, "<IfDefine"))
            ++depth;
        else if (wordIs(word, length, "</IfDefine>") || wordIs(word, length, "</IfDefine"))
            ++closings;
        if (closings == depth) return;
    }
}

// An unknown variant returns before the reset, leaving tables and settings as they were. The
// environment settings are taken before any file is opened, so they hold even when the
// configuration cannot be read.
void getApacheConfigInfo(ApacheReaderVariant variant, int isIBMHTTPserver, const ListenerAddress* listeners,
                         int count) {
    if (!knownVariant(variant)) return;
    const ApacheReaderForm& form = apacheReaderForms[variant];
    resetEndpointTables();

    const int sslScan = apacheSslScanMode(form, isIBMHTTPserver);
    if (form.readsNumSemaphores) {
        if (const char* value = std::getenv("NUM_SEMAPHORES")) {
            numSemaphores = settingValue(value);
        } else {
            numSemaphores = -1;
            printErrorMsg(" cannot find NUM_SEMAPHORES env-varible");
        }
    } else {
        numSemaphores = 1;
    }
    // When the variable is unset, a form that logs this keeps the earlier interval and the others
    // fall back to 5. A value without leading digits becomes 0, which makes onLog2 publish after
    // every transaction.
    if (const char* value = std::getenv("REQUEST_INTERVAL"))
        requestInterval = settingValue(value);
    else if (form.logsMissingRequestInterval)
        printErrorMsg("cannot find REQUEST_INTERVAL env-var");
    else
        requestInterval = 5;

    // The server has already resolved its listeners, so no file is needed; maxNumProcess is left
    // alone on this path.
    if (!form.readsConfigFile) {
        webServerType = WS_THREADED_APACHE;
        getApachePorts(listeners, count);
        return;
    }

    char path[CONFIG_PATH_SIZE];
    char moduleName[MODULE_NAME_SIZE] = "NONE";
    FILE* info = rootPath(path, sizeof path, "logs/.ormelan_info") ? openConfigFile(path) : nullptr;
    if (info) {
        readApacheModuleName(info, moduleName);
        std::fclose(info);
    } else {
        printErrorMsgf("The file %s cannot be read ", path);
    }
    if (isPreforkModule(moduleName)) {
        printErrorMsg(form.preforkMessage);
    } else {
        webServerType = WS_THREADED_APACHE;
        printErrorMsg("This is apache server version 2.x");
    }

    FILE* conf = rootPath(path, sizeof path, "conf/httpd.conf") ? openConfigFile(path) : nullptr;
    if (!conf) {
        printErrorMsg("Could not open Apache config file!");
        // The endpoint tables stay empty here, as they were reset above.
        return;
    }
    ApacheScan scan;
    startApacheScan(scan, variant, isIBMHTTPserver, sslScan, moduleName);
    scanApacheConfig(conf, scan);
    std::fclose(conf);
    completeApacheTables(scan);
}

void getApachePorts(const ListenerAddress* listeners, int count) {
    if (!listeners) return;
    for (int i = 0; i < count; ++i) {
        const char* ip = listeners[i].address ? listeners[i].address : "";
        const uint32_t address = parseAddress(ip);
        char text[ADDRESS_TEXT_WIDTH];
        // "::" needs the text comparison because parseAddress reads only IPv4 addresses.
        if (address == 0 || std::strcmp(ip, "0.0.0.0") == 0 || std::strcmp(ip, "::") == 0)
            std::strcpy(text, "*");
        else
            copyCut(text, sizeof text, ip, SIZE_MAX);
        appendHttpEntry(address, text, listeners[i].port);
        if (i == 0) std::snprintf(hostPort, sizeof hostPort, "%s_%d", text, listeners[i].port);
    }
}
