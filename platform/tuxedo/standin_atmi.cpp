// Client calls of the stand-in: joining, the ".TMIB" service answering GET
// requests from the application file, and the error texts.
//
// The application is a JSON file named by TUX_STANDIN_APP:
//   "classes": class name -> records in reply order; a record maps a field
//              number (decimal text) to a string or an integer, which makes
//              the field a string or a long field.
//   "users":   user -> password; when present, tpinit admits only these.
//   "fail":    "tpinit" or a class name -> the error number that tpinit or a
//              GET of that class fails with; "tpalloc:TPINIT" and
//              "tpalloc:FML32:N" (the N-th FML32 allocation, from 1) make
//              those allocations fail.
// TUX_STANDIN_TRACE names a file that gets one line per tpcall (service,
// class, flags field or "-"); TUX_STANDIN_INIT_TRACE one line per tpinit
// with what the record carries, the password excepted.
#include "standin.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef TUX_STANDIN_FLAVOUR
// Ends up in each tpinit trace line; a build that defines another value can be told apart there.
#define TUX_STANDIN_FLAVOUR "native"
#endif

namespace standin {

namespace {

// An identifier carries its type above bit 25: this one is 5 * 33554432 + 6002 = 167778162, while
// the long field 6008 becomes 33560440.
const FLDID32 MIB_CLASS = fieldId(FLD_STRING, 6002);
const FLDID32 MIB_FLAGS = fieldId(FLD_LONG, 6008);
const FLDID32 MIB_OCCURS = fieldId(FLD_LONG, 6011);
const FLDID32 MIB_OPERATION = fieldId(FLD_STRING, 6012);
// 33554431, the largest number that fits below the type bits; a larger one would change the type
// of the field.
const unsigned MAX_FIELD_NUMBER = (1u << FIELD_TYPE_SHIFT) - 1;

// The type bits of id decide which member counts: text for a string field, number for a long
// field. The other one stays empty or 0.
struct FieldValue {
    FLDID32 id;
    std::string text;
    long number;
};
using Record = std::vector<FieldValue>;

struct Application {
    // Set before the load starts, so a failed load is remembered through problem and not repeated.
    bool tried = false;
    std::string problem;  // why there is no application; empty once loaded
    std::map<std::string, std::vector<Record>> classes;
    bool hasUsers = false;
    std::map<std::string, std::string> users;
    std::map<std::string, int> fail;
};

Application app;
// Its address is what tperrno dereferences. Successful calls leave it alone, so it is meaningful
// only right after a failure.
int lastError;
bool joined;
// Counts the FML32 requests made through tpalloc, including those told to fail; buffers that
// buildReply allocates itself do not count.
int fmlAllocations;

bool readWholeFile(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return false;
    *text = out.str();
    return true;
}

// Eight digits at most keep n within 99999999, so the multiplication cannot overflow before the
// range check. "6002" gives 6002; "0", "-5" and "33554432" are refused.
bool parseFieldNumber(const std::string& key, unsigned* number) {
    if (key.empty() || key.size() > 8) return false;
    unsigned n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > MAX_FIELD_NUMBER) return false;
    *number = n;
    return true;
}

// Fields are appended as they are read, so a false return leaves the record half filled.
// Floating-point numbers, booleans, nulls and nested values are refused.
bool loadRecord(const nlohmann::json& j, Record* record) {
    if (!j.is_object()) return false;
    for (const auto& [key, value] : j.items()) {
        unsigned number;
        if (!parseFieldNumber(key, &number)) return false;
        if (value.is_string()) {
            record->push_back(FieldValue{fieldId(FLD_STRING, number), value.get<std::string>(), 0});
        } else if (value.is_number_integer()) {
            // An unsigned value above LONG_MAX would not survive the conversion to long, so it
            // makes the file invalid.
            if (value.is_number_unsigned() && value.get<unsigned long long>() > LONG_MAX) return false;
            record->push_back(FieldValue{fieldId(FLD_LONG, number), {}, value.get<long>()});
        } else {
            return false;
        }
    }
    return true;
}

// Fills the global app directly and may stop halfway; ensureLoaded then throws the partial content
// away. Each of the three sections may be absent, and unknown keys are ignored.
bool loadApplication(const nlohmann::json& j) {
    if (!j.is_object()) return false;
    if (j.contains("classes")) {
        const auto& classes = j["classes"];
        if (!classes.is_object()) return false;
        for (const auto& [name, records] : classes.items()) {
            if (!records.is_array()) return false;
            auto& list = app.classes[name];
            for (const auto& r : records) {
                list.emplace_back();
                if (!loadRecord(r, &list.back())) return false;
            }
        }
    }
    if (j.contains("users")) {
        const auto& users = j["users"];
        if (!users.is_object()) return false;
        // Set by the presence of the section, not by its content: an empty "users" object admits
        // nobody.
        app.hasUsers = true;
        for (const auto& [user, password] : users.items()) {
            if (!password.is_string()) return false;
            app.users[user] = password.get<std::string>();
        }
    }
    if (j.contains("fail")) {
        const auto& fail = j["fail"];
        if (!fail.is_object()) return false;
        for (const auto& [what, err] : fail.items()) {
            // 0 is refused because failureFor returns 0 for "no failure configured".
            if (!err.is_number_integer() || err.get<long long>() < 1 || err.get<long long>() > INT_MAX) return false;
            app.fail[what] = err.get<int>();
        }
    }
    return true;
}

// Runs at normal process exit and only prints to standard error; the exit status of the probe
// stays as it was.
void reportLeftovers() {
    if (std::size_t n = liveBufferCount()) std::fprintf(stderr, "stand-in: %zu buffers never freed\n", n);
    if (joined) std::fprintf(stderr, "stand-in: the client never left the application\n");
}

void ensureLoaded() {
    if (app.tried) return;
    app.tried = true;
    // Exit handlers and destructors of static objects run in reverse order, so a table built
    // before atexit is called is destroyed after the handler has run.
    liveBufferCount();  // the table of buffers must outlive the exit check
    std::atexit(reportLeftovers);
    const char* path = std::getenv("TUX_STANDIN_APP");
    std::string text;
    if (!path || !*path) {
        app.problem = "TUX_STANDIN_APP names no application file";
    } else if (!readWholeFile(path, &text)) {
        app.problem = "the application file named by TUX_STANDIN_APP cannot be read";
    } else {
        // The last argument turns exceptions off; malformed text comes back as a discarded value
        // instead.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !loadApplication(j)) {
            // Drops whatever was loaded before the error. The reset also clears tried, which
            // therefore has to be set again.
            app = Application{};
            app.tried = true;
            app.problem = "the application file named by TUX_STANDIN_APP is not valid";
        }
    }
}

