// The access logs of the servers' load tests: one line per transaction,
// "STATUS CONTENT-LENGTH HOST REQUEST-LINE" (a Content-Length of "-": none;
// the request line may be quoted), so that a test compares the figures the
// agent reads with what the server says it served.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

struct LoggedTransaction {
    int status = 0;
    long length = 0;   // 0 when the response had no Content-Length
    std::string host;
    std::string uri;
};

std::vector<LoggedTransaction> parseAccessLog(const std::string& text);

}  // namespace qvtest
