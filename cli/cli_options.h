#pragma once

// The command line of tolvex-cli: what the user asked for, checked and with the window's
// defaults filled in. Parsing is pure (no file or network access), so every rule here can be
// tested without running a download.

#include "engine/base/option_values.h"
#include "engine/naming/filters.h"
#include "net/proxy.h"
#include "site/browser_cookies.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The window's default thread count.
constexpr int CLI_DEFAULT_THREADS = 4;

struct CliOptions {
    QString url;
    QString dir;  // empty only in links mode
    QString filter_text;
    CharFilterScope char_scope = CharFilterScope::Files;
    QStringList skip_words;  // trimmed, lower-cased, no empty ones
    SkipWordsScope skip_scope = SkipWordsScope::Posts;
    QStringList remove_words;  // trimmed, case kept, no empty ones
    // --mode: links only, or the files of one filter mode.
    bool links_only = false;
    FileFilterMode mode = FileFilterMode::All;
    bool skip_zip = true;
    bool skip_rar = true;
    bool use_subfolders = true;
    bool use_post_subfolders = false;
    std::optional<QString> custom_folder;  // as given (cleaned when the download is built)
    bool thumbnails = false;
    bool scan_content = false;
    bool compress = false;
    int threads = CLI_DEFAULT_THREADS;  // as given, at least 1 (capped when used)
    bool multipart = false;
    bool use_multithreading = true;  // off: one post after another, as the window's tick
    bool manga = false;
    MangaFilenameStyle manga_style = MangaFilenameStyle::PostTitle;
    QString manga_prefix;
    std::optional<int> start_page;
    std::optional<int> end_page;
    bool pages_given = false;
    QString cookie_text;
    std::optional<QString> cookie_file;
    bool use_cookie = false;
    // --cookies-from-browser: the sites' cookies read from the browser's own store at start.
    std::optional<BrowserCookieSource> cookies_from_browser;
    std::optional<QString> known_file;  // absent: Known.txt in the application directory
    bool show_links = false;
    bool retry_failed = false;  // retry the files whose stream ended early, at the end
    std::optional<QString> ca_file;
    // --proxy (all traffic) and --api-proxy (the API's pages; wins over --proxy for them);
    // by default the environment's proxy variables apply.
    net::ProxyRoutes proxy;
    // --limit-rate: bytes per second for the whole download; 0: no limit.
    std::int64_t limit_rate = 0;
    bool quiet = false;  // only warnings, errors, links asked for and the closing summary
    std::optional<QString> summary_json;  // --summary-json: where the JSON summary goes
    std::optional<QString> log_file;      // --log-file: where the whole log is saved as well
    // The folder's archive: skip what earlier runs saved into DIR (off: --no-archive), and
    // stop the listing at the first post an earlier run saved whole (--only-new).
    bool use_archive = true;
    bool only_new = false;
    bool help = false;
    bool version = false;
};

struct CliParse {
    std::optional<CliOptions> options;  // set when the command line is usable
    QString error;                      // otherwise: what is wrong, for the user

    bool ok() const { return options.has_value(); }
};

// Reads the arguments (without the program name). Accepts "--name value" and "--name=value".
CliParse parse_cli_arguments(const QStringList& arguments);

// The usage text printed by --help, its options in groups.
QString cli_usage_text();

// What --version prints: the program's name and version.
QString cli_version_text();

// Splits a comma-separated list: pieces trimmed, empty ones dropped; `lower` lower-cases them.
QStringList split_cli_list(const QString& text, bool lower);

// A page range "START-END", "START-", "-END" or "N" (one page). Returns the reason when the
// range is not usable, in the window's words ("Start page must be positive.", ...).
struct PageRange {
    std::optional<int> start;
    std::optional<int> end;
};
std::optional<PageRange> parse_page_range(const QString& text, QString* reason);
