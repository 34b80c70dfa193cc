/*
 * Turns the figures that servers publish into shared memory stores into metrics text for a
 * scraper. Exporter::consume reads the registrations, keeps one attached Store per pair of
 * registration file and segment id, and lets each Store add what it reads to its own running sums.
 * Exporter::render only walks those sums through a Writer, so it can be repeated between
 * consumptions without changing a figure. Two tables of member pointers decide which counter and
 * gauge families are written, and in what order. Both methods work on stores_ without a lock, so a
 * render must not overlap a consume.
 */
#include "qvstore_export.h"

#include "qvstore_registry.h"
#include "qvstore_text.h"
#include "reporter_core.h"
#include "store_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <type_traits>

namespace qvstore {

namespace {

const char PREFIX[] = "ormelan_webadapter_";

// Running sums of one CounterBlock's figures; a gauge is a level.
struct CounterSeries {
// Gives the struct one member per entry of the field list, so a field added there appears here as
// well. Gauges are signed because they are overwritten with a level, the others unsigned because
// they only grow; the offset is not used here.
#define QV_SERIES_FIELD(type, name, offset, kind) \
    std::conditional_t<FieldKind::kind == FieldKind::GAUGE, long long, unsigned long long> name = 0;
    QV_COUNTER_BLOCK_FIELDS(QV_SERIES_FIELD)
#undef QV_SERIES_FIELD
};

struct CategorySeries {
    unsigned long long requests = 0, errors = 0, abortedRequests = 0, bytesSent = 0;
    unsigned long long answered = 0;   // requests whose time is in responseTimeSum
    double responseTimeSum = 0.0;
    long long inFlight = 0;
};

// Adds a consumed figure; a negative one is no count.
void grow(unsigned long long& sum, long long figure) {
    // The test must come before the cast: a figure of -1 converted to unsigned would add
    // 18446744073709551615 to the sum.
    if (figure > 0) sum += static_cast<unsigned long long>(figure);
}

// The gauge is set by the caller, from a fresh publication only.
void add(CounterSeries& s, const CounterSums& d) {
    // Pairs each member of the series with the same field of the sums just read. The kind arrives
    // as a type, so the grow call is not even compiled for a gauge, whose signed member could not
    // bind to grow's unsigned reference.
    forEachCounterField(
        [](auto kind, const char*, auto& sum, const long long& figure) {
            if constexpr (decltype(kind)::value != FieldKind::GAUGE) grow(sum, figure);
        },
        s, d);
}

void add(CategorySeries& s, const CategorySums& d) {
    grow(s.requests, d.requests);
    grow(s.errors, d.errors);
    grow(s.abortedRequests, d.abortedRequests);
    grow(s.bytesSent, d.bytesSent);
    // The time and the number of answered requests go in together or not at
    // all, so their quotient stays the average response time.
    const long long answered = d.requests - d.errors;
    // With 10 requests, 3 errors and 1.4 seconds, 7 and 1.4 are added, an average of 0.2. The
    // isfinite test matters because a NaN or infinity, once added, would stay in the running sum
    // for good.
    if (answered >= 0 && d.requests >= 0 && d.errors >= 0 && std::isfinite(d.responseTimeSum) &&
        d.responseTimeSum >= 0.0) {
        s.answered += static_cast<unsigned long long>(answered);
        s.responseTimeSum += d.responseTimeSum;
    }
}

// A level below zero is shown as 0.
long long gauge(long long value) { return value > 0 ? value : 0; }

// ---- the families -------------------------------------------------------------

enum Kind { COUNTER, GAUGE };

// One row describes one metric family. Exactly one of sum and level is set, sum for a COUNTER and
// level for a GAUGE; render picks by kind and dereferences without a null test, so a new row must
// keep to this.
struct CounterField {
    const char* name;     // after the prefix (and "site_")
    const char* unit;     // OpenMetrics unit, or null
    const char* help;
    Kind kind;
    unsigned long long CounterSeries::*sum;
    long long CounterSeries::*level;
    bool received;        // bytesReceived: left out for a store that does not measure it
};

// Row order is output order. Each row serves twice, for the whole server and, with "site_" in the
// name, per site. Names are given without "_total", which Writer adds, and a row with a unit has a
// name ending in that unit, as OpenMetrics demands.
const CounterField COUNTER_FIELDS[] = {
    {"connections", nullptr, "Connections served (the Apache modules count one per request).", COUNTER,
     &CounterSeries::connections, nullptr, false},
    {"requests", nullptr, "Requests served.", COUNTER, &CounterSeries::requests, nullptr, false},
    {"sent_bytes", "bytes", "Response bytes sent.", COUNTER, &CounterSeries::bytesSent, nullptr, false},
    {"received_bytes", "bytes", "Request bytes received.", COUNTER, &CounterSeries::bytesReceived, nullptr, true},
    {"errors", nullptr, "Responses of status class 4xx or 5xx.", COUNTER, &CounterSeries::errors, nullptr, false},
    {"aborted_connections", nullptr, "Connections closed before any response was written.", COUNTER,
     &CounterSeries::abortedConnections, nullptr, false},
    {"responses_3xx", nullptr, "Responses of status class 3xx.", COUNTER, &CounterSeries::status3xx, nullptr, false},
    {"responses_4xx", nullptr, "Responses of status class 4xx.", COUNTER, &CounterSeries::status4xx, nullptr, false},
    {"responses_5xx", nullptr, "Responses of status class 5xx.", COUNTER, &CounterSeries::status5xx, nullptr, false},
    {"open_connections", nullptr, "Connections open, as the server processes last published.", GAUGE, nullptr,
     &CounterSeries::openConnections, false},
};

// Follows the same rule as CounterField: kind tells which of the two member pointers is set.
struct CategoryField {
    const char* name;
    const char* unit;
    const char* help;
    Kind kind;
    unsigned long long CategorySeries::*sum;
    long long CategorySeries::*level;
};

// The response time has no row here because a summary needs two members at once, the sum and the
// count; render writes it separately after these.
const CategoryField CATEGORY_FIELDS[] = {
    {"requests", nullptr, "Requests of the URL category.", COUNTER, &CategorySeries::requests, nullptr},
    {"errors", nullptr, "Requests of the URL category answered with status class 4xx or 5xx.", COUNTER,
     &CategorySeries::errors, nullptr},
    {"aborted_requests", nullptr, "Requests of the URL category whose connection closed before a response.", COUNTER,
     &CategorySeries::abortedRequests, nullptr},
    {"sent_bytes", "bytes", "Response bytes of the URL category.", COUNTER, &CategorySeries::bytesSent, nullptr},
    {"in_flight", nullptr, "Requests of the URL category in progress, as the server processes last published.", GAUGE,
     nullptr, &CategorySeries::inFlight},
};

// Collects the exposition in out_. It does not check order: the caller writes a family's metadata
// once, then all samples of that family, before it starts the next one, as both formats expect.
class Writer {
public:
    explicit Writer(ExpositionFormat format) : openMetrics_(format == ExpositionFormat::OPENMETRICS) {}

