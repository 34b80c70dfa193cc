// Throwaway NSAPI stand-in servers (qv-nsapi-host) in temporary server
// roots, the curl client that drives them, and the reader of the recording
// test plug-in's file: the parts every NSAPI test uses.
#pragma once

#include "http_client.h"
#include "processes.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvnsapi {

// Paths of the build under test.
std::string buildPath(const std::string& relative);
std::string hostProgram();    // build/bin/qv-nsapi-host
std::string recordPlugin();   // the recording test plug-in
std::string ioWatchLibrary(); // the socket-call watcher to preload

using qvtest::freePort;

// One <LS> element of server.xml on 127.0.0.1; a secure one with the
// certificate nickname's <SSLPARAMS> child.
std::string listenerXml(int port, bool secure = false, const std::string& nickname = "Server-Cert");
// A whole server.xml around listener elements.
std::string serverXml(const std::vector<std::string>& listeners);

// A host in its own server root (/tmp/qvtest-nsapi.XXXXXX with config/,
// logs/ and docs/). Write the configuration, start, drive, stop; whatever
// it started is stopped when the object goes.
class NsapiServer {
public:
    NsapiServer();
    ~NsapiServer();
    NsapiServer(const NsapiServer&) = delete;
    NsapiServer& operator=(const NsapiServer&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string docs() const { return root_ + "/docs"; }

    // Writes a file under the root, creating its directories.
    void writeFile(const std::string& relative, const std::string& content) const;
    // config/server.xml, config/magnus.conf and config/obj.conf.
    void writeConfig(const std::string& serverXml, const std::string& magnusConf, const std::string& objConf) const;
    // A self-signed certificate and its key in config/NICKNAME.pem (made
    // with the openssl command); false when openssl fails.
    bool makeCertificate(const std::string& nickname = "Server-Cert") const;

    // Added to the host's environment (LD_PRELOAD among them).
    std::map<std::string, std::string> env;

    // Runs qv-nsapi-host -d ROOT and waits for the starting process to end.
    // True when it ended with status 0 and logs/pid names a live parent.
    bool start();
    // SIGTERM to the parent; true when it ended within the time, with its
    // workers, and removed logs/pid. Everything left is then killed.
    bool stop();

    pid_t pid() const { return pid_; }
    // The starting process's exit status and what it printed.
    int startStatus() const { return startStatus_; }
    const std::string& startOutput() const { return startOutput_; }
    // The live worker processes (children of the parent).
    std::vector<pid_t> workers() const;
    // logs/errors: the detached processes' standard error.
    std::string errors() const;
    const std::string& lastError() const { return error_; }

private:
    void killEverything();

    std::string root_;
    pid_t pid_ = -1;
    int startStatus_ = -1;
    std::string startOutput_;
    std::string error_;
};

using qvtest::curl;
using qvtest::curlConcurrently;
using qvtest::CurlResult;

// The lines of the recording plug-in's file, as field maps; a field the
// line lacks reads as "" from get().
struct Record {
    std::map<std::string, std::string> fields;
    std::string get(const std::string& key) const;
};
std::vector<Record> readRecords(const std::string& path);
// The records whose field has that value.
std::vector<Record> recordsWhere(const std::vector<Record>& all, const std::string& key, const std::string& value);
// The first of them, or a record without fields.
Record firstWhere(const std::vector<Record>& all, const std::string& key, const std::string& value);

// Waits up to the seconds until the predicate holds; its last answer.
template <typename F>
bool eventually(F predicate, int seconds = 20);

using qvtest::parentOf;

}  // namespace qvnsapi

#include <chrono>
#include <thread>

template <typename F>
bool qvnsapi::eventually(F predicate, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= until) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
