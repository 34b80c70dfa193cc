// Request logs (CustomLog): one line per request read from the client, in
// the configured format, appended after the modules' loggers have run. The
// parent opens the files for each generation; children inherit them, and
// each line is one write to a file opened for appending, so the lines of
// several children never mix.

#include "host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ap13host {

namespace {

std::string orDash(const char* value) { return value && *value ? value : "-"; }

}  // namespace

std::string formatLogLine(const std::string& format, const request_rec* r) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        ++i;
        if (format[i] == '>') ++i;
        std::string name;
        if (i < format.size() && format[i] == '{') {
            const std::size_t close = format.find('}', i);
            if (close == std::string::npos) break;
            name = format.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        if (i >= format.size()) break;
        switch (format[i]) {
            case 's': out += std::to_string(r->status); break;
            case 'b': out += r->bytes_sent > 0 ? std::to_string(r->bytes_sent) : "-"; break;
            case 'B': out += std::to_string(r->bytes_sent); break;
            case 'r': out += orDash(r->the_request); break;
            case 'U': out += orDash(r->uri); break;
            case 'i': out += orDash(ap_table_get(r->headers_in, name.c_str())); break;
            case 'o': out += orDash(ap_table_get(r->headers_out, name.c_str())); break;
            case '%': out += '%'; break;
            default: out += '-'; break;
        }
    }
    return out;
}

bool openCustomLogs(std::string* error) {
    closeCustomLogs();
    for (const CustomLog& log : host.config.customLogs) {
        const int fd = open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = "cannot open the request log " + log.path + ": " + std::strerror(errno);
            closeCustomLogs();
            return false;
        }
        host.customLogFds.push_back(fd);
    }
    return true;
}

void closeCustomLogs() {
    for (int fd : host.customLogFds) close(fd);
    host.customLogFds.clear();
}

void writeCustomLogs(const request_rec* r) {
    for (std::size_t i = 0; i < host.customLogFds.size() && i < host.config.customLogs.size(); ++i) {
        const std::string line = formatLogLine(host.config.customLogs[i].format, r) + "\n";
        if (write(host.customLogFds[i], line.data(), line.size()) < 0) {
            // a full disk: the request was served all the same
        }
    }
}

}  // namespace ap13host
