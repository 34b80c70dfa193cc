/*
 * Holds the process-wide listener tables and server kind, and returns the tables to their starting
 * state on request; the server kind survives a reset.
 */
#include "server_info.h"

#include <cstring>

int numHttpPort;
uint32_t ipAddress[MAX_ENDPOINTS];
char ipAddressName[MAX_ENDPOINTS][ADDRESS_TEXT_WIDTH];
int httpPort[MAX_ENDPOINTS];
// One -1 per entry: if MAX_ENDPOINTS grew, the entries without an initializer would start at 0.
int ibmPortFlag[MAX_ENDPOINTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int sslNumHttpPort;
uint32_t sslIpAddress[MAX_ENDPOINTS];
char sslIpAddressName[MAX_ENDPOINTS][ADDRESS_TEXT_WIDTH];
int sslHttpPort[MAX_ENDPOINTS];

int webServerType = WS_PREFORK;

void resetEndpointTables() {
    numHttpPort = 0;
    sslNumHttpPort = 0;
    std::memset(ipAddress, 0, sizeof ipAddress);
    std::memset(ipAddressName, 0, sizeof ipAddressName);
    std::memset(httpPort, 0, sizeof httpPort);
    std::memset(sslIpAddress, 0, sizeof sslIpAddress);
    std::memset(sslIpAddressName, 0, sizeof sslIpAddressName);
    std::memset(sslHttpPort, 0, sizeof sslHttpPort);
    for (int& mark : ibmPortFlag) mark = -1;
}
