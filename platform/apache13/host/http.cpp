// The HTTP/1.x pieces of the server that need no connection: reading a
// request head, decoding its path, and the texts of a response head.

#include "http.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace ap13host {

namespace {

// A string of only blanks and tabs gives "", tested first because the length below needs a real
// start position.
std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Gives 0 to 15 for a digit in either case and -1 for anything else, which decodePath takes as a
// malformed escape. The cast is needed because tolower is undefined for a negative char.
int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

}  // namespace

// The result points into h.fields, so it holds only while h lives and its fields stay unchanged. A
// null result can go straight to hasToken, which answers false for it.
const std::string* field(const Head& h, const char* name) {
    for (const auto& [n, v] : h.fields)
        if (strcasecmp(n.c_str(), name) == 0) return &v;
    return nullptr;
}

std::size_t headEnd(const std::string& s, std::size_t* bodyStart) {
    for (std::size_t pos = 0;;) {
        const std::size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) return std::string::npos;
        // A line is blank when its LF stands at its start or right after a lone CR. pos > 0 keeps
        // a blank first line from ending the head, so the result is never 0. For "GET /
        // HTTP/1.0\r\n\r\n" the second line starts at 16 and its LF is at 17: 16 is returned and
        // *bodyStart becomes 18.
        if (pos > 0 && (nl == pos || (nl == pos + 1 && s[pos] == '\r'))) {
            *bodyStart = nl + 1;
            return pos;
        }
        pos = nl + 1;
    }
}

// Needs a non-empty text, since lines[0] is read in any case, and a fresh Head, since fields are
// appended. When it returns false, h may be partly filled.
bool parseHead(const std::string& text, Head* h) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = nl + 1;
    }
    h->line = lines[0];
    const std::size_t s1 = h->line.find(' ');
    // A missing first space carries npos over, so one test below covers either space missing; a
    // third space is refused too.
    const std::size_t s2 = s1 == std::string::npos ? s1 : h->line.find(' ', s1 + 1);
    if (s2 == std::string::npos || h->line.find(' ', s2 + 1) != std::string::npos) return false;
    h->method = h->line.substr(0, s1);
    h->target = h->line.substr(s1 + 1, s2 - s1 - 1);
    const std::string version = h->line.substr(s2 + 1);
    if (h->method.empty() || h->target.empty() || h->target[0] != '/' || version.size() != 8 ||
        version.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(version[7])))
        return false;
    h->minor = version[7] - '0';
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty()) return false;
        if ((l[0] == ' ' || l[0] == '\t') && !h->fields.empty()) {
            h->fields.back().second += " " + trim(l);
            continue;
        }
        const std::size_t colon = l.find(':');
        // No blank may stand before the colon. Without blanks find_first_of gives npos, the
        // largest value, so the line passes. A folded line right after the request line has no
        // field to join and is refused here.
        if (colon == 0 || colon == std::string::npos || l.find_first_of(" \t") < colon) return false;
        h->fields.emplace_back(l.substr(0, colon), trim(l.substr(colon + 1)));
    }
    return true;
}

bool hasToken(const std::string* value, const char* token) {
    if (!value) return false;
    for (std::size_t pos = 0; pos <= value->size();) {
        std::size_t comma = value->find(',', pos);
        if (comma == std::string::npos) comma = value->size();
        if (strcasecmp(trim(value->substr(pos, comma - pos)).c_str(), token) == 0) return true;
        pos = comma + 1;
    }
    return false;
}

bool decodePath(const std::string& target, std::string* path) {
    const std::string raw = target.substr(0, target.find('?'));
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        const int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
        // lo is also -1 when the first digit was bad or the escape was cut short. %00 is refused
        // because a zero byte would end the path early in any C string made from it.
        if (lo < 0 || (hi == 0 && lo == 0)) return false;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Splitting comes after decoding, so "%2e%2e" climbs like ".." and "%2F" separates segments
    // like "/".
    std::vector<std::string> segments;
    std::string segment;
    bool directory = false;
    for (std::size_t i = 0; i <= decoded.size(); ++i) {
        if (i < decoded.size() && decoded[i] != '/') {
            segment += decoded[i];
            continue;
        }
        // Each segment overwrites this, so the last one decides on the closing "/": "/a/b/.."
        // gives "/a/", while "/a/./b" gives "/a/b".
        directory = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            if (segments.empty()) return false;
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        segment.clear();
    }
    *path = "";
    for (const std::string& s : segments) *path += "/" + s;
    if (path->empty() || directory) *path += "/";
    return true;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

const char* contentType(const std::string& file) {
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {{".html", "text/html"}, {".htm", "text/html"},  {".txt", "text/plain"},
                 {".css", "text/css"},   {".js", "text/javascript"}, {".json", "application/json"},
                 {".png", "image/png"},  {".gif", "image/gif"},   {".jpg", "image/jpeg"}};
    for (const auto& t : types) {
        const std::size_t n = std::strlen(t.extension);
        // The name must be longer than the extension, so a bare ".html" gets the default type.
        if (file.size() > n && strcasecmp(file.c_str() + file.size() - n, t.extension) == 0) return t.type;
    }
    return "application/octet-stream";
}

std::string httpDate() {
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

}  // namespace ap13host
