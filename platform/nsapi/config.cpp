/*
 * Turns three line-based text files into one HostConfig and stops at the first error. readConfig
 * loads each file and hands its text to that file's parser; the parsers share forEachLine for
 * walking lines, splitWords for parameters and findParam for looking them up. They append to the
 * same HostConfig, so directives keep the order in which they were written. A parser reports
 * "LINE: reason" and readConfig puts the path in front. After a failure the config may be partly
 * filled.
 */
#include "config.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace nsapihost {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Calls f(lineNumber, line) for every line that is not blank or a comment.
template <typename F>
bool forEachLine(std::string_view text, F f) {
    // Blank and comment lines are counted too, so the number in an error message is the line's
    // real place in the file.
    int number = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline gives npos: substr has then taken all that is left, and
        // dropping the whole text ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        // Trimming also drops the "\r" of files with CRLF line ends, so the parsers need not deal
        // with it.
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (!f(number, line)) return false;
    }
    return true;
}

std::string at(int line, const std::string& reason) { return std::to_string(line) + ": " + reason; }

// A whole positive decimal number within [1, limit].
bool positiveNumber(std::string_view text, int limit, int& out) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check refuses trailing text such as "8x", and ec refuses empty input and values too
    // large for an int. On failure out keeps its old value, so a default is not lost.
    if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > limit) return false;
    out = v;
    return true;
}

bool truthy(std::string_view v) { return equalsNoCase(v, "on") || equalsNoCase(v, "true") || equalsNoCase(v, "yes"); }

// The word at the start of a line and the rest after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && !isSpace(line[end])) ++end;
    return {line.substr(0, end), trim(line.substr(end))};
}

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values other than EOF, and a plain char
    // above 127 may be negative.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

const std::string* findParam(const Params& params, std::string_view name) {
    // The result points into params, so it holds only while params is neither changed nor
    // destroyed.
    for (const auto& [n, v] : params)
        if (equalsNoCase(n, name)) return &v;
    return nullptr;
}

// Works from one cursor, i, that the word lambda moves forward. For example, fn="x" a=b "c d"
// gives (fn, x), (a, b) and an unnamed "c d". Parameters are appended to out, and those found
// before an unterminated quote stay there.
bool splitWords(std::string_view text, Params& out) {
    std::size_t i = 0;
    auto word = [&](std::string& into, bool stopAtEquals) {
        // A quoted word runs to the next quote, with no escapes, and may hold spaces, "=" or
        // nothing at all. An empty quoted word still produces an entry, which is how
        // QvResponseHeader receives an empty value.
        if (i < text.size() && text[i] == '"') {
            std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) return false;
            into.assign(text.substr(i + 1, close - i - 1));
            i = close + 1;
            return true;
        }
        // Only names stop at "="; a bare value keeps it, so a=b=c gives the value "b=c".
        std::size_t start = i;
        while (i < text.size() && !isSpace(text[i]) && !(stopAtEquals && text[i] == '=')) ++i;
        into.assign(text.substr(start, i - start));
        return true;
    };
    while (true) {
        while (i < text.size() && isSpace(text[i])) ++i;
        if (i == text.size()) return true;
        std::string first;
        if (!word(first, true)) return false;
        // The "=" must follow the name directly. With a space before it, the name becomes a bare
        // word and the "=" starts a parameter with an empty name.
        if (i < text.size() && text[i] == '=') {
            ++i;
            std::string value;
            if (!word(value, false)) return false;
            out.emplace_back(std::move(first), std::move(value));
        } else {
            out.emplace_back(std::string(), std::move(first));
        }
    }
}

bool parseServerXml(std::string_view text, HostConfig& config, std::string& error) {
    // The listener that a following SSLPARAMS line belongs to; null until the first one has been
    // read.
    Listener* last = nullptr;
    return forEachLine(text, [&](int number, std::string_view line) {
        // The character after the tag name is checked as well, so a longer name such as "<LSX" is
        // not taken for a listener. Lines with other elements are passed over.
        const bool listener = line.starts_with("<LS") && (line.size() == 3 || isSpace(line[3]));
        const bool sslParams = line.starts_with("<SSLPARAMS") && (line.size() == 10 || isSpace(line[10]));
        if (!listener && !sslParams) return true;
        std::string_view body = line.substr(listener ? 3 : 10);
        // The tag's end is cut off before splitting, or it would come back as a word of its own
        // after the last quoted attribute.
        if (body.ends_with("/>"))
            body.remove_suffix(2);
        else if (body.ends_with(">"))
            body.remove_suffix(1);
        Params attrs;
        if (!splitWords(body, attrs)) {
            error = at(number, "unterminated quotation");
            return false;
        }
        if (sslParams) {
            const std::string* nick = findParam(attrs, "servercertnickname");
            // Without a listener before it, or with an empty nickname, the line has no effect and
            // the default certificate name stays.
            if (last && nick && !nick->empty()) last->certNickname = *nick;
            return true;
        }
        Listener l;
        const std::string* port = findParam(attrs, "port");
        if (!port || !positiveNumber(*port, 65535, l.port)) {
            error = at(number, "a listener needs a port between 1 and 65535");
            return false;
        }
        if (const std::string* ip = findParam(attrs, "ip")) l.ip = *ip;
        if (const std::string* security = findParam(attrs, "security")) l.secure = truthy(*security);
        config.listeners.push_back(l);
        // Taken anew after each push_back, because growing the vector moves its elements and
        // leaves an older pointer dangling.
        last = &config.listeners.back();
        return true;
    });
}

