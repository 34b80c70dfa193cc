/*
 * Runs the server program for the tests and reads back what its plug-in recorded. An NsapiServer
 * owns a temporary directory: the configuration is written there first, start() launches the
 * program and takes the detached parent's pid from logs/pid, and stop() ends it and checks that
 * nothing is left. That pid is the state the other methods share, and it is positive only while a
 * server is held to be running. The functions at the end turn the plug-in's record file into
 * Records that tests filter by field.
 */
#include "nsapi_fixture.h"

#include "temp_home.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvnsapi {

namespace {

// Reaps the ended processes of a server's process group (workers handed to
// this process when their parent went), and no other child of the test.
void reapEnded(pid_t group) {
    // A negative pid makes waitpid look at that process group only. The loop ends on 0, when the
    // remaining children still run, or on -1, when there are none.
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
}

void makeDirs(const std::string& path) {
    // Creates each directory above the last component: for /t/docs/a.txt that is /t and then
    // /t/docs. The search starts at 1 to skip the leading slash, and mkdir's failure on
    // directories that exist is ignored.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string buildPath(const std::string& relative) { return std::string(QV_BUILD_DIR) + "/" + relative; }
std::string hostProgram() { return buildPath("bin/qv-nsapi-host"); }
std::string recordPlugin() { return QV_RECORD_PLUGIN; }
std::string ioWatchLibrary() { return QV_IO_WATCH_LIBRARY; }

std::string listenerXml(int port, bool secure, const std::string& nickname) {
    std::string ls = "    <LS id=\"ls" + std::to_string(port) + "\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) +
                     "\" security=\"" + (secure ? "on" : "off") + "\" acceptorthreads=\"1\"";
    if (!secure) return ls + "/>\n";
    return ls + ">\n      <SSLPARAMS servercertnickname=\"" + nickname +
           "\" ssl3=\"false\" tls=\"true\"/>\n    </LS>\n";
}

std::string serverXml(const std::vector<std::string>& listeners) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SERVER legacyls=\"ls1\">\n";
    for (const std::string& l : listeners) xml += l;
    return xml + "  <VS id=\"https-test\" connections=\"ls1\" objectfile=\"obj.conf\"/>\n</SERVER>\n";
}

NsapiServer::NsapiServer() {
    root_ = qvtest::makeTempDir("nsapi");
    for (const char* sub : {"/config", "/logs", "/docs"}) mkdir((root_ + sub).c_str(), 0755);
}

NsapiServer::~NsapiServer() {
    if (pid_ > 0) stop();
}

void NsapiServer::writeFile(const std::string& relative, const std::string& content) const {
    makeDirs(path(relative));
    qvtest::writeFile(path(relative), content);
}

void NsapiServer::writeConfig(const std::string& serverXml, const std::string& magnusConf,
                              const std::string& objConf) const {
    writeFile("config/server.xml", serverXml);
    writeFile("config/magnus.conf", magnusConf);
    writeFile("config/obj.conf", objConf);
}

bool NsapiServer::makeCertificate(const std::string& nickname) const {
    const std::string key = path("config/" + nickname + ".key");
    const std::string cert = path("config/" + nickname + ".crt");
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=127.0.0.1 -keyout " + shellQuote(key) + " -out " + shellQuote(cert) +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // The server's .pem file holds the certificate followed by its key.
    const std::string pem = qvtest::readFile(cert) + qvtest::readFile(key);
    return !pem.empty() && qvtest::writeFile(path("config/" + nickname + ".pem"), pem);
}

bool NsapiServer::start() {
    // The detached parent becomes this process's child when the starting
    // process ends, so that stop() can reap it and see it go.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string out = path("logs/start.out");
    const pid_t starter = qvtest::startProcess(
        {.program = hostProgram(), .args = {"qv-nsapi-host", "-d", root_}, .env = env, .output = out});
    if (starter < 0) {
        error_ = "fork failed";
        return false;
    }
    startStatus_ = qvtest::waitChild(starter, 60);
    startOutput_ = qvtest::readFile(out);
    if (startStatus_ != 0) {
        error_ = "the starting process ended with " + std::to_string(startStatus_) + ": " + startOutput_ + errors();
        return false;
    }
    pid_ = qvtest::readPidFile(path("logs/pid"));
    // Guards against a pid file that is missing or names a process already gone. The pid is then
    // reset so that stop() and the destructor signal nothing.
    if (pid_ <= 0 || kill(pid_, 0) != 0) {
        error_ = "logs/pid names no live process";
        pid_ = -1;
        return false;
    }
    return true;
}

bool NsapiServer::stop() {
    if (pid_ <= 0) return true;
    // Listed while the parent lives: once it has gone, the workers are no longer its children and
    // could not be found through it.
    const std::vector<pid_t> before = workers();
    kill(pid_, SIGTERM);
    const bool ended = qvtest::waitChild(pid_, 30) != -1;
    // Has to come before the check on the workers. One that has ended but is not yet reaped still
    // answers signal 0 and would count as having outlived the parent.
    reapEnded(pid_);
    bool workersGone = true;
    for (pid_t w : before) workersGone = workersGone && kill(w, 0) != 0;
    const bool pidFileGone = access(path("logs/pid").c_str(), F_OK) != 0;
    if (!ended) error_ = "the parent did not end after SIGTERM";
    else if (!workersGone) error_ = "workers outlived the parent";
    else if (!pidFileGone) error_ = "logs/pid was left behind";
    // Runs after a good stop too, and last, since it clears the pid. Whatever was found above, no
    // process of the group is left to disturb the next test.
    killEverything();
    return ended && workersGone && pidFileGone;
}

void NsapiServer::killEverything() {
    // The parent leads its own session and process group; workers stay in it.
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    // Processes not yet reaped still belong to the group, so each round reaps first and then asks
    // whether the group is empty.
    eventually([&] {
        reapEnded(pid_);
        return kill(-pid_, 0) != 0;
    }, 10);
    pid_ = -1;
}

std::vector<pid_t> NsapiServer::workers() const {
    return pid_ > 0 ? qvtest::childrenOf(pid_) : std::vector<pid_t>{};
}

std::string NsapiServer::errors() const { return qvtest::readFile(path("logs/errors")); }

std::string Record::get(const std::string& key) const {
    auto f = fields.find(key);
    // A field that is absent and one recorded as empty look the same to the caller.
    return f == fields.end() ? std::string() : f->second;
}

std::vector<Record> readRecords(const std::string& path) {
    std::vector<Record> out;
    std::istringstream text(qvtest::readFile(path));
    std::string line;
    while (std::getline(text, line)) {
        Record r;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '\t')) {
            // Split at the first equals sign only, so a value may contain more of them:
            // query=a=1&b gives the key query and the value a=1&b. A field without one is dropped,
            // and a repeated key keeps its last value.
            const std::size_t eq = f.find('=');
            if (eq != std::string::npos) r.fields[f.substr(0, eq)] = f.substr(eq + 1);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Record> recordsWhere(const std::vector<Record>& all, const std::string& key, const std::string& value) {
    std::vector<Record> out;
    for (const Record& r : all)
        if (r.get(key) == value) out.push_back(r);
    return out;
}

Record firstWhere(const std::vector<Record>& all, const std::string& key, const std::string& value) {
    for (const Record& r : all)
        if (r.get(key) == value) return r;
    // With no match the caller gets an empty record, whose fields all read as empty strings, so a
    // test fails on its comparison instead of crashing.
    return {};
}

}  // namespace qvnsapi
