/*
 * Fills the endpoint tables from the listener elements of a server.xml file. getWebServerInfoNsapi
 * empties the tables and opens the file; readServerXmlListeners then goes through it line by line,
 * splits each line holding "<LS" into tokens and adds an SSL or HTTP entry for it. Because the
 * tables are emptied first, they stay empty when the home is null or the file can't be opened.
 */
#include "discovery_readers.h"

#include "adapter_log.h"

#include <cstring>

using qv::printErrorMsg;
using qv::printErrorMsgf;

namespace {

constexpr int XML_LINE_SIZE = 512;  // 511 characters and the terminator
const char XML_SEPARATORS[] = " \t\r\n=\"";

}  // namespace

// One listener element per line, read from its first line only; the values
// of port, ip, servername and security are the tokens after their names.
void readServerXmlListeners(FILE* serverXml) {
    char line[XML_LINE_SIZE];
    while (std::fgets(line, sizeof line, serverXml)) {
        if (!std::strstr(line, "<LS")) continue;
        // Once set, these point into line, so they are valid only until the next fgets.
        const char* ip = "";
        const char* serverName = "";
        const char* security = "";
        int port = 0;
        // A name token sets one of these two, and the token after it is then taken as the value,
        // whatever it says. The text port="443" security="on" splits into port, 443, security, on,
        // which gives port 443 and an SSL entry.
        const char** pending = nullptr;
        bool portPending = false;
        char* save = nullptr;
        for (char* token = strtok_r(line, XML_SEPARATORS, &save); token;
             token = strtok_r(nullptr, XML_SEPARATORS, &save)) {
            if (portPending) {
                port = digitsValue(token);
                portPending = false;
            } else if (pending) {
                *pending = token;
                pending = nullptr;
            } else if (equalsNoCase(token, "port")) {
                portPending = true;
            } else if (equalsNoCase(token, "ip")) {
                pending = &ip;
            } else if (equalsNoCase(token, "servername")) {
                pending = &serverName;
            } else if (equalsNoCase(token, "security")) {
                pending = &security;
            }
        }
        const bool ssl = equalsNoCase(security, "true") || equalsNoCase(security, "yes") || equalsNoCase(security, "on");
        // Without an ip the servername is used, and without either the listener counts as any
        // address.
        if (*ip == '\0') ip = *serverName ? serverName : "any";
        uint32_t address = ANY_ADDRESS;
        char text[ADDRESS_TEXT_WIDTH] = "*";
        if (std::strcmp(ip, "0.0.0.0") != 0 && std::strcmp(ip, "any") != 0) {
            copyCut(text, sizeof text, ip, SIZE_MAX);
            address = parseAddress(text);
        }
        if (ssl)
            appendSslEntry(address, text, port);
        else
            appendHttpEntry(address, text, port);
    }
}

void getWebServerInfoNsapi(const char* webserverHome) {
    resetEndpointTables();
    if (!webserverHome) return;
    char path[CONFIG_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/%s", webserverHome, "config/server.xml");
    FILE* serverXml = openConfigFile(path);
    if (!serverXml) {
        printErrorMsgf("%s is not found. Exiting !!!", path);
        return;
    }
    readServerXmlListeners(serverXml);
    std::fclose(serverXml);
}
