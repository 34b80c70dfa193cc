#include "real_calls.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

// Bound once under bindOnce; never written afterwards.
RealCalls libcCalls;
// The table callers use: libcCalls, except entries a test has replaced.
RealCalls currentCalls;
pthread_once_t bindOnce = PTHREAD_ONCE_INIT;

// The definition that follows the image this code is linked into: libc's,
// when the image is the preloaded shim.
void* nextDefinition(const char* name) { return dlsym(RTLD_NEXT, name); }

void bindRealCalls() {
    fillRealCalls(&libcCalls, nextDefinition);
    currentCalls = libcCalls;
}

template <typename Function>
void take(Function*& entry, void* (*lookup)(const char*), const char* name) {
    entry = reinterpret_cast<Function*>(lookup(name));
}

}  // namespace

void fillRealCalls(RealCalls* table, void* (*lookup)(const char* name)) {
    take(table->listen, lookup, "listen");
    take(table->accept, lookup, "accept");
    take(table->accept4, lookup, "accept4");
    take(table->close, lookup, "close");
    take(table->read, lookup, "read");
    take(table->recv, lookup, "recv");
    take(table->readv, lookup, "readv");
    take(table->write, lookup, "write");
    take(table->send, lookup, "send");
    take(table->writev, lookup, "writev");
    take(table->sendfile, lookup, "sendfile");
#ifdef __linux__
    take(table->sendfile64, lookup, "sendfile64");
#endif
}

RealCalls& realCalls() {
    pthread_once(&bindOnce, bindRealCalls);
    return currentCalls;
}

const RealCalls& libcRealCalls() {
    pthread_once(&bindOnce, bindRealCalls);
    return libcCalls;
}
