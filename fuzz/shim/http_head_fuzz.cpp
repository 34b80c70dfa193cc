// The head parsers on arbitrary bytes, held in a heap buffer of exactly their
// size so that AddressSanitizer reports any read past them. Each result is
// compared with a plain byte-by-byte reading of the same grammar, which the
// word-at-a-time and memchr scans must agree with, and the bytes must be
// unchanged afterwards.
#include "http_head.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reads each input twice, once with the parsers under test and once with the reference readers
// here, and aborts on the first difference. Both reference readers move one index forward only:
// skipBlanks, nextLine and number each continue from where the last step stopped. Header lines are
// taken until headEnds holds or no line feed is left.
bool blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool endsToken(unsigned char c) { return blank(c) || c == '\r' || c == '\n'; }

std::size_t skipBlanks(const unsigned char* b, std::size_t n, std::size_t i) {
    while (i < n && blank(b[i])) ++i;
    return i;
}

// The index after the next line feed at or after i, or n + 1 when there is none.
std::size_t nextLine(const unsigned char* b, std::size_t n, std::size_t i) {
    while (i < n && b[i] != '\n') ++i;
    // With n = 4 and the only line feed at index 3 this gives 4, and with no line feed it gives 5;
    // the header loops stop on either.
    return i < n ? i + 1 : n + 1;
}

bool headEnds(const unsigned char* b, std::size_t n, std::size_t i) {
    // Tested at the start of a line, before blanks are skipped, so a line holding a blank and then
    // CR LF does not end the head. A lone CR or a bare line feed does not end it either.
    return i >= n || b[i] == 0 || (b[i] == '\r' && i + 1 < n && b[i + 1] == '\n');
}

int32_t number(const unsigned char* b, std::size_t n, std::size_t& i) {
    int64_t value = 0;
    for (; i < n && b[i] >= '0' && b[i] <= '9'; ++i) {
        value = value * 10 + (b[i] - '0');
        // Clamping at every digit keeps the next multiplication far inside int64_t, so a digit run
        // of any length is consumed and 2147483648 reads as 2147483647.
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

HttpRequestHead referenceRequest(const unsigned char* b, std::size_t n) {
    HttpRequestHead head{};
    std::size_t i = skipBlanks(b, n, 0);
    std::size_t method = 0;
    if (i < n) {
        const unsigned char c = b[i];
        if (c == 'G' || c == 'P') {
            if (i + 1 < n && b[i + 1] == 'O') method = 4;
            else if (i + 2 < n && (b[i + 1] == 'E' || b[i + 1] == 'U') && b[i + 2] == 'T') method = 3;
        } else if (c == 'H') method = 4;
        else if (c == 'T') method = 5;
        else if (c == 'D') method = 6;
        else if (c == 'O') method = 7;
    }
    // At least one byte must follow the method, but it need not be a blank.
    if (method == 0 || i + method >= n) return head;
    i = skipBlanks(b, n, i + method);
    const std::size_t uri = i;
    while (i < n && !endsToken(b[i])) ++i;
    // For "GET /a HTTP" the target starts at 4 and the scan stops at 6, so the length is 2. An
    // empty target leaves zeros, yet Host is still looked for.
    if (i > uri) head = {static_cast<int32_t>(uri), static_cast<int32_t>(i - uri), 0, 0};
    for (i = nextLine(b, n, i); i <= n && !headEnds(b, n, i); i = nextLine(b, n, i)) {
        i = skipBlanks(b, n, i);
        // i never passes n here, so the unsigned n - i cannot wrap.
        if (n - i >= 5 && std::memcmp(b + i, "Host:", 5) == 0) {
            i = skipBlanks(b, n, i + 5);
            const std::size_t host = i;
            while (i < n && b[i] > 0x20 && b[i] != 0x7f) ++i;
            if (i > host) {
                head.hostOffset = static_cast<int32_t>(host);
                head.hostLength = static_cast<int32_t>(i - host);
            }
            // The first Host line ends the search even when its value is empty.
            break;
        }
    }
    return head;
}

HttpResponseHead referenceResponse(const unsigned char* b, std::size_t n) {
    HttpResponseHead head{};
    std::size_t i = skipBlanks(b, n, 0);
    while (i < n && !endsToken(b[i])) ++i;
    i = skipBlanks(b, n, i);
    head.status = number(b, n, i);
    for (i = nextLine(b, n, i); i <= n && !headEnds(b, n, i); i = nextLine(b, n, i)) {
        i = skipBlanks(b, n, i);
        if (n - i >= 10 && std::memcmp(b + i, "Qv-Status:", 10) == 0) {
            i = skipBlanks(b, n, i + 10);
            // There is no break, so the last Qv-Status line wins, and one without digits sets 0.
            head.qvStatus = number(b, n, i);
        }
    }
    return head;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
    // An empty input may come with a null data pointer, which memcpy must not be given.
    if (size) std::memcpy(bytes.get(), data, size);

    HttpRequestHead request;
    parseHttpHeader(bytes.get(), size, &request);
    const HttpRequestHead expectedRequest = referenceRequest(bytes.get(), size);
    // request starts uninitialised, so a dependable match needs the parser to fill the whole
    // struct, even for input it rejects.
    check(std::memcmp(&request, &expectedRequest, sizeof request) == 0);

    HttpResponseHead response;
    parseHttpWriteHeader(bytes.get(), size, &response);
    const HttpResponseHead expectedResponse = referenceResponse(bytes.get(), size);
    check(response.status == expectedResponse.status && response.qvStatus == expectedResponse.qvStatus);

    const bool http = size >= 4 && (bytes[0] == 'H' || bytes[0] == 'h') && (bytes[1] == 'T' || bytes[1] == 't') &&
                      (bytes[2] == 'T' || bytes[2] == 't') && (bytes[3] == 'P' || bytes[3] == 'p');
    check(beginsHttpResponse(bytes.get(), size) == (http ? 1 : 0));

    check(size == 0 || std::memcmp(bytes.get(), data, size) == 0);
    return 0;
}
