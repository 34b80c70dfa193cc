// qvstore serve: the exporter's HTTP server. It answers GET (and HEAD)
// /metrics only, consuming the registered stores on every scrape and every
// interval in between, and stops cleanly on SIGTERM or SIGINT.
#pragma once

#include <string>

namespace qvstore {

struct ServeOptions {
    std::string listen;          // ADDRESS:PORT ("[::1]:9850" for IPv6); port 0: any free port
    int intervalSeconds = 10;    // consumption between scrapes, so no store's figures pile up
    std::string configDir;       // the registration files
};

// Serves until SIGTERM or SIGINT. The exit status: 0 when stopped, 1 when it
// could not start (the reason on standard error). Once listening it prints
// "qvstore serve: serving http://ADDRESS:PORT/metrics" on standard output.
int serve(const ServeOptions& options);

}  // namespace qvstore