// The error number configured for this call, or 0.
int failureFor(const std::string& what) {
    auto it = app.fail.find(what);
    return it == app.fail.end() ? 0 : it->second;
}

// An unset or empty variable turns the trace off, and a file that cannot be opened is passed over
// silently. Opening and closing for each line means that the line has left the process's buffer
// before the call goes on.
void appendLine(const char* variable, const std::string& line) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

// A name that fills all 32 bytes has no terminator; strnlen then stops at the size of the field
// instead of reading on into the next one.
std::string boundedText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Gives "-" when the field is missing or needs more than 256 bytes with its terminator. That "-"
// then also serves as the class name in tpcall's lookups.
std::string requestText(FBFR32* request, FLDID32 id) {
    char value[256];
    FLDLEN32 len = sizeof value;
    if (Fget32(request, id, 0, value, &len) == -1) return "-";
    return value;
}

std::string requestFlags(FBFR32* request) {
    long flags;
    FLDLEN32 len = sizeof flags;
    if (Fget32(request, MIB_FLAGS, 0, reinterpret_cast<char*>(&flags), &len) == -1) return "-";
    return std::to_string(flags);
}

// Writes the records of a class into the reply, replacing the reply buffer
// with a larger one when they do not fit.
bool buildReply(const std::vector<Record>& records, char** odata, long* olen) {
    // Starts with the header and the count field. With 12 bytes each for the header and a field's
    // prefix, one record holding only "abc" needs 12 + (12 + 8) + (12 + 4) = 48 bytes.
    std::size_t need = fmlHeaderSize() + fmlFieldSize(8);
    for (const auto& record : records)
        for (const auto& f : record) need += fmlFieldSize(f.id >> FIELD_TYPE_SHIFT == FLD_STRING ? f.text.size() + 1 : 8);
    if (need > UINT_MAX / 2) return false;
    // The new buffer is allocated before the old one is freed, so a failure leaves the caller's
    // buffer usable. After a swap the old address is dead, and the caller has to go on with
    // *odata.
    if (static_cast<long>(need) > liveBufferSize(*odata)) {
        char* bigger = allocBuffer("FML32", static_cast<long>(need));
        if (!bigger) return false;
        freeBuffer(*odata);
        *odata = bigger;
    }
    auto* reply = reinterpret_cast<FBFR32*>(*odata);
    Finit32(reply, static_cast<FLDLEN32>(liveBufferSize(*odata)));
    long count = static_cast<long>(records.size());
    Fchg32(reply, MIB_OCCURS, 0, reinterpret_cast<char*>(&count), 0);
    for (std::size_t k = 0; k < records.size(); k++) {
        // The record's index serves as the occurrence number. If the second of three records lacks
        // a field, that field has occurrences 0 and 2 and nothing at 1.
        for (const auto& f : records[k]) {
            long number = f.number;
            char* value = f.id >> FIELD_TYPE_SHIFT == FLD_STRING ? const_cast<char*>(f.text.c_str())
                                                                  : reinterpret_cast<char*>(&number);
            Fchg32(reply, f.id, static_cast<FLDOCC32>(k), value, 0);
        }
    }
    *olen = static_cast<long>(need);
    return true;
}

}  // namespace

