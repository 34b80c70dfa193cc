// The two monitoring configurations the store benchmarks measure, with the
// request each classifies.
//  typical: 2 sites with 2 aliases each, 5 categories of 2 patterns; the host
//           is an alias of the second site.
//  full:    10 sites with 6 aliases each, 15 categories of 6 patterns of up to
//           6 parts; the host is the last alias of the last site and the URI
//           matches a few categories late in the list.
#pragma once

#include "config_builder.h"

#include <string>

namespace qvbench {

struct BenchConfig {
    ConfigArea config;
    std::string host;
    std::string uri;
};

inline BenchConfig typicalConfig() {
    const std::vector<qvtest::CategorySetup> categories = {
        {"images", {"/images/*", "*.gif"}},
        {"shop", {"/shop/*", "/cart/*"}},
        {"java", {"*.jsp", "*.do"}},
        {"api", {"/api/*", "/rest/*"}},
        {"static", {"/static/*", "*.css"}},
    };
    BenchConfig b;
    b.config = qvtest::makeConfig({
        {"www.acme.com", {"acme.com", "shop.acme.com"}, categories},
        {"www.example.org", {"example.org", "www2.example.org"}, categories},
    });
    b.host = "www2.example.org";
    b.uri = "/shop/cart/view.jsp?item=42";
    return b;
}

inline BenchConfig fullConfig() {
    BenchConfig b;
    b.config = qvtest::makeConfig({});
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        const std::string site = "site" + std::to_string(s) + ".example.com";
        qvtest::SiteSetup setup{site, {}, {}};
        for (int a = 0; a < MAX_SITE_ALIASES; ++a) setup.aliases.push_back("www" + std::to_string(a) + "." + site);
        for (int k = 0; k < MAX_CATEGORIES; ++k) {
            const std::string n = std::to_string(k);
            setup.categories.push_back({"category " + n,
                                       {
                                           "/area" + n + "/*/page*.jsp",
                                           "/static" + n + "/*.css",
                                           "*.k" + n,
                                           "/api/v" + n + "/*/items/*/detail*",
                                           "/exact/path" + n + ".html",
                                           "*/k" + n + "/*",
                                       }});
        }
        qvtest::setSite(b.config, s, setup);
    }
    b.config.siteCount = MAX_WEB_SITES;
    b.host = "www5.site9.example.com";
    b.uri = "/shop/k12/k13/item/k14/view.do";
    return b;
}

}  // namespace qvbench
