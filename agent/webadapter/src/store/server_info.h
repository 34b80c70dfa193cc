// What the front end knows of its web server: the listener tables and the
// server kind, filled by discovery at start-up and read by the store's
// registration file ("Listen=" line) and by the socket shim.
#pragma once

#include <cstdint>

constexpr int MAX_ENDPOINTS = 10;
constexpr int ADDRESS_TEXT_WIDTH = 50;   // 49 characters and the terminator
constexpr uint32_t ANY_ADDRESS = 0xFFFFFFFFu;  // "*", "_default_", host names
constexpr int ANY_PORT = -1;
constexpr int SSL_DISABLE_MARK = 3;      // ibmPortFlag of an SSLDisable entry

// Server kind (webServerType).
enum {
    WS_PREFORK = 0,
    WS_NETSCAPE = 1,
    WS_IPLANET6 = 2,
    WS_THREADED_APACHE = 3,
};

// Plain HTTP listeners.
extern int numHttpPort;
extern uint32_t ipAddress[MAX_ENDPOINTS];              // network byte order, as inet_addr gives it
extern char ipAddressName[MAX_ENDPOINTS][ADDRESS_TEXT_WIDTH];
extern int httpPort[MAX_ENDPOINTS];
extern int ibmPortFlag[MAX_ENDPOINTS];                 // SSL_DISABLE_MARK or -1

// SSL listeners.
extern int sslNumHttpPort;
extern uint32_t sslIpAddress[MAX_ENDPOINTS];
extern char sslIpAddressName[MAX_ENDPOINTS][ADDRESS_TEXT_WIDTH];
extern int sslHttpPort[MAX_ENDPOINTS];

// Empties both tables: counts 0, entries zeroed, every mark -1.
void resetEndpointTables();

extern int webServerType;
