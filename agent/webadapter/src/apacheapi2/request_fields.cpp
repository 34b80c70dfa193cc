/*
 * Parses the number at the front of a header value in 64 bits, stopping once it passes the 32-bit
 * range so that further digits cannot overflow the total.
 */
#include "request_fields.h"

int32_t decimalPrefix(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) {
            // The magnitude 2147483648 becomes INT32_MIN when negated at the return.
            value = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -value : value);
}
