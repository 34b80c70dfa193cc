/*
 * Splits a request head into its parts and supplies fixed texts for answers. parseRequestHead
 * walks the head line by line: the first line yields method, path, query and protocol, later ones
 * yield headers, and the first malformed piece ends the parse with false. The path goes through
 * decodePath, and the method and header names through isToken. After a failure the output may be
 * half filled, so its content counts only when the result is true.
 */
#include "http.h"

#include <cctype>

namespace nsapihost {

namespace {

// Lowering the letter first lets one range cover both cases: 'F' becomes 'f' and gives 15. -1
// marks a character that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool decodePath(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // Both digits must lie inside raw: in "/a%2" the escape starts at 2, 2 + 2 reaches the
        // size 4, and the path is refused.
        if (i + 2 >= raw.size()) return false;
        int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // These checks run on the decoded text, so an escaped form is caught too: "/a/%2e%2e/b" has
    // become "/a/../b", and its segment from 3 to 5 is refused below. A NUL is refused because C
    // string functions would end the path there.
    if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) return false;
    // No segment may be "..": the path is later joined to a document root.
    for (std::size_t start = 1; start <= out.size();) {
        std::size_t slash = out.find('/', start);
        std::size_t end = slash == std::string::npos ? out.size() : slash;
        if (out.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Where char is signed, bytes from 128 up are negative and fail the first test; where it is
// unsigned, they fail the second, which also refuses DEL.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c <= ' ' || c >= 127 || c == ':') return false;
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool parseRequestHead(std::string_view head, RequestHead& out) {
    out = RequestHead{};
    bool first = true;
    while (!head.empty()) {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            out.requestLine.assign(line);
            std::size_t sp1 = line.find(' ');
            std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
            out.method.assign(line.substr(0, sp1));
            std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            out.protocol.assign(line.substr(sp2 + 1));
            if (!isToken(out.method) || (out.protocol != "HTTP/1.0" && out.protocol != "HTTP/1.1")) return false;
            std::size_t q = target.find('?');
            if (q != std::string_view::npos) out.query.assign(target.substr(q + 1));
            if (!decodePath(target.substr(0, q), out.uri)) return false;
            continue;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return false;
        std::size_t colon = line.find(':');
        // An empty line has no colon and fails here, so the caller must cut off the one that ends
        // the head. A blank between name and colon fails in isToken.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace_back(std::move(name), std::string(trimBlanks(line.substr(colon + 1))));
    }
    // Still true only when the head was empty, which is no request.
    return !first;
}

const std::string* headerValue(const RequestHead& head, std::string_view name) {
    for (const auto& [n, v] : head.headers)
        if (n == name) return &v;
    return nullptr;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 500: return "Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

const char* contentTypeFor(std::string_view path) {
    struct Type {
        const char* extension;
        const char* type;
    } static const TYPES[] = {{".html", "text/html"}, {".htm", "text/html"},  {".txt", "text/plain"},
                              {".css", "text/css"},   {".js", "text/javascript"}, {".json", "application/json"},
                              {".gif", "image/gif"},  {".png", "image/png"},  {".jpg", "image/jpeg"}};
    // The comparison is case-sensitive: a name ending in ".HTML" gets the default type.
    for (const Type& t : TYPES)
        if (path.ends_with(t.extension)) return t.type;
    return "application/octet-stream";
}

}  // namespace nsapihost
