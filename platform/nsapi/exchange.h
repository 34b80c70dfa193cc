// One request on a connection: its NSAPI records, the stages that serve it
// and the answer that goes back.
//
// Stage order and rules: AuthTrans and NameTrans call their functions in
// order until one proceeds; PathCheck and ObjectType call them all; Service
// calls them until one does something other than REQ_NOACTION; a function
// that aborts ends the request with an error answer (the status it set when
// that is 400 or more, else 500). AddLog functions all run after the answer
// went out, on the same thread.
#pragma once

#include "connection.h"
#include "nsapi.h"

#include <cstddef>
#include <string>

namespace nsapihost {

struct Exchange {
    Session session{};
    Request request{};
    qv_netfd* conn = nullptr;
    bool headOnly = false;     // a HEAD request: no body goes out
    bool headComposed = false;  // startResponse has run
    std::string pendingHead;   // composed, not yet sent
    bool closeAfter = false;   // the connection ends after this answer
};

// Serves the requests of an accepted connection one after the other, then
// closes it: at the client's close, after KeepAliveTimeout idle seconds,
// after an answer that cannot be delimited, or when the host stops.
void serveConnection(qv_netfd* conn);

// The answer's head: status_num (200 when still 0) and srvhdrs, after the
// QvResponseHeader rules for the path have been applied. It goes out with
// the first body bytes or at the end of the request. When the answer's
// "content-length" is missing or was changed by a rule, the connection ends
// after the answer, so the client finds its end. Later calls do nothing.
bool startResponse(Session* sn, Request* rq);

// Sends body bytes (none for HEAD), composing the head first if needed.
// False when the client is gone.
bool writeBody(Session* sn, Request* rq, const void* data, std::size_t len);

}  // namespace nsapihost
