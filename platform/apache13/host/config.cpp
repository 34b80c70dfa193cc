// The server's reader of conf/httpd.conf: the directives this server acts on
// are Port, Listen ([address:]port), LoadModule, DocumentRoot, ErrorLog,
// CustomLog FILE "FORMAT" (a format given in place, with no quote inside),
// PidFile, User, StartServers, MaxRequestsPerChild and its own
//   QvResponseHeader PATH-PREFIX NAME VALUE
// (a header added to every response for a path under the prefix). Relative
// paths are relative to the server root. Directives it does not know are
// ignored, since the file is shared with the modules' own readers and with
// directives of a real server. Sections:
// <IfDefine [!]NAME> is tested against the -D names; <IfModule> applies
// unless negated (every module is taken to be present); <VirtualHost> reads
// only the TLS directives; other sections' contents apply as if at top level.

#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <strings.h>

namespace ap13host {

namespace {

// Words of a line: blank-separated, a double-quoted word may hold blanks.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        std::string w;
        if (line[i] == '"') {
            std::size_t end = line.find('"', i + 1);
            if (end == std::string::npos) end = line.size();
            w = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
        }
        words.push_back(w);
    }
    return words;
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string relativeTo(const std::string& root, const std::string& path) {
    return !path.empty() && path[0] == '/' ? path : root + "/" + path;
}

// A port 1..65535 in decimal; -1 otherwise.
int parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535 ? port : -1;
}

int parseCount(const std::string& text) { return std::atoi(text.c_str()); }

// Reads "port" or "address:port".
bool parseListen(const std::string& arg, ListenAt* at) {
    const std::size_t colon = arg.rfind(':');
    at->address = colon == std::string::npos ? "" : arg.substr(0, colon);
    if (at->address == "*" || at->address == "0.0.0.0") at->address.clear();
    at->port = parsePort(colon == std::string::npos ? arg : arg.substr(colon + 1));
    return at->port > 0;
}

struct Reader {
    std::string root;
    const std::vector<std::string>* defines;
    Config* config;
    std::vector<bool> active{};  // one per open conditional section
    bool inVirtualHost = false;
    TlsVirtualHost vhost{};
    bool vhostTls = false;
    bool sawPort = false;

    bool enabled() const { return active.empty() || active.back(); }

    bool defined(const std::string& name) const {
        for (const auto& d : *defines)
            if (d == name) return true;
        return false;
    }

    // Handles one line's words; false with the reason in *error.
    bool directive(const std::vector<std::string>& w, std::string* error) {
        std::string word = w[0];
        std::string arg = w.size() > 1 ? w[1] : "";
        if (!arg.empty() && arg.back() == '>') arg.pop_back();
        if (same(word, "<IfDefine") || same(word, "<IfModule")) {
            const bool negated = !arg.empty() && arg[0] == '!';
            const std::string name = negated ? arg.substr(1) : arg;
            const bool holds = same(word, "<IfDefine") ? defined(name) : true;
            active.push_back(enabled() && holds != negated);
            return true;
        }
        if (same(word, "</IfDefine>") || same(word, "</IfModule>")) {
            if (active.empty()) {
                *error = word + " without an opening section";
                return false;
            }
            active.pop_back();
            return true;
        }
        if (!enabled()) return true;
        if (same(word, "<VirtualHost")) {
            ListenAt at;
            if (!parseListen(arg, &at)) {
                *error = "<VirtualHost needs address:port";
                return false;
            }
            inVirtualHost = true;
            vhost = TlsVirtualHost{.port = at.port};
            vhostTls = false;
            return true;
        }
        if (same(word, "</VirtualHost>")) {
            inVirtualHost = false;
            if (!vhostTls) return true;
            if (vhost.certificateFile.empty() || vhost.keyFile.empty()) {
                *error = "SSLEngine on without SSLCertificateFile and SSLCertificateKeyFile";
                return false;
            }
            config->tls.push_back(vhost);
            return true;
        }
        if (w.size() < 2) return true;
        if (inVirtualHost) {
            if (same(word, "SSLEngine")) vhostTls = same(arg, "on");
            else if (same(word, "SSLCertificateFile")) vhost.certificateFile = relativeTo(root, arg);
            else if (same(word, "SSLCertificateKeyFile")) vhost.keyFile = relativeTo(root, arg);
            return true;
        }
        if (same(word, "Port")) {
            config->port = parsePort(arg);
            sawPort = true;
            if (config->port < 0) *error = "Port needs a port number";
            return config->port > 0;
        }
        if (same(word, "Listen")) {
            ListenAt at;
            if (!parseListen(arg, &at)) {
                *error = "Listen needs [address:]port";
                return false;
            }
            config->listens.push_back(at);
        } else if (same(word, "LoadModule")) {
            if (w.size() < 3) {
                *error = "LoadModule needs a record name and a file";
                return false;
            }
            config->modules.push_back({.record = w[1], .path = relativeTo(root, w[2])});
        } else if (same(word, "QvResponseHeader")) {
            if (w.size() < 4) {
                *error = "QvResponseHeader needs a path prefix, a name and a value";
                return false;
            }
            config->headerRules.push_back({.prefix = w[1], .name = w[2], .value = w[3]});
        } else if (same(word, "DocumentRoot")) {
            config->documentRoot = relativeTo(root, arg);
        } else if (same(word, "CustomLog")) {
            if (w.size() < 3) {
                *error = "CustomLog needs a file and a format";
                return false;
            }
            config->customLogs.push_back({.path = relativeTo(root, w[1]), .format = w[2]});
        } else if (same(word, "ErrorLog")) {
            config->errorLog = relativeTo(root, arg);
        } else if (same(word, "PidFile")) {
            config->pidFile = relativeTo(root, arg);
        } else if (same(word, "User")) {
            config->user = arg;
        } else if (same(word, "StartServers")) {
            config->startServers = std::max(1, std::min(parseCount(arg), 64));
        } else if (same(word, "MaxRequestsPerChild")) {
            config->maxRequestsPerChild = std::max(0, parseCount(arg));
        }
        return true;
    }
};

}  // namespace

bool readConfig(const std::string& root, const std::vector<std::string>& defines, Config* config,
                std::string* error) {
    *config = Config{};
    config->root = root;
    config->documentRoot = root + "/htdocs";
    config->errorLog = root + "/logs/error_log";
    config->pidFile = root + "/logs/httpd.pid";
    const std::string path = root + "/conf/httpd.conf";
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    Reader reader{.root = root, .defines = &defines, .config = config};
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::vector<std::string> words = splitWords(line);
        if (words.empty() || words[0][0] == '#') continue;
        std::string why;
        if (!reader.directive(words, &why)) {
            *error = path + " line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    if (config->listens.empty()) config->listens.push_back({.address = "", .port = config->port});
    else if (!reader.sawPort) config->port = config->listens.front().port;
    return true;
}

}  // namespace ap13host
