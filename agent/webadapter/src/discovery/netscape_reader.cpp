/*
 * Finds the listeners of a Netscape or iPlanet server from files below rootDir, which must be set
 * first. getNetscapeConfigInfo empties the tables, opens config/magnus.conf and takes the presence
 * of config/server.xml as the sign of iPlanet 6. For that server the listeners come from the info
 * file; for a Netscape one the port, address and security gathered in a NetscapeConf become a
 * single entry. MaxProcs goes straight into maxNumProcess in both cases.
 */
#include "discovery_readers.h"

#include "adapter_log.h"

#include <cstdlib>
#include <cstring>

using qv::printErrorMsg;
using qv::printErrorMsgf;

void readMagnusConf(FILE* magnus, NetscapeConf& conf) {
    char line[CONFIG_LINE_SIZE];
    while (std::fgets(line, sizeof line, magnus)) {
        std::size_t length;
        const char* word = firstWord(line, &length);
        if (!word) continue;
        // Points into line, so a value that must outlast this round is copied or converted before
        // the next fgets.
        const char* arg = skipSpace(word + length);
        if (wordIs(word, length, "MaxProcs")) {
            maxNumProcess = digitsValue(arg);
            printErrorMsgf("Netscape maxNumProcess =  %d ", maxNumProcess);
        } else if (wordIs(word, length, "Security")) {
            if (wordIs(arg, wordLength(arg), "on")) {
                printErrorMsg("This is an SSL NETSCAPE server");
                conf.security = 1;
            }
        } else if (wordIs(word, length, "Port")) {
            conf.port = digitsValue(arg);
            printErrorMsgf("Netscape port is %d ", conf.port);
        } else if (wordIs(word, length, "Address")) {
            copyCut(conf.addressText, sizeof conf.addressText, arg, wordLength(arg));
            conf.address = parseAddress(conf.addressText);
            conf.addressSeen = 1;
        }
    }
}

void addNetscapeEntry(const NetscapeConf& conf) {
    // Without an Address line the entry stands for any address, stored as ANY_ADDRESS with the
    // text "*".
    const uint32_t address = conf.addressSeen ? conf.address : ANY_ADDRESS;
    const char* text = conf.addressSeen ? conf.addressText : "*";
    if (conf.security)
        appendSslEntry(address, text, conf.port);
    else
        appendHttpEntry(address, text, conf.port);
}

void readIplanetInfo(FILE* info) {
    char line[CONFIG_LINE_SIZE];
    while (std::fgets(line, sizeof line, info)) {
        if (line[0] == '\n') continue;
        const char* mode = skipSpace(line);
        if (*mode == '\0') continue;
        const char* hash = std::strchr(mode, '#');
        if (!hash) continue;
        // "on" marks an SSL listener; so do its beginnings "o" and nothing.
        const std::size_t modeLength = static_cast<std::size_t>(hash - mode);
        // The length test comes first, so a longer word that merely starts with "on" is not taken
        // for SSL; "off" has length 3 and goes to the HTTP table.
        const bool ssl = modeLength <= 2 && std::strncmp(mode, "on", modeLength) == 0;
        const char* colon = std::strchr(hash + 1, ':');
        if (!colon) continue;
        char text[ADDRESS_TEXT_WIDTH];
        copyCut(text, sizeof text, hash + 1, static_cast<std::size_t>(colon - hash - 1));
        const int port = digitsValue(colon + 1);
        if (ssl)
            appendSslEntry(parseAddress(text), text, port);
        else
            appendHttpEntry(parseAddress(text), text, port);
    }
}

void getIplanet6Listeners() {
    char path[CONFIG_PATH_SIZE];
    // rootPath fills path even when it fails, so the message below can still print it.
    FILE* info = rootPath(path, sizeof path, "logs/.ormelan_info") ? openConfigFile(path) : nullptr;
    if (!info) {
        printErrorMsgf("File %s not found to read Ip and port ", path);
        return;
    }
    readIplanetInfo(info);
    std::fclose(info);
}

void getNetscapeConfigInfo() {
    resetEndpointTables();
    if (const char* value = std::getenv("NUM_SEMAPHORES")) {
        numSemaphores = settingValue(value);
    } else {
        numSemaphores = -1;
        printErrorMsg(" cannot find NUM_SEMAPHORES env-varible");
    }

    char path[CONFIG_PATH_SIZE];
    FILE* magnus = rootPath(path, sizeof path, "config/magnus.conf") ? openConfigFile(path) : nullptr;
    if (!magnus) {
        printErrorMsgf("Config  file %s cannot be opened ", path);
        return;
    }
    FILE* serverXml = rootPath(path, sizeof path, "config/server.xml") ? openConfigFile(path) : nullptr;
    if (serverXml) {
        // Only the file's presence matters here, so it is closed unread.
        std::fclose(serverXml);
        webServerType = WS_IPLANET6;
        printErrorMsg("This is a Iplanet6.0 server");
    } else {
        printErrorMsg("This is a Iplanet4.0");
    }

    NetscapeConf conf;
    readMagnusConf(magnus, conf);
    std::fclose(magnus);

    // -1 means that no Port line was read. An iPlanet 6 server goes on without one, since its info
    // file carries the port of each listener.
    if (conf.port == -1 && webServerType == WS_NETSCAPE) {
        printErrorMsg("Could not find a port no for Netscape Server");
        return;
    }
    if (webServerType == WS_IPLANET6) {
        // Of magnus.conf an iPlanet 6 server takes only MaxProcs.
        getIplanet6Listeners();
        return;
    }
    if (webServerType == WS_NETSCAPE) addNetscapeEntry(conf);
}
