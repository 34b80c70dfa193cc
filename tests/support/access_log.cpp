/*
 * Turns log text into one record per line, in order; even a blank line yields one, with status 0.
 */
#include "access_log.h"

#include <cstdlib>
#include <sstream>

namespace qvtest {

std::vector<LoggedTransaction> parseAccessLog(const std::string& text) {
    std::vector<LoggedTransaction> all;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        LoggedTransaction t;
        std::string length, method;
        // The opening quote of a quoted request line sticks to the method, which is dropped.
        fields >> t.status >> length >> t.host >> method >> t.uri;
        t.length = length == "-" ? 0 : std::atol(length.c_str());
        all.push_back(t);
    }
    return all;
}

}  // namespace qvtest
