// qvstore: the operator's view of the measurement stores.
//
//   qvstore list [--json]
//   qvstore show [--json] [--watch SECONDS] [SERVER]
//   qvstore serve --listen ADDRESS:PORT [--interval SECONDS]
//   qvstore [--json] SHMID STRUCTURES
//
// list and show read without consuming anything (show attaches the store
// read-only, so it never clears an updated flag); serve consumes, as the
// agent does. Every count and text of a store or a registration file is
// taken as untrusted: counts are clamped to their limits, texts to their
// fields, and bytes that are not printable are escaped.
#include "qvstore_registry.h"
#include "qvstore_serve.h"
#include "qvstore_show.h"
#include "qvstore_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qvstore;

namespace {

const char USAGE[] =
    "usage: qvstore list [--json]\n"
    "       qvstore show [--json] [--watch SECONDS] [SERVER]\n"
    "       qvstore serve --listen ADDRESS:PORT [--interval SECONDS]\n"
    "       qvstore [--json] SHMID STRUCTURES\n";

// The last line is joined from adjacent string literals, so QV_AGENT_HOME_TEXT has to expand to a
// literal.
const char HELP[] =
    "\n"
    "list   the servers registered in the agent home (master process and\n"
    "       whether it is alive, server type, store, structures, listeners) and\n"
    "       the stores left behind by servers that are gone.\n"
    "show   a registered server's store: configuration, each structure's updated\n"
    "       flags and figures. SERVER is the server's process id, its name (its\n"
    "       listeners as list shows them) or one of its listeners; without it,\n"
    "       every registered server. Read-only: nothing is consumed. --watch\n"
    "       shows it again every SECONDS until interrupted.\n"
    "serve  serves every registered store as OpenMetrics text (or the Prometheus\n"
    "       text format, as the scraper asks) on http://ADDRESS:PORT/metrics;\n"
    "       port 0 takes any free port and prints it. It CONSUMES the stores'\n"
    "       figures, as the agent does, and keeps running sums: it is an\n"
    "       alternative to the agent, never to be run on a store that the agent\n"
    "       also reads, or each would see only part of the figures. The stores\n"
    "       are also consumed every --interval seconds (10) between scrapes.\n"
    "       SIGTERM or SIGINT stops it.\n"
    "SHMID STRUCTURES\n"
    "       a store by its segment id and number of structures (the \"Shmid=\" and\n"
    "       \"Structures=\" lines of a store info or registration file), read-only.\n"
    "\n"
    "The agent home is ORMELAN_AGENT_HOME, else " QV_AGENT_HOME_TEXT ".\n";

// Status 2 marks a wrong command line, as distinct from the 1 that show returns for a server or
// store it can't show.
int usage() {
    fputs(USAGE, stderr);
    return 2;
}

// Accepts only a text made wholly of digits: a sign, a space or an empty text fails, and *value is
// then left as it was.
bool parseCount(const char* text, int* value) {
    if (!text || !*text) return false;
    long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v small enough that the next multiplication can't
        // overflow. 2147483647 passes; 2147483648 fails at its last digit.
        if (v > 0x7fffffff) return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Errors and warnings go to stderr, so that stdout holds nothing but the table or the JSON. A
// warning neither stops the output nor changes the status.
int showSegment(bool json, int shmid, int structures) {
    Snapshot snap;
    std::string error, warning;
    if (!takeSnapshot(shmid, structures, &snap, &error, &warning)) {
        fprintf(stderr, "qvstore: %s\n", error.c_str());
        return 1;
    }
    if (!warning.empty()) {
        fprintf(stderr, "qvstore: %s\n", warning.c_str());
        fflush(stderr);
    }
    if (json)
        printJson(stdout, snap);
    else
        printTable(stdout, snap);
    return 0;
}

int list(bool json) {
    const std::string dir = registrationDir();
    std::string error;
    const std::vector<Registration> registrations = readRegistrations(dir, &error);
    // A read error is reported but not fatal: the registrations and segments that were found are
    // still listed, and the status stays 0.
    if (!error.empty()) fprintf(stderr, "qvstore: %s\n", error.c_str());
    const std::vector<StoreSegment> segments = storeSegments();
    if (json)
        printListJson(stdout, dir, registrations, segments);
    else
        printList(stdout, dir, registrations, segments);
    return 0;
}

// One round of show: 0 when every store named could be read.
int showOnce(bool json, const std::string& server) {
    const std::string dir = registrationDir();
    std::string error;
    const std::vector<Registration> all = readRegistrations(dir, &error);
    // These pointers lead into all, which must stay alive and unchanged until the loop below has
    // ended.
    std::vector<const Registration*> chosen;
    if (server.empty()) {
        for (const Registration& r : all) chosen.push_back(&r);
        if (chosen.empty()) {
            fprintf(stderr, "qvstore: no server is registered in %s%s%s\n", dir.c_str(), error.empty() ? "" : ": ",
                    error.c_str());
            return 1;
        }
    } else {
        chosen = selectServer(all, server);
        if (chosen.empty()) {
            fprintf(stderr, "qvstore: no server %s is registered in %s\n", server.c_str(), dir.c_str());
            return 1;
        }
        // An ambiguous name is refused instead of picking one of the servers; the process ids
        // printed here tell them apart.
        if (chosen.size() > 1) {
            fprintf(stderr, "qvstore: %s names %zu servers; name one by its process id:", server.c_str(), chosen.size());
            for (const Registration* r : chosen) fprintf(stderr, " %ld", r->pid);
            fprintf(stderr, "\n");
            return 1;
        }
    }
    // JSON for all servers is an array even when there is only one; a named server gives a bare
    // object.
    const bool array = json && server.empty();
    int status = 0;
    if (array) printf("[\n");
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Registration& r = *chosen[i];
        Snapshot snap;
        std::string failure;
        // The shmid test comes first, so a registration without a store never reaches takeSnapshot
        // and gets its own failure text below.
        const bool read = r.shmid >= 0 && takeSnapshot(r.shmid, r.structures, &snap, &failure, nullptr);
        if (r.shmid < 0) failure = "its registration names no store";
        // One unreadable store makes the status 1, but the remaining servers are still shown.
        if (!read) status = 1;
        if (json) {
            // The comma goes before each element except the first: three servers give commas at i
            // = 1 and i = 2.
            if (array && i) printf(",\n");
            if (read)
                printJson(stdout, snap, registrationJson(r));
            else
                printf("{\"server\": %s, \"error\": %s}\n", registrationJson(r).c_str(), jsonString(failure).c_str());
        } else {
            if (i) printf("\n");
            printf("%s\n", registrationLine(r).c_str());
            if (read)
                printTable(stdout, snap);
            else
                printf("  store %d: %s\n", r.shmid, failure.c_str());
        }
    }
    if (array) printf("]\n");
    // In the watch loop a sleep follows; without the flush, output to a pipe or file could sit in
    // the buffer meanwhile.
    fflush(stdout);
    return status;
}

int show(bool json, int watchSeconds, const std::string& server) {
    // Only a single round returns a status. With a positive watchSeconds the loop below has no
    // exit of its own and runs until a signal ends the process.
    if (watchSeconds <= 0) return showOnce(json, server);
    const bool terminal = isatty(STDOUT_FILENO);
    for (;;) {
        // Moves the cursor home and clears the screen. This is for terminals only, as the escape
        // bytes would otherwise end up in a file or pipe.
        if (terminal && !json) printf("\033[H\033[2J");
        // The heading is left out with JSON, since a parser could not read past it.
        if (!json) {
            char stamp[64];
            const time_t now = time(nullptr);
            strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&now));
            printf("Every %ds: %s\n", watchSeconds, stamp);
        }
        // The status is dropped on purpose of the loop: a server that can't be shown in this round
        // may be back in the next.
        showOnce(json, server);
        sleep(static_cast<unsigned>(watchSeconds));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        fputs(USAGE, stdout);
        fputs(HELP, stdout);
        return 0;
    }
    // Without arguments no command matches, and the numeric form at the end answers with usage().
    const std::string command = args.empty() ? "" : args[0];

    if (command == "list") {
        if (args.size() == 1) return list(false);
        if (args.size() == 2 && args[1] == "--json") return list(true);
        return usage();
    }
    if (command == "show") {
        bool json = false;
        int watch = 0;
        std::string server;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--json") {
                json = true;
            } else if (args[i] == "--watch" && i + 1 < args.size()) {
                // The ++i consumes the value along with the option. 0 is refused because show
                // takes it to mean a single round; 86400 seconds is one day. A trailing --watch
                // without a value falls through to usage().
                if (!parseCount(args[++i].c_str(), &watch) || watch < 1 || watch > 86400) return usage();
            } else if (args[i].rfind("--", 0) != 0 && server.empty()) {
                // Reached for a first name that doesn't begin with "--"; a second name ends in
                // usage().
                server = args[i];
            } else {
                return usage();
            }
        }
        return show(json, watch, server);
    }
    if (command == "serve") {
        ServeOptions options;
        options.configDir = registrationDir();
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--listen" && i + 1 < args.size()) {
                options.listen = args[++i];
            } else if (args[i] == "--interval" && i + 1 < args.size()) {
                if (!parseCount(args[++i].c_str(), &options.intervalSeconds) || options.intervalSeconds < 1 ||
                    options.intervalSeconds > 3600)
                    return usage();
            } else {
                return usage();
            }
        }
        // There is no default address here, so --listen has to be given.
        if (options.listen.empty()) return usage();
        return serve(options);
    }

    // The original form: a store by its segment id and structure count.
    std::size_t arg = 0;
    bool json = false;
    if (arg < args.size() && args[arg] == "--json") {
        json = true;
        ++arg;
    }
    int shmid = 0, structures = 0;
    // arg is 1 only when "--json" was present, so the unsigned subtraction can't wrap. The count
    // is tested first, which makes both indexes valid. For "--json 7 3" two arguments are left:
    // segment 7 with 3 structures.
    if (args.size() - arg != 2 || !parseCount(args[arg].c_str(), &shmid) ||
        !parseCount(args[arg + 1].c_str(), &structures))
        return usage();
    return showSegment(json, shmid, structures);
}
