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

template <typename Function>
void take(Function*& entry, void* (*lookup)(const char*), const char* name) {
    entry = reinterpret_cast<Function*>(lookup(name));
}

// Entry by entry, each an atomic store: a caller may read an entry with
// boundEntry while the table is being bound.
template <typename Function>
void publish(Function*& entry, Function* value) {
    __atomic_store_n(&entry, value, __ATOMIC_RELEASE);
}

void publishTable(RealCalls& to, const RealCalls& from) {
    publish(to.listen, from.listen);
    publish(to.accept, from.accept);
    publish(to.accept4, from.accept4);
    publish(to.close, from.close);
    publish(to.read, from.read);
    publish(to.recv, from.recv);
    publish(to.readv, from.readv);
    publish(to.write, from.write);
    publish(to.send, from.send);
    publish(to.writev, from.writev);
    publish(to.recvfrom, from.recvfrom);
    publish(to.recvmsg, from.recvmsg);
    publish(to.sendto, from.sendto);
    publish(to.sendmsg, from.sendmsg);
    publish(to.sendfile, from.sendfile);
#ifdef __linux__
    publish(to.sendfile64, from.sendfile64);
#endif
    publish(to.readChk, from.readChk);
    publish(to.recvChk, from.recvChk);
}

void bindRealCalls() {
    fillRealCalls(&libcCalls, nextDefinition);
    publishTable(currentCalls, libcCalls);
    __atomic_store_n(&realcalls_detail::bound, 1, __ATOMIC_RELEASE);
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
    take(table->recvfrom, lookup, "recvfrom");
    take(table->recvmsg, lookup, "recvmsg");
    take(table->sendto, lookup, "sendto");
    take(table->sendmsg, lookup, "sendmsg");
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
