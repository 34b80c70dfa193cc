// The host's three configuration files, read in the subset of their syntax
// that the stand-in serves:
//
// config/server.xml   one listener element per line, attributes on that line:
//                       <LS id="ls1" ip="127.0.0.1" port="8080" security="off"/>
//                     a TLS listener (security on, true or yes) names its
//                     certificate by a child element on a following line,
//                       <SSLPARAMS servercertnickname="NAME"/>
//                     meaning config/NAME.pem, which holds the certificate and
//                     its key; without one the nickname is "Server-Cert".
// config/magnus.conf  Init fn="load-modules" shlib="PATH" funcs="a,b"
//                     Init fn="NAME" [LateInit="yes"] [name="value" ...]
//                     MaxProcs N          worker processes (1)
//                     RqThrottle N        request threads per worker (8)
//                     KeepAliveTimeout N  seconds an idle connection is kept (15)
//                     other directives are passed over.
// config/obj.conf     AuthTrans, NameTrans, PathCheck, ObjectType, Service and
//                     AddLog lines, each fn="NAME" [name="value" ...];
//                     <Object> lines are passed over (one default object);
//                     QvResponseHeader PATH-PREFIX NAME VALUE adds NAME: VALUE
//                     to the answers for paths under the prefix ("" as VALUE
//                     removes the header instead).
//
// Directive words and attribute names are compared without regard to case;
// "#" starts a comment line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nsapihost {

// A directive's parameters in the order written.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Listener {
    std::string ip;  // "any", "0.0.0.0" or empty: every address
    int port = 0;
    bool secure = false;
    std::string certNickname = "Server-Cert";
};

// An Init line of magnus.conf; load-modules lines among them.
struct InitDirective {
    Params params;  // fn first, as written
    bool late = false;
    int line = 0;
};

enum Stage { AUTH_TRANS, NAME_TRANS, PATH_CHECK, OBJECT_TYPE, SERVICE, ADD_LOG, STAGE_COUNT };

struct StageDirective {
    Stage stage = AUTH_TRANS;
    Params params;  // fn among them
    int line = 0;
};

struct ResponseHeaderRule {
    std::string prefix;
    std::string name;
    std::string value;  // empty: the header is removed
};

struct HostConfig {
    std::vector<Listener> listeners;
    std::vector<InitDirective> inits;
    int maxProcs = 1;
    int threadsPerWorker = 8;
    int keepAliveTimeout = 15;
    std::vector<StageDirective> stages;
    std::vector<ResponseHeaderRule> responseHeaders;
};

// Each reader takes a file's text; false with "LINE: reason" in error.
bool parseServerXml(std::string_view text, HostConfig& config, std::string& error);
bool parseMagnusConf(std::string_view text, HostConfig& config, std::string& error);
bool parseObjConf(std::string_view text, HostConfig& config, std::string& error);

// Reads config/server.xml, config/magnus.conf and config/obj.conf under the
// server root; false with the file and reason in error.
bool readConfig(const std::string& root, HostConfig& config, std::string& error);

// name="value", name=value and "quoted words", separated by white space.
// Bare words come back with an empty name. False on an unterminated quote.
bool splitWords(std::string_view text, Params& out);

// The value of the first parameter of that name (compared without case).
const std::string* findParam(const Params& params, std::string_view name);

bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace nsapihost
