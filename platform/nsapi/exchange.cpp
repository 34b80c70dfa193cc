/*
 * Reads requests from a connection, runs the configured stages for each and composes the answers.
 * serveConnection loops over requests, serveRequest builds the Exchange with its pblocks, and
 * serveStages calls the bound functions. Those answer through startResponse and writeBody, which
 * find the Exchange through sn->csd. The head is composed once and held in pendingHead so that it
 * leaves together with the first piece of body. closeAfter gathers the reasons to end the
 * connection; once the head is composed, setting it no longer changes what the client is told.
 */
#include "exchange.h"

#include "host_state.h"
#include "http.h"
#include "pblock.h"

#include <charconv>
#include <ctime>

namespace nsapihost {

namespace {

constexpr std::size_t MAX_HEAD = 16384;
// How long a client may pause inside a request head or body.
constexpr int READ_TIMEOUT_MS = 10000;

Exchange* exchangeOf(Session* sn) { return sn && sn->csd ? sn->csd->exchange : nullptr; }

// A whole non-negative decimal number.
bool parseLength(const char* text, long long& out) {
    if (!text || !*text) return false;
    const char* end = text;
    while (*end) ++end;
    auto [stop, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && stop == end && out >= 0;
}

// Where the head ends: the offset of its blank line and that line's length
// with the line end before it; npos while it is incomplete.
std::size_t headEnd(const std::string& in, std::size_t& terminator) {
    // Both CRLF and bare LF line ends are accepted, and the earlier blank line wins, so that one
    // inside a body is not taken for the end of the head. For "GET / HTTP/1.1\r\n\r\n" the offset
    // is 14 and the terminator 4.
    std::size_t crlf = in.find("\r\n\r\n");
    std::size_t lf = in.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        terminator = 4;
        return crlf;
    }
    terminator = 2;
    return lf;
}

// An answer written without any stage: a head that cannot be read.
void answerUnreadable(qv_netfd* conn, int status) {
    const std::string body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                             "\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    connWrite(conn, head, body);
}

// Removes before inserting, so that an error answer does not carry a second content-type or
// content-length beside one left by a stage.
void setHeader(pblock* pb, const char* name, const std::string& value) {
    paramFree(pblockRemove(name, pb));
    pblockNvinsert(name, value.c_str(), pb);
}

void sendError(Exchange& ex, int status) {
    if (ex.headComposed) {
        // Part of an answer is out already: only ending the connection tells
        // the client that it is cut short.
        ex.closeAfter = true;
        return;
    }
    Request* rq = &ex.request;
    rq->status_num = static_cast<short>(status);
    const std::string body = "<html><head><title>" + std::to_string(status) + " " + reasonPhrase(status) +
                             "</title></head><body><h1>" + reasonPhrase(status) + "</h1></body></html>\n";
    setHeader(rq->srvhdrs, "content-type", "text/html");
    setHeader(rq->srvhdrs, "content-length", std::to_string(body.size()));
    writeBody(&ex.session, rq, body.data(), body.size());
}

// Runs a stage's functions as its kind requires; REQ_ABORTED ends the request.
int runStage(Stage stage, Exchange& ex) {
    for (const BoundFunction& f : host.stages[stage]) {
        const int r = f.fn(f.pb, &ex.session, &ex.request);
        if (r == REQ_ABORTED) return REQ_ABORTED;
        // AuthTrans and NameTrans stop at the first function that returns REQ_PROCEED, and Service
        // at the first that returns other than REQ_NOACTION. The remaining stages run every
        // function unless one aborts.
        const bool endsStage = (stage == AUTH_TRANS || stage == NAME_TRANS) ? r == REQ_PROCEED
                               : stage == SERVICE                           ? r != REQ_NOACTION
                                                                            : false;
        if (endsStage) return r;
    }
    return REQ_NOACTION;
}

void serveStages(Exchange& ex) {
    int r = REQ_NOACTION;
    for (Stage s : {AUTH_TRANS, NAME_TRANS, PATH_CHECK, OBJECT_TYPE, SERVICE}) {
        r = runStage(s, ex);
        if (r == REQ_ABORTED) break;
    }
    // Reached as well when no Service function took the request. A status from 400 to 599 set by a
    // function is kept, such as the 404 of send-file; others, including an unset 0, become 500.
    if (r == REQ_ABORTED || !ex.headComposed) {
        const int status = ex.request.status_num;
        sendError(ex, status >= 400 && status <= 599 ? status : 500);
    }
    // Sends a head that no body followed, as when a function called startResponse but had nothing
    // to write.
    if (!ex.pendingHead.empty()) writeBody(&ex.session, &ex.request, nullptr, 0);
}

// Reads and drops a request body of the given length; false when the client
// does not send it.
bool discardBody(qv_netfd* conn, long long length) {
    while (true) {
        const auto have = static_cast<long long>(conn->in.size());
        // Removes just the body, leaving bytes of a following request in conn->in. For a length of
        // 100 with 30 bytes buffered, those 30 are dropped and 70 remain to be read.
        if (have >= length) {
            conn->in.erase(0, static_cast<std::size_t>(length));
            return true;
        }
        length -= have;
        conn->in.clear();
        if (connFill(conn, READ_TIMEOUT_MS) == 0) return false;
    }
}

bool wantsKeepAlive(const RequestHead& head) {
    const std::string* connection = headerValue(head, "connection");
    // HTTP/1.1 connections stay open unless the client says close; with other protocols the client
    // must ask for keep-alive.
    if (head.protocol == "HTTP/1.1") return !connection || !equalsNoCase(*connection, "close");
    return connection && equalsNoCase(*connection, "keep-alive");
}

// Serves one request whose head has been read; false when the connection
// must end after it.
bool serveRequest(qv_netfd* conn, const RequestHead& head, time_t arrival) {
    // Lives on this stack frame, so the session, the request and conn->exchange are valid only
    // until this function returns.
    Exchange ex;
    ex.conn = conn;
    ex.headOnly = head.method == "HEAD";
    ex.closeAfter = !wantsKeepAlive(head);
    Session* sn = &ex.session;
    Request* rq = &ex.request;
    sn->csd = conn;
    sn->client = pblockCreate();
    rq->reqpb = pblockCreate();
    rq->headers = pblockCreate();
    rq->srvhdrs = pblockCreate();
    rq->vars = pblockCreate();
    rq->req_start = arrival;
    bool usable = sn->client && rq->reqpb && rq->headers && rq->srvhdrs && rq->vars;
    if (usable) {
        pblockNvinsert("ip", conn->clientIp.c_str(), sn->client);
        pblockNvinsert("clf-request", head.requestLine.c_str(), rq->reqpb);
        pblockNvinsert("method", head.method.c_str(), rq->reqpb);
        pblockNvinsert("uri", head.uri.c_str(), rq->reqpb);
        pblockNvinsert("protocol", head.protocol.c_str(), rq->reqpb);
        if (!head.query.empty()) pblockNvinsert("query", head.query.c_str(), rq->reqpb);
        for (const auto& [name, value] : head.headers) pblockNvinsert(name.c_str(), value.c_str(), rq->headers);
    }

    // The body is read before the stages run, so that a client waiting for
    // "100 Continue" is not left waiting. A body whose end cannot be told
    // (chunked, or a length that is no number) is not read at all, and the
    // connection ends after the answer.
    long long bodyLength = 0;
    const std::string* length = headerValue(head, "content-length");
    if (headerValue(head, "transfer-encoding") || (length && !parseLength(length->c_str(), bodyLength))) {
        ex.closeAfter = true;
    } else if (bodyLength > 0) {
        const std::string* expect = headerValue(head, "expect");
        // If bytes have already arrived the client is not waiting for the interim answer, so it is
        // left out.
        if (expect && equalsNoCase(*expect, "100-continue") && conn->in.empty())
            connWrite(conn, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!discardBody(conn, bodyLength)) ex.closeAfter = true;
    }
    // Checked before the stages run, while the head can still announce that the connection will
    // close.
    if (host.stopping.load(std::memory_order_relaxed)) ex.closeAfter = true;

    // From here startResponse and writeBody can find the exchange; before this they return false.
    conn->exchange = &ex;
    if (usable) {
        serveStages(ex);
        // Logging runs even when a stage aborted, and after the answer, so status_num is final.
        // The return values are ignored.
        for (const BoundFunction& f : host.stages[ADD_LOG]) f.fn(f.pb, sn, rq);
    } else {
        answerUnreadable(conn, 500);
        ex.closeAfter = true;
    }
    // Cleared before ex goes out of scope, since conn outlives it.
    conn->exchange = nullptr;

    pblockFree(sn->client);
    pblockFree(rq->reqpb);
    pblockFree(rq->headers);
    pblockFree(rq->srvhdrs);
    pblockFree(rq->vars);
    return !ex.closeAfter;
}

}  // namespace

bool startResponse(Session* sn, Request* rq) {
    Exchange* ex = exchangeOf(sn);
    // Refuses a Request other than the one in hand, so that its headers cannot end up in this
    // answer.
    if (!ex || rq != &ex->request) return false;
    if (ex->headComposed) return true;
    // Later calls return at the check above, so changes to srvhdrs or status_num after the first
    // call do not reach the client.
    ex->headComposed = true;
    if (rq->status_num == 0) rq->status_num = 200;

    const char* declared = pblockFindval("content-length", rq->srvhdrs);
    // A copy is needed because a rule below may free the parameter that declared points to; after
    // that, declared is only tested for null.
    const std::string lengthBefore = declared ? declared : "";
    const char* uri = pblockFindval("uri", rq->reqpb);
    // Rules apply in file order, each seeing the result of the ones before. Every header of the
    // rule's name is removed first, so a value replaces rather than adds, and an empty value only
    // removes.
    for (const ResponseHeaderRule& rule : host.config.responseHeaders) {
        if (!uri || !std::string_view(uri).starts_with(rule.prefix)) continue;
        for (pb_entry* e = rq->srvhdrs->head; e;) {
            // Taken before the removal, after which e must not be used.
            pb_entry* next = e->next;
            if (equalsNoCase(e->param->name, rule.name)) paramFree(pblockRemove(e->param->name, rq->srvhdrs));
            e = next;
        }
        if (!rule.value.empty()) pblockNvinsert(rule.name.c_str(), rule.value.c_str(), rq->srvhdrs);
    }
    const char* lengthAfter = pblockFindval("content-length", rq->srvhdrs);
    // Without a declared length, or with one that a rule altered or removed, the client can tell
    // the end of the body only by the connection closing.
    if (!declared || !lengthAfter || lengthBefore != lengthAfter) ex->closeAfter = true;

    std::string& h = ex->pendingHead;
    h = "HTTP/1.1 " + std::to_string(rq->status_num) + " " + reasonPhrase(rq->status_num) + "\r\n";
    for (const pb_entry* e = rq->srvhdrs->head; e; e = e->next)
        h.append(e->param->name).append(": ").append(e->param->value).append("\r\n");
    const char* protocol = pblockFindval("protocol", rq->reqpb);
    // HTTP/1.1 keeps connections open by default, so only HTTP/1.0 clients need to be told that
    // this one stays.
    if (ex->closeAfter)
        h += "Connection: close\r\n";
    else if (protocol && std::string_view(protocol) == "HTTP/1.0")
        h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return true;
}

bool writeBody(Session* sn, Request* rq, const void* data, std::size_t len) {
    Exchange* ex = exchangeOf(sn);
    if (!ex || rq != &ex->request || !startResponse(sn, rq)) return false;
    // HEAD answers drop the body here, so service functions need not treat HEAD apart. Null data
    // makes the call a mere flush of the pending head.
    std::string_view body(static_cast<const char*>(data), ex->headOnly || !data ? 0 : len);
    if (ex->pendingHead.empty() && body.empty()) return true;
    const bool sent = connWrite(ex->conn, ex->pendingHead, body);
    // Cleared whether or not the write worked, so the head is not sent twice; a failed write ends
    // the connection instead.
    ex->pendingHead.clear();
    if (!sent) ex->closeAfter = true;
    return sent;
}

void serveConnection(qv_netfd* conn) {
    // The configuration caps the timeout at 3600 seconds, so the product, 3600000, fits an int.
    const int idleMs = host.config.keepAliveTimeout * 1000;
    while (!host.stopping.load(std::memory_order_relaxed)) {
        // Bytes left over from the previous read are the start of the next request, so there is no
        // idle wait for them.
        if (conn->in.empty() && connFill(conn, idleMs) == 0) break;
        // Taken once the first bytes are there, so req_start does not include the idle time before
        // the request.
        const time_t arrival = time(nullptr);
        std::size_t terminator = 0;
        std::size_t end;
        bool complete = true;
        while ((end = headEnd(conn->in, terminator)) == std::string::npos) {
            if (conn->in.size() > MAX_HEAD || connFill(conn, READ_TIMEOUT_MS) == 0) {
                complete = false;
                break;
            }
        }
        if (!complete) {
            // Only an oversized head gets an answer; a client that left or paused too long is just
            // disconnected.
            if (conn->in.size() > MAX_HEAD) answerUnreadable(conn, 413);
            break;
        }
        RequestHead head;
        // The limit is tested again because one connFill can add up to 16384 bytes, so a complete
        // head may end beyond MAX_HEAD without the loop having stopped.
        const bool parsed = end <= MAX_HEAD && parseRequestHead(std::string_view(conn->in).substr(0, end), head);
        // Must come before serveRequest, which expects conn->in to start with the request's body.
        conn->in.erase(0, end + terminator);
        if (!parsed) {
            answerUnreadable(conn, end > MAX_HEAD ? 413 : 400);
            break;
        }
        if (!serveRequest(conn, head, arrival)) break;
    }
    connClose(conn);
}

}  // namespace nsapihost
