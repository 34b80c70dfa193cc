// The HTTP/1.x request head as the host reads it, and the texts of its
// answers. Pure functions: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nsapihost {

struct RequestHead {
    std::string requestLine;  // as received, without its line end
    std::string method;
    std::string uri;          // the path, percent escapes decoded
    std::string query;        // after "?", as received; empty when none
    std::string protocol;     // "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

// Parses a request head: the request line and header lines, each ended by
// CRLF or LF, without the empty line that ends the head. False for anything
// malformed: a request line without three parts, a protocol other than
// HTTP/1.x, a path that is not absolute or climbs with "..", a header line
// without a name and a colon, or a folded header line.
bool parseRequestHead(std::string_view head, RequestHead& out);

// The first header value of that lower-case name, or null.
const std::string* headerValue(const RequestHead& head, std::string_view name);

const char* reasonPhrase(int status);

// The content type the host gives a file by its name's extension.
const char* contentTypeFor(std::string_view path);

}  // namespace nsapihost
