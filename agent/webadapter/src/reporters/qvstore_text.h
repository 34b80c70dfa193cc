// Texts of the store as qvstore prints them. Every text of the store (site
// and category names, aliases, patterns) and of a registration file is
// outside input: these turn any bytes into something a terminal, a JSON
// parser or a metrics scraper takes as it is meant.
#pragma once

#include <string>

namespace qvstore {

// A fixed-width field of the store, up to its terminator or its end.
std::string fieldText(const char* field, int width);

// For tables: printable ASCII and valid UTF-8 as they are, other bytes as \xNN.
std::string shown(const std::string& s);

// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(const std::string& s);

// A JSON number; NaN and infinities, which JSON has no form for, are null.
std::string jsonNumber(double d);

// The inside of a metrics label value (OpenMetrics and the Prometheus text
// format alike): backslash, double quote and newline escaped, bytes that are
// not valid UTF-8 replaced by U+FFFD.
std::string labelValue(const std::string& s);

}  // namespace qvstore
