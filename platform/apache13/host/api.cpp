// Pools, header tables and the server functions that modules call. The
// functions with C linkage are exported by the executable so that a module's
// undefined references bind to them when it is loaded.

#include "host.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

struct pool {
    struct Cleanup {
        void* data;
        void (*run)(void*);
    };
    std::vector<void*> blocks;
    std::vector<Cleanup> cleanups;
};

struct table {
    std::vector<std::pair<std::string, std::string>> entries;
};

namespace ap13host {

namespace {

// The server root of the running configuration, for ap_server_root_relative.
std::string serverRoot;

void deleteTable(void* t) { delete static_cast<table*>(t); }

}  // namespace

pool* poolCreate() { return new pool; }

void poolDestroy(pool* p) {
    if (!p) return;
    // A cleanup may register another one; run until none is left.
    while (!p->cleanups.empty()) {
        const pool::Cleanup c = p->cleanups.back();
        p->cleanups.pop_back();
        c.run(c.data);
    }
    for (void* b : p->blocks) std::free(b);
    delete p;
}

void* poolAlloc(pool* p, std::size_t size) {
    void* b = std::calloc(1, size ? size : 1);
    if (!b) std::abort();
    p->blocks.push_back(b);
    return b;
}

char* poolStrdup(pool* p, const std::string& s) {
    char* copy = static_cast<char*>(poolAlloc(p, s.size() + 1));
    std::memcpy(copy, s.data(), s.size());
    return copy;
}

table* tableCreate(pool* p) {
    table* t = new table;
    p->cleanups.push_back({t, deleteTable});
    return t;
}

void tableAdd(table* t, const std::string& name, const std::string& value) { t->entries.emplace_back(name, value); }

const std::vector<std::pair<std::string, std::string>>& tableEntries(const table* t) { return t->entries; }

void setServerRoot(const std::string& root) { serverRoot = root; }

}  // namespace ap13host

extern "C" {

volatile int ap_my_generation = 0;

const char* ap_table_get(const table* t, const char* key) {
    if (!t || !key) return nullptr;
    for (const auto& [name, value] : t->entries)
        if (strcasecmp(name.c_str(), key) == 0) return value.c_str();
    return nullptr;
}

char* ap_server_root_relative(pool* p, const char* file) {
    if (!p) return nullptr;
    const std::string f = file ? file : "";
    return ap13host::poolStrdup(p, !f.empty() && f[0] == '/' ? f : ap13host::serverRoot + "/" + f);
}

void ap_register_cleanup(pool* p, void* data, void (*plain_cleanup)(void*), void (*)(void*)) {
    if (p && plain_cleanup) p->cleanups.push_back({data, plain_cleanup});
}

}  // extern "C"