    // The metadata of a family. Counters are named without "_total" in
    // OpenMetrics and with it in the Prometheus text format.
    void family(const std::string& name, Kind kind, const char* unit, const char* help) {
        // A counter family "requests" is declared as "requests" in OpenMetrics and as
        // "requests_total" in the Prometheus text format, while its sample is called
        // "requests_total" in both.
        const std::string shownName = (kind == COUNTER && !openMetrics_) ? name + "_total" : name;
        const char* type = kind == COUNTER ? "counter" : "gauge";
        if (openMetrics_) {
            out_ += "# TYPE " + shownName + " " + type + "\n";
            // UNIT lines exist only in OpenMetrics, so the unit is dropped in the other format.
            if (unit) out_ += "# UNIT " + shownName + " " + unit + "\n";
            out_ += "# HELP " + shownName + " " + help + "\n";
        } else {
            out_ += "# HELP " + shownName + " " + help + "\n";
            out_ += "# TYPE " + shownName + " " + type + "\n";
        }
    }
    // The name needs no change between the formats, since both tie the "_sum" and "_count" samples
    // to a summary's bare name.
    void summaryFamily(const std::string& name, const char* unit, const char* help) {
        if (openMetrics_) {
            out_ += "# TYPE " + name + " summary\n";
            if (unit) out_ += "# UNIT " + name + " " + unit + "\n";
            out_ += "# HELP " + name + " " + help + "\n";
        } else {
            out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " summary\n";
        }
    }
    // The Prometheus text format has no info type, so there the family is declared as a gauge
    // under the full sample name, "_info" included, to match what info() writes.
    void infoFamily(const std::string& name, const char* help) {
        if (openMetrics_)
            out_ += "# TYPE " + name + " info\n# HELP " + name + " " + help + "\n";
        else
            out_ += "# HELP " + name + "_info " + help + "\n# TYPE " + name + "_info gauge\n";
    }

