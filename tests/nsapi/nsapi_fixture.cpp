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
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvnsapi {

namespace {

// The reaped exit status of a child, -1 when it did not end in time, -2
// when it is no longer this process's child to wait for.
int waitChild(pid_t pid, int seconds) {
    int status = 0;
    pid_t r = 0;
    const bool ended = eventually([&] {
        r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    }, seconds);
    if (!ended) return -1;
    if (r != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reaps the ended processes of a server's process group (workers handed to
// this process when their parent went), and no other child of the test.
void reapEnded(pid_t group) {
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
}

void makeDirs(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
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
    const std::string pem = qvtest::readFile(cert) + qvtest::readFile(key);
    return !pem.empty() && qvtest::writeFile(path("config/" + nickname + ".pem"), pem);
}

bool NsapiServer::start() {
    // The detached parent becomes this process's child when the starting
    // process ends, so that stop() can reap it and see it go.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string out = path("logs/start.out");
    pid_t starter = fork();
    if (starter < 0) {
        error_ = "fork failed";
        return false;
    }
    if (starter == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        const std::string program = hostProgram();
        execl(program.c_str(), "qv-nsapi-host", "-d", root_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    startStatus_ = waitChild(starter, 60);
    startOutput_ = qvtest::readFile(out);
    if (startStatus_ != 0) {
        error_ = "the starting process ended with " + std::to_string(startStatus_) + ": " + startOutput_ + errors();
        return false;
    }
    pid_ = std::atoi(qvtest::readFile(path("logs/pid")).c_str());
    if (pid_ <= 0 || kill(pid_, 0) != 0) {
        error_ = "logs/pid names no live process";
        pid_ = -1;
        return false;
    }
    return true;
}

bool NsapiServer::stop() {
    if (pid_ <= 0) return true;
    const std::vector<pid_t> before = workers();
    kill(pid_, SIGTERM);
    const bool ended = waitChild(pid_, 30) != -1;
    reapEnded(pid_);
    bool workersGone = true;
    for (pid_t w : before) workersGone = workersGone && kill(w, 0) != 0;
    const bool pidFileGone = access(path("logs/pid").c_str(), F_OK) != 0;
    if (!ended) error_ = "the parent did not end after SIGTERM";
    else if (!workersGone) error_ = "workers outlived the parent";
    else if (!pidFileGone) error_ = "logs/pid was left behind";
    killEverything();
    return ended && workersGone && pidFileGone;
}

void NsapiServer::killEverything() {
    // The parent leads its own session and process group; workers stay in it.
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    eventually([&] {
        reapEnded(pid_);
        return kill(-pid_, 0) != 0;
    }, 10);
    pid_ = -1;
}

std::vector<pid_t> NsapiServer::workers() const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid > 0 && parentOf(pid) == pid_) out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::string NsapiServer::errors() const { return qvtest::readFile(path("logs/errors")); }

pid_t parentOf(pid_t pid) {
    const std::string stat = qvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') return -1;
    return ppid;
}

std::vector<CurlResult> curlConcurrently(const std::vector<std::vector<std::string>>& runs) {
    static const std::string dir = qvtest::makeTempDir("curl");
    static int serial = 0;
    struct Running {
        pid_t pid = -1;
        std::string out, err;
    };
    std::vector<Running> running(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Running& r = running[i];
        r.out = dir + "/" + std::to_string(++serial) + ".out";
        r.err = dir + "/" + std::to_string(serial) + ".err";
        std::vector<std::string> args = {"curl", "-sS", "--max-time", "30"};
        args.insert(args.end(), runs[i].begin(), runs[i].end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&r.pid, "curl", &actions, nullptr, argv.data(), environ) != 0) r.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    std::vector<CurlResult> results(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (running[i].pid > 0) results[i].exitCode = waitChild(running[i].pid, 60);
        results[i].out = qvtest::readFile(running[i].out);
        results[i].err = qvtest::readFile(running[i].err);
    }
    return results;
}

CurlResult curl(const std::vector<std::string>& args) { return curlConcurrently({args}).front(); }

std::string Record::get(const std::string& key) const {
    auto f = fields.find(key);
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
    return {};
}

}  // namespace qvnsapi
