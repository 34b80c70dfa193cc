// A corpus of monitoring configurations for the classification benchmarks:
// the shapes that agents push in practice, each with requests drawn to hit
// and to miss (hosts in other cases, with ports, of no site; URIs of every
// category and of none). One request costs what classifying its host and
// its URI costs; a shape's figure is the mean over its requests.
//  prefix:    2 sites with aliases, categories of directory prefixes
//  suffix:    2 sites with aliases, categories of file types ("*.gif")
//  contains:  2 sites, categories of patterns with stars at both ends
//  hosts:     10 sites with 6 aliases each, names with and without ports
//  mixed:     2 sites with aliases, a few prefix and suffix categories each
//  full:      10 sites with 6 aliases, 15 categories of 6 patterns each
#pragma once

#include "bench_configs.h"
#include "config_builder.h"

#include <string>
#include <utility>
#include <vector>

namespace qvbench {

struct Shape {
    std::string name;
    bool typicalSize;                  // counts for the mean and the worst of the ordinary shapes
    ConfigArea config;
    std::vector<std::pair<std::string, std::string>> requests;  // host, URI
};

inline std::vector<Shape> corpus() {
    std::vector<Shape> shapes;
    auto add = [&](const char* name, bool typical, ConfigArea config,
                   std::vector<std::pair<std::string, std::string>> requests) {
        shapes.push_back(Shape{name, typical, std::move(config), std::move(requests)});
    };

    const std::vector<qvtest::CategorySetup> prefixes = {
        {"images", {"/images/*", "/img/*"}},   {"shop", {"/shop/*", "/cart/*"}},
        {"account", {"/account/*", "/login*"}}, {"api", {"/api/v1/*", "/api/v2/*"}},
        {"static", {"/static/*", "/assets/*"}}, {"docs", {"/docs/*", "/help/*"}},
    };
    add("prefix", true,
        qvtest::makeConfig({{"www.acme.com", {"acme.com", "shop.acme.com"}, prefixes},
                            {"www.example.org", {"example.org", "m.example.org"}, prefixes}}),
        {{"www.acme.com", "/images/logo.png"},
         {"shop.acme.com", "/cart/add?item=42&qty=1"},
         {"www.example.org", "/api/v2/orders/1234/items"},
         {"m.example.org", "/account/settings"},
         {"WWW.ACME.COM", "/login.jsp?next=/account"},
         {"acme.com:80", "/static/css/site.css"},
         {"www.example.org", "/docs/install/linux.html"},
         {"www.acme.com", "/"},
         {"www.acme.com", "/about/team.html"},
         {"other.net", "/images/logo.png"},
         {"www.example.org", "/news/2026/12/16/story.html?ref=home"},
         {"example.org", "/favicon.ico"}});

    const std::vector<qvtest::CategorySetup> suffixes = {
        {"gif", {"*.gif"}},         {"jpeg", {"*.jpg", "*.jpeg"}}, {"png", {"*.png"}},
        {"styles", {"*.css"}},      {"scripts", {"*.js"}},         {"pages", {"*.jsp", "*.do", "*.html"}},
    };
    add("suffix", true,
        qvtest::makeConfig({{"www.acme.com", {"acme.com", "img.acme.com"}, suffixes},
                            {"www.example.org", {"example.org", "cdn.example.org"}, suffixes}}),
        {{"img.acme.com", "/images/products/2026/large/shoe-4411.jpg"},
         {"cdn.example.org", "/static/js/app.bundle.min.js"},
         {"www.acme.com", "/index.html"},
         {"www.acme.com", "/checkout/confirm.do?order=98765"},
         {"example.org", "/css/print.css"},
         {"www.example.org", "/media/banner.gif"},
         {"img.acme.com", "/thumbs/a.png"},
         {"www.acme.com", "/api/orders/1234"},
         {"www.example.org", "/download/report.pdf"},
         {"img.acme.com", "/gallery/gif.gif.png"},
         {"unknown.host", "/a.gif"},
         {"www.acme.com", "/"}});

    const std::vector<qvtest::CategorySetup> contains = {
        {"checkout", {"*/checkout/*"}},  {"login", {"*login*"}},       {"api", {"*/api/*"}},
        {"search", {"*search?q=*"}},     {"admin", {"*/admin/*"}},     {"reports", {"*/reports/*.pdf"}},
    };
    add("contains", true,
        qvtest::makeConfig({{"www.acme.com", {"acme.com"}, contains}, {"www.example.org", {"example.org"}, contains}}),
        {{"www.acme.com", "/shop/checkout/step2"},
         {"www.acme.com", "/user/login?next=/shop"},
         {"www.example.org", "/v2/api/orders/1234"},
         {"example.org", "/site/search?q=shoes&page=2"},
         {"www.acme.com", "/internal/admin/users"},
         {"www.example.org", "/finance/reports/2026/q3.pdf"},
         {"www.acme.com", "/images/logo.png"},
         {"www.example.org", "/news/2026/12/16/story.html?ref=home"},
         {"acme.com", "/"},
         {"nobody.net", "/shop/checkout/step2"}});

    ConfigArea hosts = qvtest::makeConfig({});
    std::vector<std::pair<std::string, std::string>> hostRequests;
    for (int s = 0; s < MAX_WEB_SITES; ++s) {
        const std::string base = "site" + std::to_string(s) + ".example.com";
        qvtest::SiteSetup setup{s % 3 == 0 ? base + ":8080" : base, {}, {{"pages", {"/pages/*"}}, {"gif", {"*.gif"}}}};
        for (int a = 0; a < MAX_SITE_ALIASES; ++a)
            setup.aliases.push_back("www" + std::to_string(a) + "." + base + (a % 2 ? ":443" : ""));
        qvtest::setSite(hosts, s, setup);
    }
    hosts.siteCount = MAX_WEB_SITES;
    hostRequests = {{"site0.example.com:8080", "/pages/a.html"},
                    {"site1.example.com", "/pages/b.html"},
                    {"www5.site9.example.com:443", "/x.gif"},
                    {"WWW4.Site7.Example.Com", "/pages/c"},
                    {"www3.site3.example.com:80", "/"},
                    {"site0.example.com", "/pages/a.html"},
                    {"www2.site5.example.com:8443", "/pages/a.html"},
                    {"site11.example.com", "/pages/a.html"},
                    {"www0.site2.example.com", "/img/x.gif"},
                    {"www1.site8.example.com", "/other"}};
    add("hosts", true, hosts, hostRequests);

    add("mixed", true,
        qvtest::makeConfig({{"www.acme.com",
                             {"acme.com", "images.acme.com"},
                             {{"images", {"/images/*", "*.gif", "*.jpg"}},
                              {"shop", {"/shop/*"}},
                              {"pages", {"*.jsp"}}}},
                            {"www.example.org",
                             {"example.org", "static.example.org"},
                             {{"static", {"/static/*", "*.css", "*.js"}}, {"api", {"/api/*"}}}}}),
        {{"images.acme.com", "/images/products/shoe-4411.jpg"},
         {"images.acme.com", "/banners/winter.gif"},
         {"www.acme.com", "/shop/cart/view.jsp?item=42"},
         {"acme.com", "/index.jsp"},
         {"static.example.org", "/static/css/site.css"},
         {"www.example.org", "/js/app.js"},
         {"example.org", "/api/v1/orders"},
         {"www.example.org", "/about.html"},
         {"www.acme.com", "/"},
         {"elsewhere.com", "/images/a.jpg"}});

    BenchConfig full = fullConfig();
    add("full", false, full.config,
        {{full.host, full.uri},
         {"site3.example.com", "/area7/x/page1.jsp"},
         {"www2.site6.example.com", "/api/v11/a/items/b/detail.html"},
         {"site9.example.com", "/static14/css/a.css"},
         {"www0.site0.example.com", "/exact/path3.html"},
         {"site5.example.com", "/nothing/here.txt"}});
    return shapes;
}

}  // namespace qvbench
