// The record of a 1.3 module of the tests, in the flavour the module is
// compiled for: the stamps and the name, every slot empty. A module fills in
// the slots it uses:
//
//   constinit AP13_MODULE_RECORD my_module = [] {
//       AP13_MODULE_RECORD m = testModuleRecord("mod_my");
//       m.logger = onLog;
//       return m;
//   }();
#pragma once

#include "ap13.h"

constexpr AP13_MODULE_RECORD testModuleRecord(const char* name) {
    return {
        AP13_STANDARD_STUFF(name),
        .init = nullptr,
        .create_dir_config = nullptr,
        .merge_dir_config = nullptr,
        .create_server_config = nullptr,
        .merge_server_config = nullptr,
        .cmds = nullptr,
        .handlers = nullptr,
        .translate_handler = nullptr,
        .check_user_id = nullptr,
        .auth_checker = nullptr,
        .access_checker = nullptr,
        .type_checker = nullptr,
        .fixer_upper = nullptr,
        .logger = nullptr,
        .header_parser = nullptr,
        .child_init = nullptr,
        .child_exit = nullptr,
        .post_read_request = nullptr,
        AP13_EXTENDED_STUFF
    };
}