void setError(int err) { lastError = err; }

}  // namespace standin

using namespace standin;

extern "C" int* _tmget_tperrno_addr(void) { return &lastError; }

// Works without a usable application file, since the load problem is reported by tpinit. Too small
// a size, 0 included, is raised to the least the type needs; a type other than TPINIT and FML32
// gives TPENOENT.
extern "C" char* tpalloc(char* type, char* /*subtype*/, long size) {
    ensureLoaded();
    if (!type || size < 0) {
        setError(TPEINVAL);
        return nullptr;
    }
    int err = 0;
    if (std::strcmp(type, "TPINIT") == 0) {
        err = failureFor("tpalloc:TPINIT");
        if (size < static_cast<long>(sizeof(TPINIT))) size = sizeof(TPINIT);
    } else if (std::strcmp(type, "FML32") == 0) {
        // The counter advances before the lookup: with "tpalloc:FML32:2" configured, the second
        // request fails and the third looks for "tpalloc:FML32:3".
        err = failureFor("tpalloc:FML32:" + std::to_string(++fmlAllocations));
        if (size < static_cast<long>(fmlHeaderSize())) size = static_cast<long>(fmlHeaderSize());
    } else {
        setError(TPENOENT);
        return nullptr;
    }
    if (err) {
        setError(err);
        return nullptr;
    }
    char* p = allocBuffer(type, size);
    if (!p) setError(TPEOS);
    return p;
}

extern "C" void tpfree(char* ptr) {
    if (ptr) freeBuffer(ptr);
}

