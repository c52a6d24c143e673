#pragma once

// Configuration of site access: the domains under which the two archive sites answer and the
// host fragments by which outside links are given a platform label. Everything else in site/
// reads these tables instead of spelling domains itself.

#include <QString>
#include <QStringList>

#include <array>

namespace site_config {

enum class Site { Tolvex, Drumel };

struct SiteDomain {
    Site site;
    const char* domain;
};

// Order matters: each site's first domain comes first. Tolvex's first domain and Drumel's
// second domain are the fallback hosts when a typed address names neither site.
inline constexpr std::array<SiteDomain, 4> SITE_DOMAINS = {{
    {Site::Tolvex, "tolvex.net"},
    {Site::Tolvex, "tolvex.org"},
    {Site::Drumel, "drumel.org"},
    {Site::Drumel, "drumel.net"},
}};

inline constexpr const char* TOLVEX_FALLBACK_HOST = "tolvex.net";
inline constexpr const char* DRUMEL_FALLBACK_HOST = "drumel.net";

// Lower-cased substrings of a service name that point at a site (used to pick a fallback host).
inline constexpr const char* TOLVEX_SERVICE_HINT = "tolvex";

// One host test of a link platform: the lower-cased host must contain `fragment`, and when
// `path_prefix` is set the link's path (case as written) must also begin with it.
struct HostFragment {
    const char* fragment = nullptr;
    const char* path_prefix = nullptr;
};

struct LinkPlatform {
    const char* label;
    std::array<HostFragment, 2> fragments;  // unused slots have a null fragment
};

// Walked in order; the first platform whose test succeeds labels the link.
inline constexpr std::array<LinkPlatform, 10> LINK_PLATFORMS = {{
    {"google drive", {{{"drive.google.com"}, {}}}},
    {"mega", {{{"mega.nz"}, {"mega.co.nz"}}}},
    {"dropbox", {{{"dropbox.com"}, {}}}},
    {"patreon", {{{"patreon.com"}, {}}}},
    {"instagram", {{{"instagram.com"}, {}}}},
    {"twitter/x", {{{"twitter.com"}, {"x.com"}}}},
    {"discord invite", {{{"discord.gg"}, {"discord.com", "/invite"}}}},
    {"pixiv", {{{"pixiv.net"}, {}}}},
    {"tolvex", {{{"tolvex.net"}, {"tolvex.org"}}}},
    {"drumel", {{{"drumel.org"}, {"drumel.net"}}}},
}};

// Second-level words that do not name anything ("example.co.uk" is labelled "example").
inline constexpr std::array<const char*, 6> GENERIC_SECOND_LEVEL_WORDS = {"com", "org", "net",
                                                                          "gov", "edu", "co"};

// The domains to which the user's session cookies may be sent: the sites' own, nothing else.
// The HTTP client sends cookies only to hosts that contain one of these.
inline QStringList site_cookie_domains() {
    QStringList domains;
    for (const SiteDomain& entry : SITE_DOMAINS) {
        domains << QString::fromLatin1(entry.domain);
    }
    return domains;
}

}  // namespace site_config