    // The "_created" sample goes out in OpenMetrics only; in the text format it would belong to no
    // declared family.
    void counter(const std::string& name, const std::string& labels, unsigned long long value, double created) {
        sample(name + "_total", labels, std::to_string(value));
        if (openMetrics_) sample(name + "_created", labels, number(created));
    }
    void gaugeSample(const std::string& name, const std::string& labels, long long value) {
        sample(name, labels, std::to_string(value));
    }
    // No quantiles are written; a reader gets the average by dividing the sum by the count.
    void summary(const std::string& name, const std::string& labels, double sum, unsigned long long count,
                 double created) {
        sample(name + "_sum", labels, number(sum));
        sample(name + "_count", labels, std::to_string(count));
        if (openMetrics_) sample(name + "_created", labels, number(created));
    }
    // The value is a constant 1, as the information is carried by the labels.
    void info(const std::string& name, const std::string& labels) { sample(name + "_info", labels, "1"); }

    std::string finish() {
        // OpenMetrics requires this closing line; without it a parser takes the exposition as cut
        // short.
        if (openMetrics_) out_ += "# EOF\n";
        // The text is moved out, so finish is the last call on a Writer.
        return std::move(out_);
    }

private:
    // Expects labels as ready pairs joined by commas, as label() builds them. No timestamp is
    // written, which leaves the time of the sample to the scraper.
    void sample(const std::string& name, const std::string& labels, const std::string& value) {
        out_ += name + "{" + labels + "} " + value + "\n";
    }
    static std::string number(double d) {
        char buf[64];
        // Seventeen significant digits are enough for any double to be read back as exactly the
        // same value.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }

    bool openMetrics_;
    std::string out_;
};

// Only the value passes through labelValue; the name is copied as it is and must already be a
// valid label name.
std::string label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + labelValue(value) + "\"";
}

}  // namespace

// One attached store with its sums. It is identified by registration and shmid together and owns
// the attachment at address. It must not be copied, because each copy's destructor would detach
// the same address.
struct Exporter::Store {
    std::string registration;   // its registration file
    int shmid = -1;
    int structures = 0;
    long pid = -1;
    std::string serverType;
    std::string name;
    std::string serverLabel;
    // -1 stands for not attached, which is also what the destructor tests.
    int64_t address = -1;
    double created = 0.0;
    bool receivedMeasured = true;
    // Set during Exporter::consume and swept at its end, so render does not meet a Store with this
    // flag.
    bool gone = false;
    CounterSeries totals;
    std::map<std::string, CounterSeries> sites;
    // Keyed by site name and category name, since different sites may use the same category name.
    std::map<std::pair<std::string, std::string>, CategorySeries> categories;

    ~Store() {
        if (address != -1) reporterDetach(address);
    }

