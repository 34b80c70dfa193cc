// Which listening sockets are the monitored server's: those whose local
// address is one of the listeners of its configuration (the tables that
// discovery fills, server_info.h), found when the server listens on them,
// when an iPlanet 6 worker accepts on them, or, for a server that never
// listened in its image (its listening sockets inherited from the process
// that executed it, or handed to it), when it first forks or accepts.
#pragma once

#include <cstdint>

namespace qvshim {

// Does a socket address (network order) and port belong to an SSL / a plain
// HTTP listener of the configuration.
int checkForSslPort(uint32_t address, int port);
int checkForHttpPort(uint32_t address, int port);

// A successful listen on fd: the first one of the image reads the server's
// configuration; one on a configured listener records it and starts the
// shim (once per image). The caller holds mt4.
void listened(int fd);

// SOCK_SSL or SOCK_HTTP for a recorded listening socket, else SOCK_UNMONITORED.
int listenerKind(int listener);

// An iPlanet 6 worker's accept on a listening socket it has not recorded:
// recorded by the local address of the connection it gave. The kind. The
// caller holds mt.
int learnListener(int listener, int connection);

// The listening socket fd is being closed: a later socket with its number is
// not a listener.
void forgetListener(int fd);

// The first accept of an image that never listened: the listening sockets
// it inherited start the shim as a listen would. The caller holds no lock.
void startOnInheritedListener(int listener);
// The same, at the first fork of such an image (the process that forks the
// workers is the server's master). Once per image.
void scanInheritedListeners();

// An iPlanet 6 worker's first accept: its listener tables read afresh.
void rereadIplanetConfiguration();

}  // namespace qvshim
