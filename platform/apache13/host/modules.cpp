// Loading module images (LoadModule) and calling their handler slots.
//
// The first module loaded decides the server's flavour, as a real server is
// built for one record layout: a later module whose magic cookie names the
// other flavour is refused, like a record whose version stamp is not the
// flavour's own.

#include "host.h"

#include <dlfcn.h>

namespace ap13host {

namespace {

bool flavourOf(const module* m, Flavour* f) {
    if (m->magic == AP13_PLAIN_MAGIC_COOKIE) *f = Flavour::plain;
    else if (m->magic == AP13_EAPI_MAGIC_COOKIE) *f = Flavour::eapi;
    else return false;
    return true;
}

int minorOf(Flavour f) { return f == Flavour::eapi ? AP13_EAPI_MAGIC_MINOR : AP13_PLAIN_MAGIC_MINOR; }

// Checks one record against the server's flavour (fixing it for the first).
bool acceptRecord(const ModuleLine& line, const module* m, bool first, Flavour* serverFlavour, std::string* error) {
    const std::string what = "module record `" + line.record + "' in " + line.path;
    Flavour f;
    if (!flavourOf(m, &f)) {
        *error = what + " has no known magic cookie: not a module of this server";
        return false;
    }
    if (first) *serverFlavour = f;
    if (f != *serverFlavour) {
        *error = what + " is an " + flavourName(f) + " module; this server runs " + flavourName(*serverFlavour) +
                 " modules: refused";
        return false;
    }
    if (m->version != AP13_MODULE_MAGIC_MAJOR || m->minor_version != minorOf(f)) {
        *error = what + " has API version " + std::to_string(m->version) + "." + std::to_string(m->minor_version) +
                 "; this server takes " + std::to_string(AP13_MODULE_MAGIC_MAJOR) + "." +
                 std::to_string(minorOf(f)) + ": refused";
        return false;
    }
    return true;
}

}  // namespace

const char* flavourName(Flavour f) { return f == Flavour::eapi ? "EAPI" : "AP13"; }

bool loadModules(const Config& config, ModuleSet* set, std::string* error) {
    *set = ModuleSet{};
    for (const ModuleLine& line : config.modules) {
        void* handle = dlopen(line.path.c_str(), RTLD_NOW);
        if (!handle) {
            *error = "cannot load " + line.path + ": " + dlerror();
            unloadModules(set);
            return false;
        }
        auto* m = static_cast<module*>(dlsym(handle, line.record.c_str()));
        if (!m) {
            *error = "no module record `" + line.record + "' in " + line.path;
        } else if (acceptRecord(line, m, set->list.empty(), &set->flavour, error)) {
            m->module_index = static_cast<int>(set->list.size());
            m->dynamic_load_handle = handle;
            m->next = nullptr;
            if (!set->list.empty()) set->list.back().rec->next = m;
            set->list.push_back({.record = line.record, .path = line.path, .handle = handle, .rec = m});
            continue;
        }
        dlclose(handle);
        unloadModules(set);
        return false;
    }
    return true;
}

void unloadModules(ModuleSet* set) {
    // Newest first, so a module that binds to an older one goes before it.
    for (auto it = set->list.rbegin(); it != set->list.rend(); ++it) dlclose(it->handle);
    set->list.clear();
}

void runInit(const ModuleSet& set, server_rec* s, pool* p) {
    for (const auto& m : set.list)
        if (m.rec->init) m.rec->init(s, p);
}

void runChildInit(const ModuleSet& set, server_rec* s, pool* p) {
    for (const auto& m : set.list)
        if (m.rec->child_init) m.rec->child_init(s, p);
}

void runChildExit(const ModuleSet& set, server_rec* s, pool* p) {
    for (const auto& m : set.list)
        if (m.rec->child_exit) m.rec->child_exit(s, p);
}

void runLogger(const ModuleSet& set, request_rec* r) {
    for (const auto& m : set.list)
        if (m.rec->logger) m.rec->logger(r);
}

int runPostReadRequest(const ModuleSet& set, request_rec* r) {
    for (const auto& m : set.list) {
        const int result = m.rec->post_read_request ? m.rec->post_read_request(r) : AP13_DECLINED;
        if (result != AP13_DECLINED && result != AP13_OK) return result;
    }
    return AP13_DECLINED;
}

int runTranslate(const ModuleSet& set, request_rec* r) {
    for (const auto& m : set.list) {
        const int result = m.rec->translate_handler ? m.rec->translate_handler(r) : AP13_DECLINED;
        if (result != AP13_DECLINED) return result;
    }
    return AP13_DECLINED;
}

}  // namespace ap13host
