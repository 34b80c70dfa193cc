// The stand-in server's readers of outside text: the first byte chooses the
// reader (request head, server.xml, magnus.conf, obj.conf), the rest is its
// input. Every reader must stay within its input and keep what it accepts
// consistent.
#include "config.h"
#include "http.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    nsapihost::HostConfig config;
    std::string error;
    switch (data[0] % 4) {
    case 0: {
        nsapihost::RequestHead head;
        if (nsapihost::parseRequestHead(text, head) &&
            (head.uri.empty() || head.uri.front() != '/' || head.uri.find('\0') != std::string::npos))
            std::abort();
        break;
    }
    case 1:
        if (nsapihost::parseServerXml(text, config, error))
            for (const auto& l : config.listeners)
                if (l.port < 1 || l.port > 65535) std::abort();
        break;
    case 2:
        if (nsapihost::parseMagnusConf(text, config, error) && (config.maxProcs < 1 || config.threadsPerWorker < 1))
            std::abort();
        break;
    default:
        if (nsapihost::parseObjConf(text, config, error))
            for (const auto& s : config.stages)
                if (!nsapihost::findParam(s.params, "fn")) std::abort();
        break;
    }
    return 0;
}
