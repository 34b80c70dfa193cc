// Reading the few response and request fields the module measures, without
// trusting them: header values are outside input of any length.
#pragma once

#include <cstdint>

// The decimal number at the start of the text, read as the C library's atoi
// reads it (leading white space, an optional sign, then digits; 0 when there
// are none), except that a value beyond the 32-bit range saturates instead of
// being undefined.
int32_t decimalPrefix(const char* text);

// Header names as the module looks for them, matched without regard to case.
constexpr char QV_STATUS_HEADER[] = "Qv-Status";
constexpr char CONTENT_LENGTH_HEADER[] = "Content-length";
