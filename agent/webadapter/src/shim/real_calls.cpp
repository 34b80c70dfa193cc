#include "real_calls.h"

#include <dlfcn.h>
#include <pthread.h>

namespace realcalls_detail {

// The table callers use: libcCalls, except entries a test has replaced.
RealCalls currentCalls;
// Set, with release order, once currentCalls is whole.
int bound;

}  // namespace realcalls_detail

using realcalls_detail::currentCalls;

namespace {

// Bound once under bindOnce; never written afterwards.
RealCalls libcCalls;
pthread_once_t bindOnce = PTHREAD_ONCE_INIT;

// The definition that follows the image this code is linked into: libc's,
// when the image is the preloaded shim.
void* nextDefinition(const char* name) { return dlsym(RTLD_NEXT, name); }

void bindRealCalls() {
    fillRealCalls(&libcCalls, nextDefinition);
    currentCalls = libcCalls;
    __atomic_store_n(&realcalls_detail::bound, 1, __ATOMIC_RELEASE);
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
    take(table->readChk, lookup, "__read_chk");
    take(table->recvChk, lookup, "__recv_chk");
}

RealCalls& realcalls_detail::bindFirst() {
    pthread_once(&bindOnce, bindRealCalls);
    return currentCalls;
}

const RealCalls& libcRealCalls() {
    pthread_once(&bindOnce, bindRealCalls);
    return libcCalls;
}
