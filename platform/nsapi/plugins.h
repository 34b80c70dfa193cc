// Plug-in loading: the load-modules Init lines open their libraries and
// resolve the functions they list; every other directive is then bound to a
// function by name, a loaded one or one of the host's own.
#pragma once

#include "host_state.h"

#include <string>
#include <vector>

namespace nsapihost {

// Loads the libraries and binds the Init and stage directives of
// state.config into state's function lists. False with the reason in error
// (a library that does not load, a function it lacks, an unknown name).
bool bindFunctions(HostState& state, std::string& error);

// Calls each initialisation function in order with its parameters and no
// session or request. False with the function's name in error when one
// returns REQ_ABORTED; the later ones are then not called.
bool runInits(const std::vector<BoundFunction>& inits, std::string& error);

}  // namespace nsapihost