// The order of the checks decides which error a probe sees: application file, record, configured
// failure, then user and password. The trace line comes before the last two, so refused attempts
// are recorded as well.
extern "C" int tpinit(TPINIT* tpinfo) {
    ensureLoaded();
    if (!app.problem.empty()) {
        setError(TPESYSTEM);
        return -1;
    }
    if (!tpinfo || !isLiveBuffer(reinterpret_cast<char*>(tpinfo), "TPINIT")) {
        setError(TPEINVAL);
        return -1;
    }
    std::string user = boundedText(tpinfo->usrname, sizeof tpinfo->usrname);
    std::string client = boundedText(tpinfo->cltname, sizeof tpinfo->cltname);
    appendLine("TUX_STANDIN_INIT_TRACE", std::string("tpinit ") + TUX_STANDIN_FLAVOUR + " user=" + user +
                                             " client=" + client + " flags=" + std::to_string(tpinfo->flags) +
                                             " datalen=" + std::to_string(tpinfo->datalen) +
                                             " data=" + std::to_string(tpinfo->data) + "\n");
    if (int err = failureFor("tpinit")) {
        setError(err);
        return -1;
    }
    if (app.hasUsers) {
        auto it = app.users.find(user);
        // An unknown user and a wrong password give the same error.
        if (it == app.users.end() || it->second != boundedText(tpinfo->passwd, sizeof tpinfo->passwd)) {
            setError(TPEPERM);
            return -1;
        }
    }
    joined = true;
    return 0;
}

extern "C" int tpterm(void) {
    joined = false;
    return 0;
}

// A call before tpinit or after tpterm fails with TPEPROTO and leaves no trace line. Calls with
// valid buffers are traced before the service name is checked, so requests to other services show
// up too.
extern "C" int tpcall(char* svc, char* idata, long /*ilen*/, char** odata, long* olen, long /*flags*/) {
    if (!joined) {
        setError(TPEPROTO);
        return -1;
    }
    if (!svc || !idata || !odata || !olen || !isLiveBuffer(idata, "FML32") || !isLiveBuffer(*odata, "FML32")) {
        setError(TPEINVAL);
        return -1;
    }
    auto* request = reinterpret_cast<FBFR32*>(idata);
    std::string className = requestText(request, MIB_CLASS);
    appendLine("TUX_STANDIN_TRACE", std::string(svc) + " " + className + " " + requestFlags(request) + "\n");
    if (std::strcmp(svc, ".TMIB") != 0) {
        setError(TPENOENT);
        return -1;
    }
    // Looked up before the classes, so a name under "fail" need not appear under "classes".
    if (int err = failureFor(className)) {
        setError(err);
        return -1;
    }
    auto it = app.classes.find(className);
    if (requestText(request, MIB_OPERATION) != "GET" || it == app.classes.end()) {
        setError(TPESVCFAIL);
        return -1;
    }
    if (!buildReply(it->second, odata, olen)) {
        setError(TPEOS);
        return -1;
    }
    return 0;
}

// The table is indexed by error number, with nothing at 0, so its order must match the enum in
// standin.h: entry 4 is TPEINVAL, entry 12 TPESYSTEM. The returned pointer refers to one static
// string, which the next call overwrites.
extern "C" char* tpstrerror(int err) {
    static const char* const texts[] = {
        nullptr,
        "TPEABORT - transaction could not commit",
        "TPEBADDESC - bad call descriptor",
        "TPEBLOCK - call would block",
        "TPEINVAL - invalid arguments",
        "TPELIMIT - a system limit was reached",
        "TPENOENT - no entry found",
        "TPEOS - operating system error",
        "TPEPERM - permission denied",
        "TPEPROTO - call out of protocol",
        "TPESVCERR - service error",
        "TPESVCFAIL - service failed",
        "TPESYSTEM - internal system error",
        "TPETIME - timeout",
        "TPETRAN - transaction error",
        "TPGOTSIG - interrupted by a signal",
        "TPERMERR - resource manager error",
        "TPEITYPE - bad input buffer type",
        "TPEOTYPE - bad output buffer type",
        "TPERELEASE - release mismatch",
        "TPEHAZARD - transaction hazard",
        "TPEHEURISTIC - heuristic decision",
        "TPEEVENT - event occurred",
        "TPEMATCH - duplicate entry",
        "TPEDIAGNOSTIC - see the diagnostic",
        "TPEMIB - management operation failed",
    };
    static std::string text;
    if (err == TPESYSTEM && !app.problem.empty()) {
        text = std::string(texts[TPESYSTEM]) + ": " + app.problem;
    } else if (err > 0 && err < static_cast<int>(sizeof texts / sizeof texts[0])) {
        text = texts[err];
    } else {
        text = "unknown error " + std::to_string(err);
    }
    return text.data();
}
