// Blocks are singly linked lists in insertion order: the blocks of one request
// hold a few dozen entries at most, and the response head is written in the
// order its headers were set.
#include "pblock.h"

#include <cstdlib>
#include <cstring>

namespace nsapihost {

// The zero bytes from calloc give count 0 and a null head, which is the empty list.
pblock* pblockCreate() { return static_cast<pblock*>(std::calloc(1, sizeof(pblock))); }

void pblockFree(pblock* pb) {
    if (!pb) return;
    for (pb_entry* e = pb->head; e;) {
        pb_entry* next = e->next;
        paramFree(e->param);
        std::free(e);
        e = next;
    }
    std::free(pb);
}

// All or nothing: a failed insert also releases the parameters copied before it.
pblock* pblockFromParams(const Params& params) {
    pblock* pb = pblockCreate();
    if (!pb) return nullptr;
    for (const auto& [name, value] : params) {
        if (!pblockNvinsert(name.c_str(), value.c_str(), pb)) {
            pblockFree(pb);
            return nullptr;
        }
    }
    return pb;
}

// Among duplicates the earliest inserted wins. The result points into the block, so it must not be
// used once that parameter is freed.
char* pblockFindval(const char* name, const pblock* pb) {
    if (!name || !pb) return nullptr;
    for (const pb_entry* e = pb->head; e; e = e->next)
        if (std::strcmp(e->param->name, name) == 0) return e->param->value;
    return nullptr;
}

pb_param* pblockNvinsert(const char* name, const char* value, pblock* pb) {
    if (!name || !value || !pb) return nullptr;
    pb_param* pp = static_cast<pb_param*>(std::malloc(sizeof(pb_param)));
    pb_entry* entry = static_cast<pb_entry*>(std::malloc(sizeof(pb_entry)));
    char* n = strdup(name);
    char* v = strdup(value);
    // The four allocations are tested together; free ignores null, so whichever succeeded are
    // released and the block stays unchanged.
    if (!pp || !entry || !n || !v) {
        std::free(pp);
        std::free(entry);
        std::free(n);
        std::free(v);
        return nullptr;
    }
    *pp = {n, v};
    *entry = {pp, nullptr};
    // tail addresses the link to fill, which is head itself in an empty block, so the first insert
    // needs no special case.
    pb_entry** tail = &pb->head;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    ++pb->count;
    return pp;
}

pb_param* pblockRemove(const char* name, pblock* pb) {
    if (!name || !pb) return nullptr;
    // link addresses the pointer that leads to e, so unlinking the first entry or a later one is
    // the same store. Only the entry is freed; the parameter passes to the caller.
    for (pb_entry** link = &pb->head; *link; link = &(*link)->next) {
        pb_entry* e = *link;
        if (std::strcmp(e->param->name, name) != 0) continue;
        *link = e->next;
        pb_param* pp = e->param;
        std::free(e);
        --pb->count;
        return pp;
    }
    return nullptr;
}

void paramFree(pb_param* pp) {
    if (!pp) return;
    std::free(pp->name);
    std::free(pp->value);
    std::free(pp);
}

}  // namespace nsapihost
