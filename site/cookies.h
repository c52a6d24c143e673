#pragma once

// Session cookies for the sites: from a cookie text typed by the user, from a browser's
// Netscape cookie file, or from "cookies.txt" beside the program. Nothing is cached; every
// call reads its source anew. Cookie values are never logged.

#include "net/http_client.h"

#include <QString>

#include <functional>
#include <optional>

using CookieLogger = std::function<void(const QString&)>;

inline const QString DEFAULT_COOKIE_FILE_NAME = QStringLiteral("cookies.txt");

// "name=value; name2=value2" -> map; absent when no valid pair is found.
std::optional<net::CookieMap> parse_cookie_string(const QString& cookie_string);

// Reads the name and value fields of a Netscape cookie file ("#" lines are comments, except
// the "#HttpOnly_{domain}" lines of HttpOnly cookies); absent when the file is missing,
// unreadable or holds no usable line (each case is logged).
std::optional<net::CookieMap> load_cookies_from_netscape_file(const QString& filepath,
                                                              const CookieLogger& logger_func);

// Chooses the cookie source: nothing when the flag is off, else the cookie text, else the chosen
// file, else "cookies.txt" in the application directory.
std::optional<net::CookieMap> prepare_cookies_for_request(
    bool use_cookie_flag, const QString& cookie_text_input,
    const std::optional<QString>& selected_cookie_file_path,
    const std::optional<QString>& app_base_dir, const CookieLogger& logger_func);
