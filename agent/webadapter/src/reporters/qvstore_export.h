// qvstore serve's figures: every store registered in the agent home,
// consumed as the agent consumes it (the reporters' reads, under each
// structure's semaphore, so a publication is taken exactly once), with
// running sums kept here, and written out in the OpenMetrics text format or
// the Prometheus text format.
//
// What a scraper sees:
//  - counters only grow: a store's figures are added as they are consumed;
//    a negative figure, which no count can be (a store written over, or a
//    counter that wrapped in the store), is not added.
//  - a store that goes (its server removed it, or its registration file is
//    gone or names another store) takes its series with it; a new store
//    starts new series from zero, with a new created time.
//  - the gauges (open connections, requests in flight) are the publishing
//    processes' latest values: what the last consumption that found new
//    figures in the store's totals read, kept until the next one does.
//  - sites and categories are labelled by their names in the store's
//    configuration; two sites (or two categories of a site) of one name are
//    one series; a site or category the configuration no longer names has
//    no series.
//  - a server is labelled by its name (its listeners); when several stores
//    carry one name, by the name and the process id.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvstore {

enum class ExpositionFormat {
    OPENMETRICS,       // application/openmetrics-text; version=1.0.0
    PROMETHEUS_TEXT,   // text/plain; version=0.0.4
};

// OpenMetrics when the Accept header asks for it, else the Prometheus text format.
ExpositionFormat formatForAccept(const char* accept);
const char* contentType(ExpositionFormat format);

double wallClock();

class Exporter {
public:
    // configDir: the folder of the registration files. clock: seconds since
    // the epoch, the created time of new series.
    explicit Exporter(std::string configDir, double (*clock)() = wallClock);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // Reads the registrations anew, lets go of the stores no longer
    // registered, attaches the new ones and consumes every store. The
    // caller serialises calls.
    void consume();
    // The exposition of the sums as they stand.
    std::string render(ExpositionFormat format) const;
    // Stores being served.
    int storeCount() const { return static_cast<int>(stores_.size()); }

    struct Store;

private:
    std::string configDir_;
    double (*clock_)();
    std::vector<std::unique_ptr<Store>> stores_;
};

}  // namespace qvstore