    // One consumption. false when the store is gone (removed by its server, or
    // no longer a store).
    bool consume() {
        // Totals are added before the sites are read, so a failure further down leaves the sums
        // half grown. That is never rendered, because Exporter::consume drops a Store whose
        // consume returned false.
        CounterSums t;
        int published = 0;
        if (!readTotals(shmid, address, structures, &t, &published)) return false;
        // A negative figure marks received bytes as not measured. The flag is never set back while
        // the Store lives, and it covers the totals and the sites alike.
        if (t.bytesReceived < 0) receivedMeasured = false;
        add(totals, t);
        // With nothing published since the last read, the gauges keep their former level instead
        // of dropping to what an empty read holds.
        const bool fresh = published > 0;
        if (fresh) totals.openConnections = gauge(t.openConnections);

        // The names as the store's configuration has them now; figures read
        // below are counted under them.
        const ConfigArea* config = reinterpret_cast<const ConfigArea*>(static_cast<uintptr_t>(address));
        // The count lies in memory that other processes write, and it bounds the indexes into the
        // arrays below, so it is forced into range: -5 becomes 0. The acquire load keeps the name
        // reads from moving ahead of it.
        const int siteCount = std::clamp<int32_t>(__atomic_load_n(&config->siteCount, __ATOMIC_ACQUIRE), 0,
                                                  MAX_WEB_SITES);
        // Figures are gathered by name before they reach the series. When two slots carry one
        // name, the gauge is then set once from their combined figures; setting it slot by slot
        // would keep only the last slot's level.
        std::map<std::string, CounterSums> siteRead;
        std::map<std::pair<std::string, std::string>, CategorySums> categoryRead;
        for (int s = 0; s < siteCount; ++s) {
            const std::string site = fieldText(config->siteName[s], HOST_NAME_WIDTH);
            CounterSums d;
            if (!readSite(shmid, address, structures, s, &d)) return false;
            if (d.bytesReceived < 0) receivedMeasured = false;
            siteRead[site] += d;

            const int categoryCount = std::clamp<int32_t>(
                __atomic_load_n(&config->categoryCount[s], __ATOMIC_ACQUIRE), 0, MAX_CATEGORIES);
            // Sized for the largest count the clamp above lets through, so readCategories is not
            // asked for more than fits.
            CategorySums c[MAX_CATEGORIES];
            if (!readCategories(shmid, address, structures, s, categoryCount, c)) return false;
            for (int k = 0; k < categoryCount; ++k) {
                const std::string category = fieldText(config->category[s][k].name, CATEGORY_NAME_WIDTH);
                categoryRead[{site, category}] += c[k];
            }
        }

        // Series of names no longer configured go; the others grow.
        std::erase_if(sites, [&](const auto& e) { return !siteRead.count(e.first); });
        std::erase_if(categories, [&](const auto& e) { return !categoryRead.count(e.first); });
        for (const auto& [site, d] : siteRead) {
            // Creates a zeroed series for a new name, so a configured site is shown with 0 before
            // its first request.
            CounterSeries& s = sites[site];
            add(s, d);
            if (fresh) s.openConnections = gauge(d.openConnections);
        }
        for (const auto& [key, d] : categoryRead) {
            CategorySeries& c = categories[key];
            add(c, d);
            if (fresh) c.inFlight = gauge(d.inFlight);
        }
        return true;
    }
};

ExpositionFormat formatForAccept(const char* accept) {
    // A plain substring search: the weights in the header are not compared, so a header listing
    // both formats gets OpenMetrics. A null header means the text format.
    if (accept && std::strstr(accept, "application/openmetrics-text")) return ExpositionFormat::OPENMETRICS;
    return ExpositionFormat::PROMETHEUS_TEXT;
}

const char* contentType(ExpositionFormat format) {
    return format == ExpositionFormat::OPENMETRICS ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                   : "text/plain; version=0.0.4; charset=utf-8";
}

double wallClock() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Cut to whole milliseconds by the integer division: 123456789 ns becomes 123, then 0.123 s.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / 1000.0;
}

Exporter::Exporter(std::string configDir, double (*clock)()) : configDir_(std::move(configDir)), clock_(clock) {}

// Defined here because Store is complete only in this file, and destroying the unique_ptrs needs
// the complete type.
Exporter::~Exporter() = default;

void Exporter::consume() {
    // The pointers in wanted point into this vector, so it must stay unchanged until the end of
    // the method.
    const std::vector<Registration> registrations = readRegistrations(configDir_);

    // A store is the one its registration file names; a rewritten file that
    // names another store replaces it.
    // A store is consumed once, however many registration files name it (a
    // living server's first).
    std::vector<const Registration*> wanted;
    // Two passes put living servers first. If a dead server's file and a living one's both name
    // segment 7, the living one is taken in the first pass and the other is then found taken.
    for (const bool living : {true, false})
        for (const Registration& r : registrations) {
            if (r.alive != living || r.shmid < 0) continue;
            const bool taken = std::any_of(wanted.begin(), wanted.end(),
                                           [&](const Registration* w) { return w->shmid == r.shmid; });
            // A segment already marked for removal is not wanted. Its Store is erased below and
            // detached, and the kernel can free the segment only after the last detach.
            if (!taken && inspectSegment(r.shmid).state == StoreState::LIVE) wanted.push_back(&r);
        }
    auto find = [&](const std::string& path, int shmid) -> const Registration* {
        for (const Registration* r : wanted)
            if (r->path == path && r->shmid == shmid) return r;
        return nullptr;
    };
    // Path and id must both match, so a segment that is now represented by another registration
    // file starts over with a new Store. This runs before attaching, so old attachments are
    // released first.
    std::erase_if(stores_, [&](const std::unique_ptr<Store>& s) { return !find(s->registration, s->shmid); });
    for (const Registration* r : wanted) {
        const bool known = std::any_of(stores_.begin(), stores_.end(), [&](const std::unique_ptr<Store>& s) {
            return s->registration == r->path && s->shmid == r->shmid;
        });
        if (known) continue;
        auto s = std::make_unique<Store>();
        s->registration = r->path;
        s->shmid = r->shmid;
        s->address = reporterCheckShmid(r->shmid);
        // The unfinished Store is discarded and not remembered, so the next consumption tries to
        // attach again.
        if (s->address == -1) continue;
        s->created = clock_();
        stores_.push_back(std::move(s));
    }
    for (auto& s : stores_) {
        // Never null here: Stores without a match were erased above, and the new ones were made
        // from wanted.
        const Registration* r = find(s->registration, s->shmid);
        // Copied on each consumption, because the file can be rewritten while it still names the
        // same segment.
        s->structures = r->structures;
        s->pid = r->masterPid();
        s->serverType = r->serverType;
        s->name = r->name();
        s->gone = !s->consume();
    }
    // Erased only after the loop, since removing elements inside it would invalidate the
    // iteration. It also comes before the labels, so a store that is gone no longer forces a pid
    // onto another's name.
    std::erase_if(stores_, [](const std::unique_ptr<Store>& s) { return s->gone; });

    // Labels: the name, unless another store has it too.
    std::map<std::string, int> named;
    for (const auto& s : stores_) ++named[s->name];
    // Two stores named "*:80" with pids 120 and 340 become "*:80 pid 120" and "*:80 pid 340". The
    // counting has to be complete before the first label is made.
    for (auto& s : stores_)
        s->serverLabel = named[s->name] > 1 ? s->name + " pid " + std::to_string(s->pid) : s->name;
    // Sorting by label keeps the output order independent of the order in which stores were
    // attached.
    std::sort(stores_.begin(), stores_.end(), [](const std::unique_ptr<Store>& a, const std::unique_ptr<Store>& b) {
        return a->serverLabel < b->serverLabel;
    });
}

