// The server's own functions that obj.conf can name:
//   NameTrans fn="document-root" root="PATH"   maps the URI under PATH (vars "path")
//   Service   fn="send-file"                   answers with the file at vars "path"
//                                              (a directory: its index.html), 404 when
//                                              there is none; GET, HEAD and POST alike
#pragma once

#include "nsapi.h"

#include <span>

namespace nsapihost {

struct Builtin {
    const char* name;
    nsapi_function* fn;
};

std::span<const Builtin> builtins();

}  // namespace nsapihost
