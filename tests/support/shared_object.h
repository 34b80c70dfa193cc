// A shared object as the loader sees it: its dynamic symbols and needed
// libraries (as readelf shows them), and whether unloading it really removes
// it from the process. What the tests of the modules' and plug-ins' images
// look at.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvtest {

struct DefinedSymbol {
    std::string type;        // OBJECT, FUNC, ...
    unsigned long size = 0;
};

struct DynamicSymbols {
    bool read = false;                              // readelf ran and succeeded
    std::map<std::string, DefinedSymbol> defined;   // global or weak, with a section
    std::set<std::string> undefined;                // global, without a section or a version: not libc's
    int unique = 0;                                 // GNU unique symbols: they pin an image
    std::vector<std::string> needed;                // the libraries it names

    std::set<std::string> definedNames() const;
};

DynamicSymbols dynamicSymbolsOf(const std::string& path);

// Opens the image (lazily bound, local) and closes it again: true when it is
// no longer loaded afterwards.
bool unloadsCompletely(const std::string& path);

}  // namespace qvtest
