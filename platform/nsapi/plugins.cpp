/*
 * Resolves function names to addresses and pairs them with parameter blocks. bindFunctions seeds a
 * registry with the builtins, then takes the Init directives in order: load-modules lines add
 * names, other lines are bound at once. Stage directives come last and so can use any loaded name.
 * The registry is then dropped, but the bound lists keep plain pointers into the libraries, which
 * must therefore stay open. runInits calls the functions of such a list.
 */
#include "plugins.h"

#include "builtins.h"
#include "pblock.h"

#include <dlfcn.h>
#include <map>

namespace nsapihost {

namespace {

using Registry = std::map<std::string, nsapi_function*, std::less<>>;

bool loadModules(const InitDirective& init, const std::string& root, Registry& registry, std::string& error) {
    std::string shlib = *findParam(init.params, "shlib");
    if (!shlib.empty() && shlib.front() != '/') shlib = root + "/" + shlib;
    // Global binding, so that a library loaded later can use the symbols of
    // one loaded before it, as with libraries preloaded into the server.
    void* image = dlopen(shlib.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!image) {
        error = "magnus.conf line " + std::to_string(init.line) + ": " + dlerror();
        return false;
    }
    const std::string& funcs = *findParam(init.params, "funcs");
    // Splits at commas and skips empty names: for "a,,b" start runs 0, 2, 3, then 5, past the size
    // 4, which ends the loop. Blanks are not trimmed and count as part of a name.
    std::size_t start = 0;
    while (start <= funcs.size()) {
        std::size_t comma = funcs.find(',', start);
        std::string name = funcs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? funcs.size() + 1 : comma + 1;
        if (name.empty()) continue;
        void* fn = dlsym(image, name.c_str());
        if (!fn) {
            error = "magnus.conf line " + std::to_string(init.line) + ": " + shlib + " has no function " + name;
            return false;
        }
        // A name already present is replaced, be it a builtin or a loaded one; directives bound
        // earlier keep the old address.
        registry[name] = reinterpret_cast<nsapi_function*>(fn);
    }
    return true;
}

bool bind(const Registry& registry, const Params& params, const std::string& where, BoundFunction& out,
          std::string& error) {
    const std::string& name = *findParam(params, "fn");
    auto found = registry.find(name);
    if (found == registry.end()) {
        error = where + ": no function named " + name;
        return false;
    }
    out.name = name;
    out.fn = found->second;
    // The block holds all the directive's parameters, fn included.
    out.pb = pblockFromParams(params);
    if (!out.pb) {
        error = where + ": out of memory";
        return false;
    }
    return true;
}

}  // namespace

bool bindFunctions(HostState& state, std::string& error) {
    Registry registry;
    for (const Builtin& b : builtins()) registry[b.name] = b.fn;
    for (const InitDirective& init : state.config.inits) {
        // Handled here and not stored, so runInits does not meet it. Other Init lines can name
        // only builtins and functions loaded by lines before them.
        if (*findParam(init.params, "fn") == "load-modules") {
            if (!loadModules(init, state.root, registry, error)) return false;
            continue;
        }
        BoundFunction bound;
        if (!bind(registry, init.params, "magnus.conf line " + std::to_string(init.line), bound, error)) return false;
        (init.late ? state.lateInits : state.serverInits).push_back(bound);
    }
    for (const StageDirective& s : state.config.stages) {
        BoundFunction bound;
        if (!bind(registry, s.params, "obj.conf line " + std::to_string(s.line), bound, error)) return false;
        state.stages[s.stage].push_back(bound);
    }
    return true;
}

bool runInits(const std::vector<BoundFunction>& inits, std::string& error) {
    for (const BoundFunction& f : inits) {
        // Only REQ_ABORTED counts as failure; REQ_NOACTION lets the run go on.
        if (f.fn(f.pb, nullptr, nullptr) == REQ_ABORTED) {
            error = "initialisation function " + f.name + " failed";
            return false;
        }
    }
    return true;
}

}  // namespace nsapihost
