// A throwaway Apache 1.3 stand-in server (qv-apache13-host) in a temporary
// server root, and a real HTTP client (curl) to talk to it: the fixture of
// the server's own tests and of the 1.3 modules' tests.
//
//   qvap13::Host13 host;
//   host.writeFile("htdocs/a.html", "hello");
//   host.writeConfig(host.baseConfig(2) +
//                    "LoadModule qv1_module " + host.installModule(qvap13::buildPath("lib/mod_qv1.so")) + "\n");
//   ASSERT_TRUE(host.start()) << host.lastError();
//   qvap13::Reply r = qvap13::fetch(qvap13::url(host.port(), "/a.html"));
//   ASSERT_TRUE(host.stop()) << host.lastError();
//
// The test process becomes a child subreaper, so the detached server parent
// is reparented to it and stop() can wait for its exit.
#pragma once

#include "http_client.h"
#include "processes.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvap13 {

// A path in the build tree under test.
std::string buildPath(const std::string& relative);

using qvtest::freePort;

class Host13 {
public:
    // Makes the server root (conf/, logs/, htdocs/, modules/, all readable by
    // another user) and picks the ports.
    Host13();
    // Stops a running server; kills what is left if that fails.
    ~Host13();
    Host13(const Host13&) = delete;
    Host13& operator=(const Host13&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    int port() const { return port_; }        // for the plain listener
    int tlsPort() const { return tlsPort_; }  // for a TLS listener

    // Listen 127.0.0.1:port(), DocumentRoot htdocs, ErrorLog logs/error_log,
    // PidFile logs/httpd.pid, StartServers startServers.
    std::string baseConfig(int startServers = 1) const;
    // A TLS listener on tlsPort() with a fresh self-signed certificate for
    // 127.0.0.1 (made with the openssl command, once per fixture): the Listen
    // line and the virtual host. Empty, with lastError(), when the certificate
    // cannot be made.
    std::string tlsConfig();
    // Copies a built module into modules/ (a server that switches user may not
    // reach the build tree) and returns its path relative to the root.
    std::string installModule(const std::string& builtPath);

    void writeConfig(const std::string& text) { writeFile("conf/httpd.conf", text); }
    // Writes a file under the root, making its directories.
    void writeFile(const std::string& relative, const std::string& content);
    std::string readFile(const std::string& relative) const;
    // Added to the server's environment at start.
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

    // Runs qv-apache13-host -d ROOT [args...]. True when the starting process
    // exited 0 and the detached parent wrote its pid file and reported its
    // first generation ready.
    bool start(const std::vector<std::string>& args = {});
    int startStatus() const { return startStatus_; }         // exit status of the starting process
    const std::string& startOutput() const { return startOutput_; }  // what it printed
    pid_t pid() const { return pid_; }                        // the detached parent
    bool running() const { return pid_ > 0; }
    // The live children of the parent.
    std::vector<pid_t> children() const;
    // SIGUSR1; waits until the parent reports its next generation ready.
    // False when it does not, or when the parent exits instead (exitStatus()).
    bool gracefulRestart(int seconds = 30);
    // SIGTERM; waits for the parent to exit. True at once when it has exited.
    bool stop(int seconds = 30);
    // The parent's exit status once it has exited (-1 when unknown).
    int exitStatus() const { return exitStatus_; }

    std::string errorLog() const { return readFile("logs/error_log"); }
    // Number of "generation N ready" lines in the error log.
    int generationsReady() const;
    const std::string& lastError() const { return error_; }

private:
    // True when the parent has exited (and is reaped); then pid() is -1.
    bool exited();

    std::string root_;
    int port_ = 0;
    int tlsPort_ = 0;
    std::map<std::string, std::string> env_;
    bool haveCertificate_ = false;
    pid_t pid_ = -1;
    int startStatus_ = -1;
    int exitStatus_ = -1;
    std::string startOutput_;
    std::string error_;
};

// What curl saw of one transfer.
struct Reply {
    int curlExit = -1;
    int status = 0;       // 0 when no response came
    std::string head;     // status line and header lines
    std::string body;
    int localPort = 0;    // the client's side of the connection
    int connects = -1;    // new connections curl made for this transfer
};

using qvtest::url;
// One transfer: curl -sS [args] url (args such as "-k", "-0", "-I", "-H", "X: y").
Reply fetch(const std::string& url, const std::vector<std::string>& args = {});
// Several URLs in one curl run, which reuses a connection the server keeps.
std::vector<Reply> fetchAll(const std::vector<std::string>& urls, const std::vector<std::string>& args = {});
// The value of a response header (first, name without regard to case); empty
// when absent.
std::string headerValue(const std::string& head, const std::string& name);
using qvtest::rawExchange;

}  // namespace qvap13