bool parseMagnusConf(std::string_view text, HostConfig& config, std::string& error) {
    return forEachLine(text, [&](int number, std::string_view line) {
        auto [word, rest] = firstWord(line);
        // Each entry points at the config field it sets, so a new numeric directive needs just one
        // more row. When a directive is repeated, the last one wins.
        struct Limit {
            const char* name;
            int* value;
            int max;
        } limits[] = {{"MaxProcs", &config.maxProcs, 64},
                      {"RqThrottle", &config.threadsPerWorker, 1024},
                      {"KeepAliveTimeout", &config.keepAliveTimeout, 3600}};
        for (const Limit& l : limits) {
            if (!equalsNoCase(word, l.name)) continue;
            // The whole rest of the line must be the number: "MaxProcs 4" sets 4, while "MaxProcs
            // 4 # four" is an error, since "#" starts a comment only at the front of a line.
            if (!positiveNumber(rest, l.max, *l.value)) {
                error = at(number, std::string(l.name) + " needs a number from 1 to " + std::to_string(l.max));
                return false;
            }
            return true;
        }
        if (!equalsNoCase(word, "Init")) return true;
        InitDirective init;
        init.line = number;
        if (!splitWords(rest, init.params)) {
            error = at(number, "unterminated quotation");
            return false;
        }
        const std::string* fn = findParam(init.params, "fn");
        if (!fn || fn->empty()) {
            error = at(number, "Init needs fn=\"NAME\"");
            return false;
        }
        // Checked here so that a missing parameter is reported with its line number; the values
        // themselves are not examined.
        if (*fn == "load-modules" && (!findParam(init.params, "shlib") || !findParam(init.params, "funcs"))) {
            error = at(number, "load-modules needs shlib and funcs");
            return false;
        }
        const std::string* late = findParam(init.params, "LateInit");
        init.late = late && truthy(*late);
        config.inits.push_back(std::move(init));
        return true;
    });
}

bool parseObjConf(std::string_view text, HostConfig& config, std::string& error) {
    // The order must match the Stage enum, because the index of the matching name is cast to a
    // Stage below.
    static const char* const STAGE_NAMES[STAGE_COUNT] = {"AuthTrans",  "NameTrans", "PathCheck",
                                                         "ObjectType", "Service",   "AddLog"};
    return forEachLine(text, [&](int number, std::string_view line) {
        if (line.front() == '<') return true;
        auto [word, rest] = firstWord(line);
        Params words;
        if (!splitWords(rest, words)) {
            error = at(number, "unterminated quotation");
            return false;
        }
        if (equalsNoCase(word, "QvResponseHeader")) {
            // Exactly three words without names are accepted. An unquoted word holding "=" arrives
            // as a name and value and is refused; in quotes it stays one word. Prefix and value
            // may be empty, the header name may not.
            if (words.size() != 3 || !words[0].first.empty() || !words[1].first.empty() || !words[2].first.empty() ||
                words[1].second.empty()) {
                error = at(number, "QvResponseHeader needs PATH-PREFIX NAME VALUE");
                return false;
            }
            config.responseHeaders.push_back({words[0].second, words[1].second, words[2].second});
            return true;
        }
        for (int s = 0; s < STAGE_COUNT; ++s) {
            if (!equalsNoCase(word, STAGE_NAMES[s])) continue;
            const std::string* fn = findParam(words, "fn");
            if (!fn || fn->empty()) {
                error = at(number, std::string(STAGE_NAMES[s]) + " needs fn=\"NAME\"");
                return false;
            }
            // The directives of all stages share one list in file order, each keeping its line
            // number. fn points into words and must not be used after this move.
            config.stages.push_back({static_cast<Stage>(s), std::move(words), number});
            return true;
        }
        error = at(number, "unknown directive " + std::string(word));
        return false;
    });
}

bool readConfig(const std::string& root, HostConfig& config, std::string& error) {
    struct File {
        const char* path;
        bool (*parse)(std::string_view, HostConfig&, std::string&);
    } files[] = {{"config/server.xml", parseServerXml},
                 {"config/magnus.conf", parseMagnusConf},
                 {"config/obj.conf", parseObjConf}};
    for (const File& f : files) {
        const std::string path = root + "/" + f.path;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = path + ": cannot be read";
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        std::string reason;
        if (!f.parse(text.str(), config, reason)) {
            // The reason starts with the line number, so the message reads like
            // "ROOT/config/obj.conf:12: unknown directive Foo".
            error = path + ":" + reason;
            return false;
        }
    }
    // A server.xml without a listener element parses without error, so the lack of one is caught
    // here.
    if (config.listeners.empty()) {
        error = root + "/config/server.xml: no listener";
        return false;
    }
    return true;
}

}  // namespace nsapihost
