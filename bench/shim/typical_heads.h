// The heads the shim parses most: a browser's GET with its usual headers and
// the Host line near the end, and a 200 response head with six headers; and
// the heads of the Apache benchmarks (curl's GET with Host first, Apache's
// head of a static file).
#pragma once

#include <string_view>

namespace qvbench {

inline constexpr std::string_view browserGet =
    "GET /shop/cart/view.jsp?item=4711&lang=en HTTP/1.1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/shop/index.jsp\r\n"
    "Cookie: JSESSIONID=0123456789ABCDEF0123456789ABCDEF; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "Host: www.example.com\r\n"
    "\r\n";

inline constexpr std::string_view okResponse =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 05 Mar 2024 07:08:09 GMT\r\n"
    "Server: Apache/2.4.57 (Debian)\r\n"
    "Last-Modified: Mon, 04 Mar 2024 10:00:00 GMT\r\n"
    "Content-Length: 5120\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "\r\n";

inline constexpr std::string_view curlGet =
    "GET /shop/cart/view.jsp?item=42 HTTP/1.1\r\n"
    "Host: www2.example.org\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

inline constexpr std::string_view apacheOk =
    "HTTP/1.1 200 OK\r\n"
    "Date: Wed, 16 Dec 2026 13:45:50 GMT\r\n"
    "Server: Apache/2.4.72 (Debian)\r\n"
    "Last-Modified: Wed, 16 Dec 2026 13:45:50 GMT\r\n"
    "ETag: W/\"200-662c07e2c1933\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "Content-Length: 512\r\n"
    "\r\n";

}  // namespace qvbench
