/*
 * Maps a request's URI to a file path and answers with that file. documentRoot leaves its result
 * in rq->vars under "path" and sendFile picks it up there, so the mapping has to run before the
 * service step. sendFile answers through startResponse and writeBody, and their results decide
 * between REQ_PROCEED and REQ_ABORTED. The table ties both functions to the names a configuration
 * uses.
 */
#include "builtins.h"

#include "exchange.h"
#include "http.h"
#include "pblock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nsapihost {

namespace {

int documentRoot(pblock* pb, Session*, Request* rq) {
    const char* root = pblockFindval("root", pb);
    const char* uri = pblockFindval("uri", rq->reqpb);
    if (!root || !uri) return REQ_NOACTION;
    std::string path(root);
    // One trailing slash goes because the URI brings its own: "/srv/docs/" and "/a.txt" give
    // "/srv/docs/a.txt".
    if (!path.empty() && path.back() == '/') path.pop_back();
    path += uri;
    paramFree(pblockRemove("path", rq->vars));
    pblockNvinsert("path", path.c_str(), rq->vars);
    return REQ_PROCEED;
}

// Opens a regular file, or a directory's index.html; -1 when there is none.
int openDocument(std::string path, struct stat& st) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
        const bool directory = S_ISDIR(st.st_mode);
        close(fd);
        // Set after close, which may change errno; sendFile reads errno to choose between 403 and
        // 404.
        errno = ENOENT;
        if (!directory) return -1;
        path += path.ends_with('/') ? "index.html" : "/index.html";
    }
    errno = ENOENT;
    return -1;
}

int sendFile(pblock*, Session* sn, Request* rq) {
    const char* path = pblockFindval("path", rq->vars);
    struct stat st {};
    const int fd = path ? openDocument(path, st) : -1;
    if (fd < 0) {
        rq->status_num = static_cast<short>(errno == EACCES ? 403 : 404);
        return REQ_ABORTED;
    }
    rq->status_num = 200;
    paramFree(pblockRemove("content-length", rq->srvhdrs));
    pblockNvinsert("content-length", std::to_string(st.st_size).c_str(), rq->srvhdrs);
    // A type already set by an earlier function wins over the one derived from the path.
    if (!pblockFindval("content-type", rq->srvhdrs))
        pblockNvinsert("content-type", contentTypeFor(path), rq->srvhdrs);
    bool sent = startResponse(sn, rq);
    char buf[65536];
    // An empty file never enters this loop; its head stays pending and serveStages sends it.
    for (off_t left = st.st_size; sent && left > 0;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent = writeBody(sn, rq, buf, static_cast<std::size_t>(n));
        left -= n;
    }
    close(fd);
    return sent ? REQ_PROCEED : REQ_ABORTED;
}

const Builtin BUILTINS[] = {
    {"document-root", documentRoot},
    {"send-file", sendFile},
};

}  // namespace

std::span<const Builtin> builtins() { return BUILTINS; }

}  // namespace nsapihost
