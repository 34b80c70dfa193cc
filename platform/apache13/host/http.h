// The HTTP/1.x pieces of the server that need no connection: reading a
// request head, decoding its path, and the texts of a response head.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ap13host {

// A request head as it arrived.
struct Head {
    std::string line, method, target;
    int minor = 0;  // HTTP/1.minor
    std::vector<std::pair<std::string, std::string>> fields;
};

// Where the head in `s` ends (the blank line's start) and its body starts
// (*bodyStart); npos while the blank line has not arrived. Lines end in LF or
// CRLF.
std::size_t headEnd(const std::string& s, std::size_t* bodyStart);

// Splits a complete head (without its blank line) into the request line's
// parts and the header fields; false when it is not an HTTP/1.x request for
// a path ("/...").
bool parseHead(const std::string& text, Head* h);

// The first field of that name (without regard to case), or null.
const std::string* field(const Head& h, const char* name);

// Whether a comma-separated field value lists the token (without regard to
// case).
bool hasToken(const std::string* value, const char* token);

// The target's path %-decoded, with empty, "." and ".." segments resolved;
// false when it is malformed or climbs above the root.
bool decodePath(const std::string& target, std::string* path);

const char* reasonPhrase(int status);
// The media type by the file name's extension.
const char* contentType(const std::string& file);
// The current time as an HTTP date.
std::string httpDate();

}  // namespace ap13host
