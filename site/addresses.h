#pragma once

// Site addresses and outside-link platforms: taking a creator or post address apart, forming the
// API and file addresses from the host the user typed, and labelling outside links. Pure
// functions of text; safe on any thread.

#include "site/site_config.h"

#include <QString>

#include <optional>

// The parts of a creator or post address. Either all three are absent (not a site address) or
// service and user id are present; a present post id means a single post. The values are the
// path segments as typed (case kept, no percent-decoding).
struct PostInfo {
    std::optional<QString> service;
    std::optional<QString> user_id;
    std::optional<QString> post_id;

    bool operator==(const PostInfo& other) const {
        return service == other.service && user_id == other.user_id && post_id == other.post_id;
    }
};

// An address split by the generic URL syntax "scheme://authority/path?query#fragment". Nothing
// is decoded or case-folded. `authority` is empty when the address has no "//" part.
struct UrlParts {
    QString scheme;
    QString authority;  // host with any user information and port, as typed
    QString path;
    QString query;
    QString fragment;
};

// Splits an address; fails (returns nothing and fills `error`) only for unbalanced IPv6
// brackets in the host (the authority without its user information), which no parser can make
// sense of.
std::optional<UrlParts> split_url(const QString& url, QString* error = nullptr);

PostInfo extract_post_info(const QString& url_string);

// Whether the address is a site's post address that stops where its post id belongs
// (".../user/1001/post/", ".../api/v1/.../post"): extract_post_info reads it as the creator's
// feed, but whoever typed it meant one post.
bool is_post_address_without_id(const QString& url_string);

// What an address must look like, for the messages that refuse one: an example of a creator
// and of a post address, and the sites.
QString accepted_address_forms();

// A short platform label for an outside link: a label of the platform table, a name taken
// from the host, "external" (no dotted host) or "unknown" (not parseable).
QString get_link_platform(const QString& url);

// The site a host belongs to: its lower-cased form contains one of that site's domains.
std::optional<site_config::Site> site_of_host(const QString& host);
bool is_site_host(const QString& host);

// The host part of an address as typed (case and port kept), or an empty text when the address
// has none. User information ("name:password@") is never part of it: every address the
// program forms from the typed one (API pages, files, comments, the Referer) goes without it.
QString typed_host(const QString& url);

// An authority ("user:password@host:port") without its user information.
QString authority_without_user_info(const QString& authority);

// The host to ask for a post's API and file calls: the typed host when it belongs to a site,
// otherwise Tolvex's first domain for services that mention it and Drumel's second domain for
// the rest.
QString site_host_or_fallback(const QString& host, const QString& service);

// "https://{host}/api/v1/{service}/user/{user_id}": one page of it adds "?o={offset}".
QString api_base_address(const QString& host, const QString& service, const QString& user_id);
QString api_page_address(const QString& api_base, qint64 offset);
// "https://{host}/api/v1/{service}/user/{user_id}/post/{post_id}/comments"
QString comments_address(const QString& host, const QString& service, const QString& user_id,
                         const QString& post_id);
// "https://{host}/data/{path}" with the path's leading slashes removed and every character an
// address may not hold percent-encoded (escapes already in the path are kept as they are).
QString file_address(const QString& host, const QString& path);
