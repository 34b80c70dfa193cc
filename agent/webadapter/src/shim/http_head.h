// The heads of HTTP requests and responses as the socket shim sees them: the
// first bytes of a read or of a write, cut wherever the server's call cut
// them. Pure functions on the caller's bytes: no system call, no allocation,
// nothing written to the bytes, and nothing read beyond the given length (no
// terminating NUL is expected). They run on the first read of every request
// and the first write of every response.
//
// White space is a blank or a horizontal tab. A number is the run of decimal
// digits at a place (0 when there is none), saturating at INT32_MAX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Where a request's URI and Host value lie in the bytes given to
// parseHttpHeader. A field that was not found, or was found empty, has offset
// 0 and length 0, so bytes + offset is always a valid place in the bytes.
struct HttpRequestHead {
    int32_t uriOffset;
    int32_t uriLength;
    int32_t hostOffset;
    int32_t hostLength;
};

// What a response head says about the response's status.
struct HttpResponseHead {
    int32_t status;    // the status line's code, 0 when there is none
    int32_t qvStatus;  // the last "Qv-Status:" line's number, 0 when there is none
};

// Finds the URI and the Host value of a request head. The method is
// recognised by its first letters alone and skipped by its length; bytes that
// do not start like a method give neither field. The URI runs up to white
// space, CR or LF. The header lines are examined until one is "Host:" (this
// case only, after any white space), a line starts with a NUL byte, or the
// empty line that ends the head; the Host value runs up to white space or any
// control character. Where the bytes run out the scan stops with what it has
// found, a field cut by the end included. Lengths beyond INT32_MAX are read as
// INT32_MAX (no read returns more).
void parseHttpHeader(const void* bytes, std::size_t length, HttpRequestHead* head);

// Reads the status code of a response head (the number after the status
// line's first word) and the "Qv-Status:" override (this case only, after any
// white space; a later line replaces an earlier one) from the header lines
// that precede a line starting with NUL or the empty line.
void parseHttpWriteHeader(const void* bytes, std::size_t length, HttpResponseHead* head);

// 1 if the bytes are at least four long and begin with "HTTP" in any mix of
// case (the only writes whose head parseHttpWriteHeader is asked to read), else 0.
// Inline: every write call that starts a response asks.
inline int beginsHttpResponse(const void* bytes, std::size_t length) {
    if (length < 4) return 0;
    // Setting bit 5 of a byte folds exactly the two cases of a letter together.
    std::uint32_t word, http;
    std::memcpy(&word, bytes, 4);
    std::memcpy(&http, "http", 4);
    return (word | 0x20202020U) == http ? 1 : 0;
}
