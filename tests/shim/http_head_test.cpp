/*
 * Checks the parsers that find the URI and Host in a request head, and the status and Qv-Status in
 * a response head, against tables of input and expected result. Nearly all inputs go through
 * parseRequest() or parseResponse(), which place the bytes directly before an inaccessible page
 * and fill the result with a pattern, so that an overread faults and an unset field shows. Further
 * tests cut heads at every length and shift them byte by byte, because the result must not depend
 * on where a buffer ends or a line begins.
 */
#include "http_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;  // "..."s keeps embedded NUL bytes

// The bytes of a case placed at the very end of read-only memory, directly
// before a page that cannot be accessed: reading one byte too far or writing
// any byte faults, in any build.
class GuardedBytes {
public:
    // Maps the rounded-up size plus one page, fills it while it is still writable, and only then
    // sets the protection.
    explicit GuardedBytes(const std::string& bytes) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 100 bytes need 4096 and 4097 need 8192.
        readable_ = (bytes.size() + page - 1) / page * page;
        // Even without bytes a readable page is mapped, so that data() is a real pointer, at the
        // very edge of the forbidden page.
        if (readable_ == 0) readable_ = page;
        void* map = mmap(nullptr, readable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // After a failed mapping data() stays null and size() 0; ok() tells the caller.
        if (map == MAP_FAILED) return;
        base_ = static_cast<char*>(map);
        // Aligned to the end, not the start: 100 bytes in a 4096-byte page begin at offset 3996,
        // and the byte after the last one is in the next page.
        data_ = base_ + readable_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        // Has to follow the copy, since from here on a write to the bytes faults.
        mprotect(base_, readable_, PROT_READ);
        mprotect(base_ + readable_, page, PROT_NONE);
        size_ = bytes.size();
    }
    ~GuardedBytes() {
        // The guard page was part of the same mapping, so it is added again to the size.
        if (base_) munmap(base_, readable_ + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    }
    // A copy would unmap the same pages a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool ok() const { return base_ != nullptr; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t readable_ = 0;
    std::size_t size_ = 0;
};

// A field as text, after checking that it lies within the bytes.
std::string field(const std::string& bytes, int32_t offset, int32_t length) {
    // These checks do not stop the function, so a wrong offset is reported and the code below
    // still runs.
    EXPECT_GE(offset, 0);
    EXPECT_GE(length, 0);
    EXPECT_LE(static_cast<std::size_t>(offset) + static_cast<std::size_t>(length), bytes.size());
    // An absent field and an empty one look alike, and both must carry offset 0, not the place
    // where the value would have been.
    if (length == 0) {
        EXPECT_EQ(offset, 0) << "an empty field has offset 0";
        return {};
    }
    // An offset beyond the bytes makes substr throw, so it cannot pass as an empty field.
    return bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// Holds copies, not offsets, so a result can be compared after the guarded memory is gone.
struct RequestParsed {
    std::string uri;
    std::string host;
};

// Runs the parser on the guarded bytes, then resolves its offsets against the caller's string,
// which has the same content.
RequestParsed parseRequest(const std::string& bytes) {
    GuardedBytes guarded(bytes);
    EXPECT_TRUE(guarded.ok());
    HttpRequestHead head;
    // An int32_t left unset would read 0x5a5a5a5a, or 1515870810, which lies far outside any input
    // here and fails the range check in field().
    std::memset(&head, 0x5a, sizeof head);  // every field must be set
    parseHttpHeader(guarded.data(), guarded.size(), &head);
    return {field(bytes, head.uriOffset, head.uriLength), field(bytes, head.hostOffset, head.hostLength)};
}

// The result is two plain numbers with no reference into the bytes, so it can be returned as it
// is.
HttpResponseHead parseResponse(const std::string& bytes) {
    GuardedBytes guarded(bytes);
    EXPECT_TRUE(guarded.ok());
    HttpResponseHead head;
    // An unset number would come back as 1515870810, which no case expects.
    std::memset(&head, 0x5a, sizeof head);
    parseHttpWriteHeader(guarded.data(), guarded.size(), &head);
    return head;
}

// Host stands last, so the scan has to pass several long lines first. It is defined above the case
// table, which copies it: within one source file such objects are initialised from top to bottom.
const std::string browserGet =
    "GET /shop/cart/view.jsp?item=4711&lang=en HTTP/1.1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/shop/index.jsp\r\n"
    "Cookie: JSESSIONID=0123456789ABCDEF0123456789ABCDEF; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "Host: www.example.com:8080\r\n"
    "\r\n";

// Carries no Qv-Status, so its expected override is 0.
const std::string okResponse =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 05 Mar 2024 07:08:09 GMT\r\n"
    "Server: Apache/2.4.57 (Debian)\r\n"
    "Last-Modified: Mon, 04 Mar 2024 10:00:00 GMT\r\n"
    "Content-Length: 5120\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "\r\n";

// ---- request heads ---------------------------------------------------------

struct RequestCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* what;
    // A std::string rather than a C string, since some cases contain NUL bytes; their literals
    // need the s suffix to keep what follows the NUL.
    std::string bytes;
    // Empty stands both for "not found" and for "found but empty".
    std::string uri;
    std::string host;
};

// An unknown method ends the parse, so PATCH yields no Host either, while a known method with a
// missing URI still does. "GETTER /x" shows the skip by length: G, E and T are passed as three
// letters and the URI is "TER". Host must be spelled exactly so, its first line wins, and its
// value ends at a blank or control byte, whereas the URI keeps control bytes other than white
// space and line ends.
const RequestCase requestCases[] = {
    // Methods: told by their first letters, skipped by their length.
    {"GET", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "/a", "h"},
    {"POST", "POST /form HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc", "/form", "h"},
    {"PUT", "PUT /up HTTP/1.1\r\nHost: h\r\n\r\n", "/up", "h"},
    {"HEAD", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", "/h", "h"},
    {"TRACE", "TRACE /t HTTP/1.1\r\nHost: h\r\n\r\n", "/t", "h"},
    {"DELETE", "DELETE /d HTTP/1.1\r\nHost: h\r\n\r\n", "/d", "h"},
    {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "h"},
    {"GO... is four letters", "GOAT /g HTTP/1.1\r\nHost: h\r\n\r\n", "/g", "h"},
    {"H... is four letters", "HXYZ /x HTTP/1.1\r\nHost: h\r\n\r\n", "/x", "h"},
    {"letters beyond the length are the URI", "GETTER /x HTTP/1.1\r\nHost: h\r\n\r\n", "TER", "h"},
    {"PATCH is no method", "PATCH /x HTTP/1.1\r\nHost: h\r\n\r\n", "", ""},
    {"CONNECT is no method", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", "", ""},
    {"GE without T", "GEX /x HTTP/1.1\r\nHost: h\r\n\r\n", "", ""},
    {"lower-case method", "get /x HTTP/1.1\r\nHost: h\r\n\r\n", "", ""},
    {"binary junk", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, "", ""},
    {"leading empty line is not white space", "\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n", "", ""},
    // The URI.
    {"leading white space", " \t GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "/a", "h"},
    {"tabs and runs of blanks", "GET \t  /tab\tHTTP/1.1\r\nHost: h\r\n\r\n", "/tab", "h"},
    {"query string", "GET /a/b.jsp?x=1&y=%20 HTTP/1.0\r\n\r\n", "/a/b.jsp?x=1&y=%20", ""},
    {"URI ends at CR", "GET /a\r\nHost: h\r\n\r\n", "/a", "h"},
    {"URI ends at LF", "GET /a\nHost: h\n\n", "/a", "h"},
    {"other control bytes belong to the URI", "GET /abcdefgh\x01ijklmnop\x7fq HTTP/1.1\r\n\r\n",
     "/abcdefgh\x01ijklmnop\x7fq", ""},
    {"bytes above 0x7f belong to the URI", "GET /\xc3\xa4\xc3\xb6\xc3\xbc\xe2\x82\xac/x HTTP/1.1\r\n\r\n",
     "/\xc3\xa4\xc3\xb6\xc3\xbc\xe2\x82\xac/x", ""},
    {"long URI", "GET /" + std::string(300, 'u') + " HTTP/1.1\r\nHost: h\r\n\r\n", "/" + std::string(300, 'u'), "h"},
    {"no URI", "GET \r\nHost: h\r\n\r\n", "", "h"},
    // The Host line.
    {"Host after other headers", browserGet, "/shop/cart/view.jsp?item=4711&lang=en", "www.example.com:8080"},
    {"lower-case host: is not taken", "GET /a HTTP/1.1\r\nhost: h\r\n\r\n", "/a", ""},
    {"upper-case HOST: is not taken", "GET /a HTTP/1.1\r\nHOST: h\r\nX: y\r\n\r\n", "/a", ""},
    {"blank before the colon", "GET /a HTTP/1.1\r\nHost : h\r\n\r\n", "/a", ""},
    {"Hostname: is another header", "GET /a HTTP/1.1\r\nHostname: x\r\nHost: y\r\n\r\n", "/a", "y"},
    {"no blank after the colon", "GET /a HTTP/1.1\r\nHost:h\r\n\r\n", "/a", "h"},
    {"blanks and tabs after the colon", "GET /a HTTP/1.1\r\nHost: \t h\r\n\r\n", "/a", "h"},
    {"white space before Host", "GET /a HTTP/1.1\r\n \tHost: h\r\n\r\n", "/a", "h"},
    {"a port is part of the value", "GET /a HTTP/1.1\r\nHost: h:8080\r\n\r\n", "/a", "h:8080"},
    {"value ends at a blank", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", "/a", "a"},
    {"value ends at a control byte", "GET /a HTTP/1.1\r\nHost: www.example\x01.com\r\n\r\n", "/a", "www.example"},
    {"value ends at DEL", "GET /a HTTP/1.1\r\nHost: www.example.com\x7f\r\n\r\n", "/a", "www.example.com"},
    {"value ends at DEL in the last bytes", "GET /a HTTP/1.1\r\nHost: ab\x7f", "/a", "ab"},
    {"value ends at a control byte in the last bytes", "GET /a HTTP/1.1\r\nHost: ab\x1b", "/a", "ab"},
    {"value ends at a bare LF", "GET /a HTTP/1.1\nHost: h.example\nX: y\n\n", "/a", "h.example"},
    {"the first Host line counts", "GET /a HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "/a", "one"},
    {"empty Host value", "GET /a HTTP/1.1\r\nHost: \r\nX: y\r\n\r\n", "/a", ""},
    {"Host on the last line without CRLF", "GET /a HTTP/1.1\r\nX: y\r\nHost: www.example.com", "/a", "www.example.com"},
    {"Host value of a whole word at the end", "GET /a HTTP/1.1\r\nHost: abcdefgh", "/a", "abcdefgh"},
    // Where the head ends.
    {"empty line before a later Host", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\nHost: h\r\n", "/a", ""},
    {"empty line right after the request line", "GET /a HTTP/1.1\r\n\r\nHost: h\r\n", "/a", ""},
    {"pipelined requests: the first head only",
     "GET /a HTTP/1.1\r\nX: y\r\n\r\nGET /b HTTP/1.1\r\nHost: b\r\n\r\n", "/a", ""},
    {"NUL at the start of a line", "GET /a HTTP/1.1\r\nX: y\r\n\0Z: z\r\nHost: h\r\n\r\n"s, "/a", ""},
    {"NUL right after the request line", "GET /a HTTP/1.1\r\n\0\r\nHost: h\r\n\r\n"s, "/a", ""},
    {"NUL inside a line does not stop", "GET /a HTTP/1.1\r\nX: a\0b\r\nHost: h\r\n\r\n"s, "/a", "h"},
    {"a lone CR is no empty line", "GET /a HTTP/1.1\r\n\rX\r\nHost: h\r\n\r\n", "/a", "h"},
    {"no line feed after the request line", "GET /a HTTP/1.1", "/a", ""},
    // Cut short.
    {"zero bytes", "", "", ""},
    {"only white space", "   ", "", ""},
    {"cut in the method", "GE", "", ""},
    {"cut after the method", "GET", "", ""},
    {"cut after the blank", "GET ", "", ""},
    {"cut in the URI", "GET /ind", "/ind", ""},
    {"cut in the version", "GET /index.html HT", "/index.html", ""},
    {"cut before any Host", "GET /a HTTP/1.1\r\nAccept: */*\r\nUser-Ag", "/a", ""},
    {"cut in Host:", "GET /a HTTP/1.1\r\nHos", "/a", ""},
    {"cut after Host:", "GET /a HTTP/1.1\r\nHost:", "/a", ""},
    {"cut in the Host value", "GET /a HTTP/1.1\r\nHost: www.exa", "/a", "www.exa"},
    {"cut between CR and LF", "GET /a HTTP/1.1\r", "/a", ""},
};

TEST(ParseHttpHeader, FindsUriAndHostByTheGrammar) {
    // One loop for all cases; a failure does not stop it, so one run shows each case that breaks.
    for (const RequestCase& c : requestCases) {
        SCOPED_TRACE(c.what);
        const RequestParsed got = parseRequest(c.bytes);
        EXPECT_EQ(got.uri, c.uri);
        EXPECT_EQ(got.host, c.host);
    }
}

// Any cut of a head finds no more than the whole head: a field is empty or a
// beginning of the whole head's field, and nothing beyond the cut is read.
TEST(ParseHttpHeader, EveryCutFindsABeginningOfTheWholeFields) {
    // The second head ends inside its Host line with no line feed, and the third has white space
    // before the method and before Host.
    const std::string wholes[] = {browserGet, "GET /a HTTP/1.1\r\nX: y\r\nHost: www.example.com",
                                  "  POST\t/form?q=1 HTTP/1.1\r\n  Host:\tshop.example.com:8443\r\n\r\n"};
    for (const std::string& whole : wholes) {
        const RequestParsed full = parseRequest(whole);
        // Runs from no bytes up to and including the whole head.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const RequestParsed got = parseRequest(whole.substr(0, cut));
            EXPECT_EQ(full.uri.compare(0, got.uri.size(), got.uri), 0) << got.uri;
            EXPECT_EQ(full.host.compare(0, got.host.size(), got.host), 0) << got.host;
            // The prefix check would accept an empty host even here, so the uncut head is compared
            // in full.
            if (cut == whole.size()) {
                EXPECT_EQ(got.host, full.host);
            }
        }
    }
}

// The scans go a block of bytes at a time: wherever the lines fall in the
// blocks (the head moved by leading white space, its last bytes cut at every
// length), the fields are the same, and nothing past the bytes is read.
TEST(HttpHeadParsers, EveryPlaceOfTheLinesInTheBlocksReadsTheSame) {
    // The Qv-Status of 201 after the empty line belongs to the body. As a later Qv-Status replaces
    // an earlier one, reading too far would turn 503 into 201.
    const std::string response = "HTTP/1.1 404 Not Found\r\nDate: Tue, 05 Mar 2024 07:08:09 GMT\r\n"
                                  "Server: x\r\nQv-Status: 503\r\nContent-Length: 0\r\n\r\nQv-Status: 201\r\n";
    // The 41 shifts bring each line to every position within a block of 8, 16 or 32 bytes.
    for (std::size_t shift = 0; shift <= 40; ++shift) {
        SCOPED_TRACE("moved by " + std::to_string(shift));
        // Odd shifts use blanks and even ones tabs, as both must be skipped before the first word.
        const std::string blanks(shift, shift % 2 ? ' ' : '\t');
        const RequestParsed request = parseRequest(blanks + browserGet);
        EXPECT_EQ(request.uri, "/shop/cart/view.jsp?item=4711&lang=en");
        EXPECT_EQ(request.host, "www.example.com:8080");
        const HttpResponseHead head = parseResponse(blanks + response);
        EXPECT_EQ(head.status, 404);
        EXPECT_EQ(head.qvStatus, 503);
        // The Host line last, cut inside its value, and the bytes ending
        // right after a line feed.
        const std::string cut = blanks + "GET /a HTTP/1.1\r\nX: " + std::string(shift, 'x') + "\r\nHost: www.exa";
        // The value runs up to the last readable byte, so the scan must stop at the end of the
        // bytes without finding a delimiter.
        EXPECT_EQ(parseRequest(cut).host, "www.exa");
        EXPECT_EQ(parseRequest(cut.substr(0, cut.size() - 9)).host, "");
        // The filler line grows with the shift, moving the last line against the status line too.
        // The final line feed is the last byte, so looking for another line after it would touch
        // the guard page.
        const std::string lastLine = blanks + "HTTP/1.1 200 OK\r\n" + std::string(shift, 'y') + ": z\r\nQv-Status: 302\n";
        EXPECT_EQ(parseResponse(lastLine).qvStatus, 302);
    }
}

// Offsets are positions in the bytes given, counted from their start.
TEST(ParseHttpHeader, OffsetsCountFromTheFirstByte) {
    // Two blanks, GET and a blank put the URI at 6. The request line ends with its line feed at
    // 18, "Host: " takes 19 to 24, and the value starts at 25.
    const std::string bytes = "  GET /x HTTP/1.1\r\nHost: hh\r\n\r\n";
    HttpRequestHead head;
    parseHttpHeader(bytes.data(), bytes.size(), &head);
    EXPECT_EQ(head.uriOffset, 6);
    EXPECT_EQ(head.uriLength, 2);
    EXPECT_EQ(head.hostOffset, 25);
    EXPECT_EQ(head.hostLength, 2);
}

// ---- response heads --------------------------------------------------------

struct ResponseCase {
    // Names the case in a failure message.
    const char* what;
    std::string bytes;
    // 0 when the status line has no number where one is expected.
    int32_t status;
    // 0 when there is no override, or when the last one has no digits.
    int32_t qvStatus;
};

// The status is the run of digits that starts the second word: "200OK" gives 200 and "OK 200"
// gives 0. A missing status does not keep the later lines from being read. Unlike Host, the last
// Qv-Status wins, even if it has no digits and so resets the value to 0. Numbers above INT32_MAX
// stay at INT32_MAX, so 2147483648 reads as 2147483647, while leading zeros do not bring a number
// nearer to that limit.
const ResponseCase responseCases[] = {
    {"typical 200", okResponse, 200, 0},
    {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, 0},
    {"304 without headers", "HTTP/1.0 304 Not Modified\r\n\r\n", 304, 0},
    {"lower-case status line", "http/1.1 503 Service Unavailable\r\n\r\n", 503, 0},
    {"leading and repeated white space", " \tHTTP/1.1 \t 201 Created\r\n\r\n", 201, 0},
    {"no digits after the first word", "HTTP/1.1 OK 200\r\n\r\n", 0, 0},
    {"no status on the status line", "HTTP/1.1\r\nQv-Status: 503\r\n\r\n", 0, 503},
    {"digits run into letters", "HTTP/1.1 200OK\r\n\r\n", 200, 0},
    // The override.
    {"Qv-Status", "HTTP/1.1 200 OK\r\nServer: x\r\nQv-Status: 503\r\nContent-Length: 0\r\n\r\n", 200, 503},
    {"Qv-Status without a blank", "HTTP/1.1 200 OK\r\nQv-Status:404\r\n\r\n", 200, 404},
    {"Qv-Status after white space", "HTTP/1.1 200 OK\r\n \tQv-Status: \t502\r\n\r\n", 200, 502},
    {"Qv-Status in another case is not taken", "HTTP/1.1 200 OK\r\nqv-status: 503\r\nQV-STATUS: 503\r\n\r\n", 200, 0},
    {"Qv-Status not a number", "HTTP/1.1 200 OK\r\nQv-Status: abc\r\n\r\n", 200, 0},
    {"Qv-Status with a sign", "HTTP/1.1 200 OK\r\nQv-Status: -503\r\n\r\n", 200, 0},
    {"Qv-Status digits then text", "HTTP/1.1 200 OK\r\nQv-Status: 503abc\r\n\r\n", 200, 503},
    {"a later Qv-Status replaces", "HTTP/1.1 200 OK\r\nQv-Status: 503\r\nX: y\r\nQv-Status: 404\r\n\r\n", 200, 404},
    {"a later Qv-Status without digits replaces with 0",
     "HTTP/1.1 200 OK\r\nQv-Status: 503\r\nQv-Status: none\r\n\r\n", 200, 0},
    {"Qv-Status on the last line without CRLF", "HTTP/1.1 200 OK\r\nQv-Status: 503", 200, 503},
    {"bare line feeds", "HTTP/1.1 200 OK\nQv-Status: 503\n\n", 200, 503},
    // Where the head ends.
    {"Qv-Status after the empty line is body", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nQv-Status: 503\r\n", 200, 0},
    {"Qv-Status after an empty first line", "HTTP/1.1 200 OK\r\n\r\nQv-Status: 503\r\n", 200, 0},
    {"NUL at the start of a line stops", "HTTP/1.1 200 OK\r\n\0X: y\r\nQv-Status: 503\r\n\r\n"s, 200, 0},
    {"NUL inside a line does not stop", "HTTP/1.1 200 OK\r\nX: a\0b\r\nQv-Status: 503\r\n\r\n"s, 200, 503},
    // Numbers saturate at the 32-bit range.
    {"largest number", "HTTP/1.1 2147483647 X\r\nQv-Status: 2147483647\r\n\r\n", INT32_MAX, INT32_MAX},
    {"one beyond", "HTTP/1.1 2147483648 X\r\nQv-Status: 2147483648\r\n\r\n", INT32_MAX, INT32_MAX},
    {"nine digits", "HTTP/1.1 214748364 X\r\n\r\n", 214748364, 0},
    {"huge digit runs", "HTTP/1.1 " + std::string(5000, '9') + "\r\nQv-Status: " + std::string(5000, '7') + "\r\n\r\n",
     INT32_MAX, INT32_MAX},
    {"leading zeros", "HTTP/1.1 000000000000000000404 X\r\n\r\n", 404, 0},
    // Cut short.
    {"zero bytes", "", 0, 0},
    {"cut in the version", "HTTP/1", 0, 0},
    {"cut after the version", "HTTP/1.1 ", 0, 0},
    {"cut in the status", "HTTP/1.1 20", 20, 0},
    {"cut in Qv-Status:", "HTTP/1.1 200 OK\r\nQv-Stat", 200, 0},
    {"cut in the override", "HTTP/1.1 200 OK\r\nQv-Status: 50", 200, 50},
};

TEST(ParseHttpWriteHeader, ReadsStatusAndOverrideByTheGrammar) {
    // Status and override are checked apart, as either can be present without the other.
    for (const ResponseCase& c : responseCases) {
        SCOPED_TRACE(c.what);
        const HttpResponseHead got = parseResponse(c.bytes);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.qvStatus, c.qvStatus);
    }
}

TEST(ParseHttpWriteHeader, EveryCutReadsWithinTheCut) {
    // One head holding both numbers, so the cuts pass through each of them.
    const std::string whole = "HTTP/1.1 200 OK\r\nServer: x\r\nQv-Status: 503\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const HttpResponseHead got = parseResponse(whole.substr(0, cut));
        // A cut within the digits leaves a shorter number: the first 10 bytes end in "HTTP/1.1 2"
        // and give 2. Any other value would mean that bytes beyond the cut, or an unset field,
        // were read.
        EXPECT_TRUE(got.status == 0 || got.status == 2 || got.status == 20 || got.status == 200) << got.status;
        EXPECT_TRUE(got.qvStatus == 0 || got.qvStatus == 5 || got.qvStatus == 50 || got.qvStatus == 503)
            << got.qvStatus;
        // "Qv-Status: 503" is 14 bytes long and starts at 28, so from a cut of 42 on the override
        // is complete and must be found.
        if (cut >= whole.find("Qv-Status: 503") + 14) {
            EXPECT_EQ(got.qvStatus, 503);
        }
    }
}

// A call that read or wrote nothing may hand over no buffer at all.
TEST(HttpHeadParsers, NoBytesAtAllFindNothing) {
    // These calls bypass the guarded helpers, which always pass a real pointer; here the pointer
    // itself is null and only the length of 0 says so.
    HttpRequestHead request;
    std::memset(&request, 0x5a, sizeof request);
    parseHttpHeader(nullptr, 0, &request);
    // The results must be written even when there is nothing to read; the pattern left in a field
    // would make the sum differ from 0.
    EXPECT_EQ(request.uriLength + request.hostLength + request.uriOffset + request.hostOffset, 0);
    HttpResponseHead response;
    std::memset(&response, 0x5a, sizeof response);
    parseHttpWriteHeader(nullptr, 0, &response);
    EXPECT_EQ(response.status + response.qvStatus, 0);
    // The test for a response head has to accept a null pointer with length 0 too.
    EXPECT_EQ(beginsHttpResponse(nullptr, 0), 0);
}

// ---- the write path's test for a response head -----------------------------

TEST(BeginsHttpResponse, FourBytesOfHttpInAnyCase) {
    // Upper and lower case differ by 0x20, H being 0x48 and h 0x68. The near misses differ from a
    // letter in a higher bit: "(" is 0x28, which is h without 0x40, and \xc8 is H with 0x80 added.
    // They would pass if the comparison masked off more than the case bit. "HTT" is one byte
    // short, and a leading blank is not skipped here, unlike in the parsers.
    const struct {
        std::string bytes;
        int expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 1}, {"HTTP", 1}, {"http/1.0", 1}, {"hTtP", 1}, {"HTTp ", 1},
        {"HTT", 0}, {"", 0}, {"HTTX", 0}, {" HTTP", 0}, {"<html>", 0}, {"H\0TP"s, 0},
        // Bytes that differ from a letter only in bit 5 but are no letter.
        {"(TTP", 0}, {"HT\x14P", 0}, {"HTT\x10", 0}, {"\xc8TTP", 0},
    };
    for (const auto& c : cases) {
        // For "HTT" the fourth byte lies in the forbidden page, so the length must be checked
        // before four bytes are loaded at once.
        GuardedBytes guarded(c.bytes);
        EXPECT_EQ(beginsHttpResponse(guarded.data(), guarded.size()), c.expected) << c.bytes;
    }
}

}  // namespace
