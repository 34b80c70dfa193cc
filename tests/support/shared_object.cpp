/*
 * Turns the text of two readelf runs into one DynamicSymbols, and asks the loader itself whether a
 * closed image is gone. Parsing goes on after a failed run, so callers must look at read first.
 */
#include "shared_object.h"

#include "processes.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sstream>

namespace qvtest {

std::set<std::string> DynamicSymbols::definedNames() const {
    std::set<std::string> names;
    for (const auto& [name, symbol] : defined) names.insert(name);
    return names;
}

DynamicSymbols dynamicSymbolsOf(const std::string& path) {
    DynamicSymbols s;
    std::string syms, dyn;
    s.read = runCommand("readelf --dyn-syms -W " + path, &syms) == 0 && runCommand("readelf -d -W " + path, &dyn) == 0;
    std::istringstream lines(syms);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Rows with fewer than eight fields, such as blank lines and symbols without a name, end
        // here.
        if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (bind == "UNIQUE") ++s.unique;
        if (bind != "GLOBAL" && bind != "WEAK") continue;
        if (ndx == "UND") {
            if (name.find('@') == std::string::npos && bind == "GLOBAL") s.undefined.insert(name);
        } else {
            // Base 0 also accepts a size printed in hexadecimal with 0x.
            s.defined[name] = {type, std::strtoul(size.c_str(), nullptr, 0)};
        }
    }
    std::istringstream entries(dyn);
    while (std::getline(entries, line)) {
        const std::size_t lib = line.find('[');
        if (line.find("(NEEDED)") != std::string::npos && lib != std::string::npos)
            s.needed.push_back(line.substr(lib + 1, line.find(']') - lib - 1));
    }
    return s;
}

bool unloadsCompletely(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h || dlclose(h) != 0) return false;
    // RTLD_NOLOAD loads nothing: it gives a handle only if the image is still resident. That
    // handle holds a reference of its own, so it is closed too.
    void* again = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (again) dlclose(again);
    return again == nullptr;
}

}  // namespace qvtest