std::string Exporter::render(ExpositionFormat format) const {
    Writer w(format);
    const std::string prefix = PREFIX;

    if (!stores_.empty()) w.infoFamily(prefix + "store", "The measurement store a server publishes into.");
    for (const auto& s : stores_)
        w.info(prefix + "store", label("server", s->serverLabel) + "," + label("server_type", s->serverType) + "," +
                                     label("pid", std::to_string(s->pid)) + "," +
                                     label("shmid", std::to_string(s->shmid)));

    // The empty level writes the server totals, "site_" the same fields per site.
    for (const char* level : {"", "site_"}) {
        const bool ofSites = *level != '\0';
        for (const CounterField& f : COUNTER_FIELDS) {
            const std::string name = prefix + level + f.name;
            // Metadata is held back until the first sample, so a family without samples leaves no
            // trace. The loop over stores sits inside the loop over fields because the samples of
            // one family must stand together.
            bool any = false;
            for (const auto& s : stores_) {
                // Left out instead of written as 0, which would read as a measured value.
                if (f.received && !s->receivedMeasured) continue;
                const std::string server = label("server", s->serverLabel);
                auto emit = [&](const std::string& labels, const CounterSeries& series) {
                    if (!any) w.family(name, f.kind, f.unit, f.help);
                    any = true;
                    // Kind decides which member pointer may be followed; the other one is null.
                    if (f.kind == COUNTER)
                        w.counter(name, labels, series.*f.sum, s->created);
                    else
                        w.gaugeSample(name, labels, series.*f.level);
                };
                if (!ofSites)
                    emit(server, s->totals);
                else
                    for (const auto& [site, series] : s->sites) emit(server + "," + label("site", site), series);
            }
        }
    }

    for (const CategoryField& f : CATEGORY_FIELDS) {
        const std::string name = prefix + "category_" + f.name;
        bool any = false;
        for (const auto& s : stores_)
            for (const auto& [key, series] : s->categories) {
                if (!any) w.family(name, f.kind, f.unit, f.help);
                any = true;
                const std::string labels =
                    label("server", s->serverLabel) + "," + label("site", key.first) + "," + label("category", key.second);
                if (f.kind == COUNTER)
                    w.counter(name, labels, series.*f.sum, s->created);
                else
                    w.gaugeSample(name, labels, series.*f.level);
            }
    }
    const std::string time = prefix + "category_response_seconds";
    bool any = false;
    for (const auto& s : stores_)
        for (const auto& [key, series] : s->categories) {
            if (!any)
                w.summaryFamily(time, "seconds",
                                "Response time of the URL category's requests answered below status class 4xx.");
            any = true;
            // The count is answered, not requests, because only answered requests have their time
            // in the sum.
            w.summary(time,
                      label("server", s->serverLabel) + "," + label("site", key.first) + "," +
                          label("category", key.second),
                      series.responseTimeSum, series.answered, s->created);
        }
    return w.finish();
}

}  // namespace qvstore
