/*
 * Takes addresses apart with plain string searches, decides from the host whether they belong to a
 * known site, and builds the addresses for the API, comments and files. split_url comes first for
 * every address that is read; the site checks then drop the user information from its authority
 * before looking the host up in the site_config tables. Path segments are matched by position and
 * are not percent-decoded on the way. The functions share no changing state, so they need no
 * particular order of calls.
 */
#include "site/addresses.h"

#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <cstring>

namespace {

// ASCII letters only; QChar's own letter test would also accept accented and non-Latin ones.
bool is_scheme_start(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool is_scheme_char(QChar c) {
    return is_scheme_start(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.');
}

bool same_word(const QString& segment, const char* word) {
    return segment.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// Bytes a path may hold as they are: the unreserved ones, the sub-delimiters, ':', '@' and '/'.
bool is_path_byte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
    // first.
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A server path made fit for an address: every byte of its UTF-8 form that a path may not hold
// becomes "%XX" (a space, '#', '?', a lone '%', anything beyond ASCII), while escapes already
// in it ("%20") stay as they are, so an encoded path is never encoded twice.
QString percent_encoded_path(const QString& path) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = path.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        // Both digits must be there for a '%' to count as an escape: "a%20b" stays, while "100%"
        // becomes "100%25" and a final "%2" becomes "%252".
        const bool escape = c == '%' && i + 2 < bytes.size() && is_hex_digit(bytes.at(i + 1)) &&
                            is_hex_digit(bytes.at(i + 2));
        if (escape || is_path_byte(c)) {
            out.append(c);
        } else {
            // Where char is signed, a byte beyond ASCII is negative and would index outside the
            // table. As unsigned, 0xC3 gives "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out.append('%').append(hex[byte >> 4]).append(hex[byte & 0x0F]);
        }
    }
    return QString::fromLatin1(out);
}

// The comparison is case-sensitive, so the caller passes labels in lower case.
bool is_generic_word(const QString& label) {
    for (const char* word : site_config::GENERIC_SECOND_LEVEL_WORDS) {
        if (label == QLatin1String(word)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns nothing only for unbalanced host brackets, and *error is written only then. A part that
// is absent stays empty, and nothing is decoded.
std::optional<UrlParts> split_url(const QString& url, QString* error) {
    QString rest = url.trimmed();
    UrlParts parts;

    const int colon = rest.indexOf(QLatin1Char(':'));
    // Every character before the colon must fit a scheme, so the colon in "example.com/a:b" starts
    // none because of the slash. "localhost:8080/x" does fit: its scheme is "localhost" and its
    // path "8080/x".
    if (colon > 0 && is_scheme_start(rest.at(0))) {
        bool valid = true;
        for (int i = 1; i < colon && valid; ++i) {
            valid = is_scheme_char(rest.at(i));
        }
        if (valid) {
            parts.scheme = rest.left(colon);
            rest = rest.mid(colon + 1);
        }
    }

    // Without the two slashes there is no authority: "example.com/x" is all path, and the site
    // checks see an empty host.
    if (rest.startsWith(QLatin1String("//"))) {
        // The nearest of the three characters ends the authority, whichever it is: in
        // "//host?x=/y" that is the '?', not the later slash.
        int end = rest.size();
        for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const int at = rest.indexOf(stop, 2);
            if (at >= 0 && at < end) {
                end = at;
            }
        }
        parts.authority = rest.mid(2, end - 2);
        rest = rest.mid(end);
        // Brackets belong to the host (an IPv6 address); the user information before it may
        // hold anything, and a bracket there must not balance one of the host.
        const QString host = authority_without_user_info(parts.authority);
        const bool open = host.contains(QLatin1Char('['));
        const bool close = host.contains(QLatin1Char(']'));
        if (open != close) {
            if (error != nullptr) {
                *error = QStringLiteral("Invalid IPv6 URL");
            }
            return std::nullopt;
        }
    }

    // The fragment is cut off before the query is looked for, so a '?' behind the '#' stays in the
    // fragment: "/p#a?b" has the fragment "a?b" and no query.
    const int hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        parts.fragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    const int question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        parts.query = rest.mid(question + 1);
        rest.truncate(question);
    }
    parts.path = rest;
    return parts;
}

std::optional<site_config::Site> site_of_host(const QString& host) {
    const QString lower = host.toLower();
    // Table order decides when a host contains more than one of the domains.
    for (const site_config::SiteDomain& entry : site_config::SITE_DOMAINS) {
        if (lower.contains(QLatin1String(entry.domain))) {
            return entry.site;
        }
    }
    return std::nullopt;
}

bool is_site_host(const QString& host) {
    return site_of_host(host).has_value();
}

// Anything that is not a creator or post address of a known site gives an empty PostInfo. A
// creator's page fills service and user_id and leaves post_id empty, which is how callers can tell
// it from a post.
PostInfo extract_post_info(const QString& url_string) {
    if (url_string.trimmed().isEmpty()) {
        return {};
    }
    QString error;
    const std::optional<UrlParts> parts = split_url(url_string, &error);
    if (!parts) {
        std::printf("Debug: Exception while reading the address '%s': %s\n",
                    url_string.toUtf8().constData(), error.toUtf8().constData());
        // Shows the message at once even when stdout is buffered, as it is when redirected.
        std::fflush(stdout);
        return {};
    }
    // The host decides, not a site name in the user information before it.
    if (!is_site_host(authority_without_user_info(parts->authority))) {
        return {};
    }

    // Skipping empty parts keeps the positions steady with doubled or trailing slashes:
    // "/patreon//user/12345/" still gives "patreon", "user", "12345". Segments beyond the ones
    // used are ignored.
    const QStringList s = parts->path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    PostInfo info;
    // The web page shape is tried first: /{service}/user/{user_id}[/post/{post_id}]
    if (s.size() >= 3 && same_word(s[1], "user")) {
        info.service = s[0];
        info.user_id = s[2];
        if (s.size() >= 5 && same_word(s[3], "post")) {
            info.post_id = s[4];
        }
        return info;
    }
    // The API shape: /api/v1/{service}/user/{user_id}[/post/{post_id}]
    if (s.size() >= 5 && same_word(s[0], "api") && same_word(s[1], "v1") &&
        same_word(s[3], "user")) {
        info.service = s[2];
        info.user_id = s[4];
        if (s.size() >= 7 && same_word(s[5], "post")) {
            info.post_id = s[6];
        }
        return info;
    }
    return {};
}

// Tells an unfinished post address from a creator's page, because extract_post_info reads both as
// a creator with an empty post_id. The segment counts are exact: "/patreon/user/12345/post" has 4
// and matches, with or without a trailing slash, and a fifth segment would be the id.
bool is_post_address_without_id(const QString& url_string) {
    const std::optional<UrlParts> parts = split_url(url_string.trimmed());
    if (!parts || !is_site_host(authority_without_user_info(parts->authority))) {
        return false;
    }
    const QStringList s = parts->path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (s.size() == 4 && same_word(s[1], "user")) {
        return same_word(s[3], "post");
    }
    return s.size() == 6 && same_word(s[0], "api") && same_word(s[1], "v1") &&
           same_word(s[3], "user") && same_word(s[5], "post");
}

QString accepted_address_forms() {
    QStringList tolvex;
    QStringList drumel;
    for (const site_config::SiteDomain& entry : site_config::SITE_DOMAINS) {
        (entry.site == site_config::Site::Tolvex ? tolvex : drumel)
            << QString::fromLatin1(entry.domain);
    }
    const QString host = QString::fromLatin1(site_config::TOLVEX_FALLBACK_HOST);
    // The domains come from the table, so the text follows it when entries change. One arg call
    // fills in all the values, and the host goes into both uses of %1.
    return QStringLiteral(
               "An address is a creator's page, such as https://%1/patreon/user/12345, or one "
               "post, such as https://%1/patreon/user/12345/post/67890, on Tolvex (%2) or "
               "Drumel (%3).")
        .arg(host, tolvex.join(QStringLiteral(", ")), drumel.join(QStringLiteral(", ")));
}

// The platform table has the first say; otherwise the name is taken from the host's labels.
// "unknown" means the address could not be split, "external" that its host yields no name.
QString get_link_platform(const QString& url) {
    const std::optional<UrlParts> parts = split_url(url);
    if (!parts) {
        return QStringLiteral("unknown");
    }
    const QString host = parts->authority.toLower();

    for (const site_config::LinkPlatform& platform : site_config::LINK_PLATFORMS) {
        for (const site_config::HostFragment& test : platform.fragments) {
            if (test.fragment == nullptr || !host.contains(QLatin1String(test.fragment))) {
                continue;
            }
            // A fragment without a path prefix matches on the host alone. When a prefix does not
            // fit, the search goes on with the next fragment. The host was lowered but the path
            // was not, so prefixes are case-sensitive.
            if (test.path_prefix == nullptr ||
                parts->path.startsWith(QLatin1String(test.path_prefix))) {
                return QString::fromLatin1(platform.label);
            }
        }
    }

    const QStringList labels = host.split(QLatin1Char('.'));
    const int n = labels.size();
    // An address without an authority ends here too, as its empty host has fewer than two labels.
    if (n < 2) {
        return QStringLiteral("external");
    }
    // A host with an empty label there (".uk", "a..b") names no platform.
    const auto label_or_external = [](const QString& label) {
        return label.isEmpty() ? QStringLiteral("external") : label;
    };
    const QString& second_last = labels[n - 2];
    if (!is_generic_word(second_last) || n == 2) {
        return label_or_external(second_last);
    }
    // If "co" is among the generic words, "files.example.co.uk" has "co" second last, so "example"
    // is the name.
    const QString& third_last = labels[n - 3];
    if (!is_generic_word(third_last)) {
        return label_or_external(third_last);
    }
    // Both labels are generic, so the whole host stands in for a name.
    return host;
}

// Empty when the address cannot be split or has no "//". A port and the typed case are kept.
QString typed_host(const QString& url) {
    const std::optional<UrlParts> parts = split_url(url);
    return parts ? authority_without_user_info(parts->authority) : QString();
}

QString authority_without_user_info(const QString& authority) {
    // Without an '@' lastIndexOf gives -1, so the cut starts at 0 and keeps everything. The last
    // '@' counts: "a@b@host:80" gives "host:80".
    return authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
}

// A known host is kept as given; the service only matters when the host is not one of the sites.
QString site_host_or_fallback(const QString& host, const QString& service) {
    if (is_site_host(host)) {
        return host;
    }
    if (service.toLower().contains(QLatin1String(site_config::TOLVEX_SERVICE_HINT))) {
        return QString::fromLatin1(site_config::TOLVEX_FALLBACK_HOST);
    }
    return QString::fromLatin1(site_config::DRUMEL_FALLBACK_HOST);
}

QString api_base_address(const QString& host, const QString& service, const QString& user_id) {
    // Filling all markers in one arg call matters for ids holding escapes: with chained calls, a
    // "%2" inside an inserted value could be taken for a marker.
    return QStringLiteral("https://%1/api/v1/%2/user/%3").arg(host, service, user_id);
}

// api_base must not have a query yet, since this starts one.
QString api_page_address(const QString& api_base, qint64 offset) {
    return api_base + QStringLiteral("?o=") + QString::number(offset);
}

QString comments_address(const QString& host, const QString& service, const QString& user_id,
                         const QString& post_id) {
    // The post id comes from the API's answer, not from the typed address: it is one path
    // segment, so a slash, '?', '#' or a dot segment in it must not reach another path.
    const QString segment =
        QString::fromLatin1(QUrl::toPercentEncoding(post_id, QByteArray(), QByteArrayLiteral(".")));
    // A post id of ".." arrives here as "%2E%2E" and "a/b" as "a%2Fb", so each stays a single
    // segment.
    return QStringLiteral("https://%1/api/v1/%2/user/%3/post/%4/comments")
        .arg(host, service, user_id, segment);
}

// Leading slashes are dropped so that "/ab/c.jpg" and "ab/c.jpg" give the same address. A '?' or
// '#' in the path is escaped and stays part of the file's name instead of starting a query or
// fragment.
QString file_address(const QString& host, const QString& path) {
    int start = 0;
    while (start < path.size() && path.at(start) == QLatin1Char('/')) {
        ++start;
    }
    return QStringLiteral("https://%1/data/%2").arg(host, percent_encoded_path(path.mid(start)));
}
