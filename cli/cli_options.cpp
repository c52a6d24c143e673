/*
 * Turns the command line into a CliOptions or one usage error, and supplies the usage and version
 * texts. Two tables map option names to small handlers, one for options with a value and one for
 * plain flags; a single pass over the arguments runs them, and the first error ends the parse.
 * Handlers write straight into the options being built. Rules that span several options (the
 * address, the folder, the cookie source, the proxies) wait until the pass is over, so the order
 * of options on the command line does not matter to them.
 */
#include "cli/cli_options.h"

#include "engine/base/option_values.h"
#include "net/speed_limit.h"

#include <QRegularExpression>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The values of the flags that choose from a closed set, in the order the usage errors list
// them.
template <typename Value>
using FlagValues = std::vector<std::pair<QString, Value>>;

const FlagValues<CharFilterScope> CHAR_SCOPES = {
    {QStringLiteral("files"), CharFilterScope::Files},
    {QStringLiteral("title"), CharFilterScope::Title},
    {QStringLiteral("both"), CharFilterScope::Both},
    {QStringLiteral("comments"), CharFilterScope::Comments},
};
const FlagValues<SkipWordsScope> SKIP_SCOPES = {
    {QStringLiteral("files"), SkipWordsScope::Files},
    {QStringLiteral("posts"), SkipWordsScope::Posts},
    {QStringLiteral("both"), SkipWordsScope::Both},
};
// --mode: a filter mode, or links only (absent).
const FlagValues<std::optional<FileFilterMode>> MODES = {
    {QStringLiteral("all"), FileFilterMode::All},
    {QStringLiteral("image"), FileFilterMode::Image},
    {QStringLiteral("video"), FileFilterMode::Video},
    {QStringLiteral("archive"), FileFilterMode::Archive},
    {QStringLiteral("audio"), FileFilterMode::Audio},
    {QStringLiteral("links"), std::nullopt},
};
const FlagValues<MangaFilenameStyle> MANGA_STYLES = {
    {QStringLiteral("post_title"), MangaFilenameStyle::PostTitle},
    {QStringLiteral("original_name"), MangaFilenameStyle::OriginalName},
    {QStringLiteral("date_based"), MangaFilenameStyle::DateBased},
    {QStringLiteral("post_title_global_numbering"), MangaFilenameStyle::PostTitleGlobalNumbering},
};

// Reads a flag's value from its table into `value`; returns the usage error otherwise.
template <typename Value>
QString read_flag_value(const FlagValues<Value>& table, const QString& option, const QString& text,
                        Value* value) {
    // Filled with the texts passed over on the way; it is only used when nothing matched, and by
    // then it holds the whole table.
    QStringList choices;
    for (const auto& [flag_text, member] : table) {
        // The comparison is exact and case-sensitive: "Files" does not match "files". On a
        // mismatch `value` is left as it was, so a default already there survives.
        if (flag_text == text) {
            *value = member;
            return QString();
        }
        choices << flag_text;
    }
    // The three texts go in with one arg() call, which replaces the markers in a single pass; a
    // "%2" typed by the user is therefore quoted as it stands. For example "--skip-scope title"
    // gives "invalid value 'title' for --skip-scope (choose one of: files, posts, both)".
    return QStringLiteral("invalid value '%1' for %2 (choose one of: %3)")
        .arg(text, option, choices.join(QStringLiteral(", ")));
}

// Accepts an optional sign and ASCII digits: "+5" gives 5, while "5 " and "0x5" are refused, so
// callers trim first. `value` is written only on success.
bool parse_whole_number(const QString& text, int* value) {
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch()) {
        return false;
    }
    bool ok = false;
    // The pattern sets no limit on length, so toInt() still has to catch overflow: "99999999999"
    // matches but does not fit an int, and the result is false.
    const int number = text.toInt(&ok);
    if (ok) {
        *value = number;
    }
    return ok;
}

}  // namespace

// Cuts the text at commas, trims each piece and drops the empty ones: " Foo, ,BAR " gives "foo"
// and "bar" with `lower`, "Foo" and "BAR" without. An empty text gives an empty list. Order,
// duplicates and spaces inside a piece are kept.
QStringList split_cli_list(const QString& text, bool lower) {
    QStringList out;
    for (const QString& piece : text.trimmed().split(QLatin1Char(','))) {
        const QString item = piece.trimmed();
        if (!item.isEmpty()) {
            out << (lower ? item.toLower() : item);
        }
    }
    return out;
}

// Cuts the text into a start and an end, reads each one that is not blank, then checks them
// together. `reason` must point to a string; it is written only when nothing is returned.
// Examples: "2-5" gives 2 and 5, "3-" a start alone, "-3" an end alone, and "7" gives 7 for both.
std::optional<PageRange> parse_page_range(const QString& text, QString* reason) {
    const QString trimmed = text.trimmed();
    // Both ends begin as the whole text, so a lone number without a dash becomes a range of that
    // one page.
    QString start_text = trimmed;
    QString end_text = trimmed;
    // A leading sign belongs to the number ("-3" is an end page, "3--1" has a negative end).
    const int dash = trimmed.indexOf(QLatin1Char('-'), 1);
    // Only the first dash is taken off here, so "-3-5" leaves "3-5" as the end, which is not a
    // whole number and is refused.
    if (trimmed.startsWith(QLatin1Char('-'))) {
        start_text.clear();
        end_text = trimmed.mid(1);
    } else if (dash > 0) {
        start_text = trimmed.left(dash);
        // Everything after the first separating dash is the end: "3--1" leaves "-1", which reads
        // as a number and is refused below as not positive.
        end_text = trimmed.mid(dash + 1);
    }
    PageRange range;
    int number = 0;
    // A blank side means no limit there, not an error. Trimming each side also lets "2 - 5"
    // through.
    if (!start_text.trimmed().isEmpty()) {
        if (!parse_whole_number(start_text.trimmed(), &number)) {
            *reason = QStringLiteral("Start page must be a whole number.");
            return std::nullopt;
        }
        range.start = number;
    }
    if (!end_text.trimmed().isEmpty()) {
        if (!parse_whole_number(end_text.trimmed(), &number)) {
            *reason = QStringLiteral("End page must be a whole number.");
            return std::nullopt;
        }
        range.end = number;
    }
    // Reached with both sides blank, by an empty text or by "-" alone.
    if (!range.start && !range.end) {
        *reason = QStringLiteral("Give START-END, START-, -END or one page number.");
        return std::nullopt;
    }
    // Each end is checked by itself before the two are compared, so "5-0" reports an end page that
    // is not positive, not a start beyond the end.
    if (range.start && *range.start <= 0) {
        *reason = QStringLiteral("Start page must be positive.");
        return std::nullopt;
    }
    if (range.end && *range.end <= 0) {
        *reason = QStringLiteral("End page must be positive.");
        return std::nullopt;
    }
    // Equal ends pass, as a single page number needs.
    if (range.start && range.end && *range.start > *range.end) {
        *reason = QStringLiteral("Start page cannot be greater than end page.");
        return std::nullopt;
    }
    return range;
}

// Returns either filled options or an error text. Options may stand before or after the address. A
// repeated option simply runs its handler again, so the last value wins: "--dir a --dir b" gives
// b. The cookie options are the exception, being counted.
CliParse parse_cli_arguments(const QStringList& arguments) {
    CliOptions o;

    CliParse result;
    // Clears the options along with setting the error, so a caller never gets both. It returns a
    // copy, which lets each check below end with a single return statement.
    auto fail = [&](const QString& error) {
        result.options.reset();
        result.error = error;
        return result;
    };

    using ValueHandler = std::function<QString(const QString& option, const QString& value)>;
    using FlagHandler = std::function<void()>;
    // Counts uses rather than kinds, so the same cookie option given twice is refused just like
    // two different ones.
    int cookie_sources = 0;
    // The two proxy choices wait here until the pass is over, because the API's own proxy must win
    // over the general one in whichever order they were given.
    std::optional<net::ProxyChoice> all_proxy;
    std::optional<net::ProxyChoice> api_proxy;
    const std::map<QString, ValueHandler> valued = {
        {QStringLiteral("--dir"),
         [&](const QString&, const QString& v) {
             o.dir = v;
             return QString();
         }},
        {QStringLiteral("--filter"),
         [&](const QString&, const QString& v) {
             o.filter_text = v;
             return QString();
         }},
        {QStringLiteral("--char-scope"),
         [&](const QString& option, const QString& v) {
             // The address of the field inside `o` is passed on, so a refused value leaves the
             // default and the returned text ends the parse.
             return read_flag_value(CHAR_SCOPES, option, v, &o.char_scope);
         }},
        {QStringLiteral("--skip-words"),
         [&](const QString&, const QString& v) {
             // Skip words are stored in lower case; the words of --remove-words below keep the
             // case they were typed in.
             o.skip_words = split_cli_list(v, true);
             return QString();
         }},
        {QStringLiteral("--skip-scope"),
         [&](const QString& option, const QString& v) {
             return read_flag_value(SKIP_SCOPES, option, v, &o.skip_scope);
         }},
        {QStringLiteral("--remove-words"),
         [&](const QString&, const QString& v) {
             o.remove_words = split_cli_list(v, false);
             return QString();
         }},
        {QStringLiteral("--mode"),
         [&](const QString& option, const QString& v) {
             // Empty in two cases, for "links" and after a refused value, which is why links_only
             // below also looks at the error text.
             std::optional<FileFilterMode> mode;
             const QString error = read_flag_value(MODES, option, v, &mode);
             // Assigned each time rather than only switched on, so "--mode links --mode image"
             // ends as a plain image run with links_only false again.
             o.links_only = error.isEmpty() && !mode;
             // "links" has no filter mode of its own and stores All.
             o.mode = mode.value_or(FileFilterMode::All);
             return error;
         }},
        {QStringLiteral("--custom-folder"),
         [&](const QString&, const QString& v) {
             o.custom_folder = v;
             return QString();
         }},
        {QStringLiteral("--threads"),
         [&](const QString& option, const QString& v) {
             int number = 0;
             if (!parse_whole_number(v.trimmed(), &number)) {
                 return QStringLiteral("invalid value '%1' for %2 (a whole number is needed)")
                     .arg(v, option);
             }
             // Zero and negative numbers become 1 instead of an error: "--threads -5" gives 1. No
             // upper limit is applied here.
             o.threads = number < 1 ? 1 : number;
             return QString();
         }},
        {QStringLiteral("--manga-style"),
         [&](const QString& option, const QString& v) {
             return read_flag_value(MANGA_STYLES, option, v, &o.manga_style);
         }},
        {QStringLiteral("--manga-prefix"),
         [&](const QString&, const QString& v) {
             o.manga_prefix = v;
             return QString();
         }},
        {QStringLiteral("--pages"),
         [&](const QString&, const QString& v) {
             QString reason;
             const std::optional<PageRange> range = parse_page_range(v, &reason);
             if (!range) {
                 return QStringLiteral("Invalid page range: %1").arg(reason);
             }
             // Both ends are replaced together, so after "--pages 2-5 --pages 7-" the earlier end
             // page 5 is gone and the range is open.
             o.start_page = range->start;
             o.end_page = range->end;
             // Records that the option was used, apart from the ends themselves, since either of
             // them may be empty.
             o.pages_given = true;
             return QString();
         }},
        {QStringLiteral("--cookie-text"),
         [&](const QString&, const QString& v) {
             o.cookie_text = v.trimmed();
             // Naming a source also switches cookies on, so --use-cookie is not needed beside it;
             // giving both would count as two sources.
             o.use_cookie = true;
             ++cookie_sources;
             return QString();
         }},
        {QStringLiteral("--cookie-file"),
         [&](const QString&, const QString& v) {
             o.cookie_file = v;
             o.use_cookie = true;
             ++cookie_sources;
             return QString();
         }},
        {QStringLiteral("--cookies-from-browser"),
         [&](const QString& option, const QString& v) {
             QString reason;
             o.cookies_from_browser = parse_browser_cookie_source(v, &reason);
             // The parser's own reason goes into the message. Cookies are switched on and the
             // source counted only after the value was accepted.
             if (!o.cookies_from_browser) {
                 return QStringLiteral("invalid value '%1' for %2 (%3)").arg(v, option, reason);
             }
             o.use_cookie = true;
             ++cookie_sources;
             return QString();
         }},
        {QStringLiteral("--known"),
         [&](const QString&, const QString& v) {
             o.known_file = v;
             return QString();
         }},
        {QStringLiteral("--ca-file"),
         [&](const QString&, const QString& v) {
             o.ca_file = v;
             return QString();
         }},
        {QStringLiteral("--proxy"),
         [&](const QString& option, const QString& v) {
             QString reason;
             all_proxy = net::parse_proxy_choice(v, &reason);
             // A blank value is refused even if the parser accepts it, so "--proxy=" cannot pass
             // for a choice. The parser may then have left no reason, hence the general wording as
             // a fallback.
             if (!all_proxy || v.trimmed().isEmpty()) {
                 all_proxy.reset();
                 // Unlike the other options' errors, this one quotes the value through
                 // mask_proxy_text(), because a proxy address may carry a user name and password.
                 return QStringLiteral("invalid value '%1' for %2 (%3)")
                     .arg(
                         net::mask_proxy_text(v), option,
                         reason.isEmpty() ? QStringLiteral("a proxy address or 'direct'") : reason);
             }
             return QString();
         }},
        {QStringLiteral("--api-proxy"),
         [&](const QString& option, const QString& v) {
             QString reason;
             api_proxy = net::parse_proxy_choice(v, &reason);
             // Checked like --proxy but kept in its own variable, so that the merge after the pass
             // can tell which of the two was given.
             if (!api_proxy || v.trimmed().isEmpty()) {
                 api_proxy.reset();
                 return QStringLiteral("invalid value '%1' for %2 (%3)")
                     .arg(
                         net::mask_proxy_text(v), option,
                         reason.isEmpty() ? QStringLiteral("a proxy address or 'direct'") : reason);
             }
             return QString();
         }},
        {QStringLiteral("--limit-rate"),
         [&](const QString& option, const QString& v) {
             QString reason;
             const std::optional<std::int64_t> rate = net::parse_rate_text(v, &reason);
             // Tests whether there is a result, not whether the rate is zero; a zero from the
             // parser would be stored like any other rate.
             if (!rate) {
                 return QStringLiteral("invalid value '%1' for %2 (%3)").arg(v, option, reason);
             }
             o.limit_rate = *rate;
             return QString();
         }},
        {QStringLiteral("--summary-json"),
         [&](const QString& option, const QString& v) {
             // Catches "--summary-json=", which arrives as an empty value. The name itself is
             // stored untrimmed, so spaces around it stay part of the file name.
             if (v.trimmed().isEmpty()) {
                 return QStringLiteral("option %1 needs a file name").arg(option);
             }
             o.summary_json = v;
             return QString();
         }},
        {QStringLiteral("--log-file"),
         [&](const QString& option, const QString& v) {
             // A blank name is refused during the parse, so it never reaches the options as a log
             // file.
             if (v.trimmed().isEmpty()) {
                 return QStringLiteral("option %1 needs a file name").arg(option);
             }
             o.log_file = v;
             return QString();
         }},
    };
    // These take no value, and each name must match whole: short flags cannot be joined, so "-qh"
    // is an unknown option. A new flag needs a name that is not in the table above, because this
    // table is searched first.
    const std::map<QString, FlagHandler> flags = {
        {QStringLiteral("--no-skip-zip"), [&] { o.skip_zip = false; }},
        {QStringLiteral("--no-skip-rar"), [&] { o.skip_rar = false; }},
        {QStringLiteral("--no-subfolders"), [&] { o.use_subfolders = false; }},
        {QStringLiteral("--post-subfolders"), [&] { o.use_post_subfolders = true; }},
        {QStringLiteral("--thumbnails"), [&] { o.thumbnails = true; }},
        {QStringLiteral("--scan-content"), [&] { o.scan_content = true; }},
        {QStringLiteral("--compress"), [&] { o.compress = true; }},
        {QStringLiteral("--multipart"), [&] { o.multipart = true; }},
        {QStringLiteral("--no-multithreading"), [&] { o.use_multithreading = false; }},
        {QStringLiteral("--no-archive"), [&] { o.use_archive = false; }},
        {QStringLiteral("--only-new"), [&] { o.only_new = true; }},
        {QStringLiteral("--quiet"), [&] { o.quiet = true; }},
        {QStringLiteral("-q"), [&] { o.quiet = true; }},
        {QStringLiteral("--version"), [&] { o.version = true; }},
        {QStringLiteral("--manga"), [&] { o.manga = true; }},
        {QStringLiteral("--use-cookie"),
         [&] {
             o.use_cookie = true;
             // Counted with the options that carry a cookie value, so "--use-cookie --cookie-file
             // F" is refused after the pass.
             ++cookie_sources;
         }},
        {QStringLiteral("--show-links"), [&] { o.show_links = true; }},
        {QStringLiteral("--retry-failed"), [&] { o.retry_failed = true; }},
        {QStringLiteral("--help"), [&] { o.help = true; }},
        {QStringLiteral("-h"), [&] { o.help = true; }},
    };

    QStringList positional;
    bool only_positional = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // A lone "-" counts as an address, not as an option. After "--" nothing is read as an
        // option any more, so an address beginning with a dash can be given.
        if (only_positional || !argument.startsWith(QLatin1Char('-')) || argument == "-") {
            positional << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            only_positional = true;
            continue;
        }
        QString name = argument;
        std::optional<QString> inline_value;
        const int equals = argument.indexOf(QLatin1Char('='));
        // Splits at the first "=" only, so "--cookie-text=a=b" gives the value "a=b". An "=" right
        // after the dashes is not a separator, and a short flag is never split: "-q=1" is looked
        // up whole and is unknown.
        if (argument.startsWith(QLatin1String("--")) && equals > 2) {
            name = argument.left(equals);
            inline_value = argument.mid(equals + 1);
        }
        if (const auto flag = flags.find(name); flag != flags.end()) {
            // The test is for the presence of a value, not its content, so "--quiet=" is refused
            // too.
            if (inline_value) {
                return fail(QStringLiteral("option %1 takes no value").arg(name));
            }
            flag->second();
            continue;
        }
        const auto handler = valued.find(name);
        if (handler == valued.end()) {
            return fail(QStringLiteral("unknown option '%1'").arg(name));
        }
        QString value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like, which lets "--pages -3" work; it
            // also means "--dir --quiet" names a folder "--quiet". Advancing the index keeps the
            // loop from reading the value again as an argument of its own.
            value = arguments[++i];
        } else {
            return fail(QStringLiteral("option %1 needs a value").arg(name));
        }
        // An empty text from the handler means the value was accepted. The name passed in has any
        // "=value" part already cut off, so messages quote the bare option.
        const QString error = handler->second(name, value);
        if (!error.isEmpty()) {
            return fail(error);
        }
    }

    // Stands before the checks on address and folder, so "--help" alone is a valid command line.
    // An error met during the pass still comes first: "--help --bogus" fails.
    if (o.help || o.version) {
        result.options = o;
        return result;
    }
    if (positional.isEmpty()) {
        return fail(QStringLiteral("the address (URL) of a creator or a post is required"));
    }
    // The message quotes the second address, often a stray word left by a value with spaces that
    // was not put in quotes.
    if (positional.size() > 1) {
        return fail(
            QStringLiteral("only one address may be given (also got '%1')").arg(positional[1]));
    }
    o.url = positional.first().trimmed();
    // An argument of blanks alone passes the count above and is caught only here, once trimmed.
    if (o.url.isEmpty()) {
        return fail(QStringLiteral("URL is required."));
    }
    o.dir = o.dir.trimmed();
    // Checked after the pass, when the last --mode has settled links_only, so "--mode links" may
    // stand anywhere. A folder name of spaces alone counts as missing, as it was trimmed just
    // above.
    if (!o.links_only && o.dir.isEmpty()) {
        return fail(QStringLiteral(
            "--dir is required: Download Directory is required when not in 'Only Links' mode."));
    }
    if (cookie_sources > 1) {
        return fail(
            QStringLiteral("give only one of --cookie-text, --cookie-file, --use-cookie and "
                           "--cookies-from-browser"));
    }
    // The general choice fills both routes first, then the API's own choice replaces one. With
    // "--api-proxy URL --proxy direct" the API is first set to direct and then to URL, while the
    // files stay direct. Swapping the two steps would let --proxy undo --api-proxy. With neither
    // option, the defaults of `o.proxy` stay.
    if (all_proxy) {
        o.proxy.api = *all_proxy;
        o.proxy.files = *all_proxy;
    }
    if (api_proxy) {
        o.proxy.api = *api_proxy;
    }
    result.options = o;
    return result;
}

// One fixed text, joined from adjacent literals at compile time. Nothing ties it to the option
// tables or the defaults, so a new option, a changed default or another thread limit has to be
// edited here by hand as well.
QString cli_usage_text() {
    return QStringLiteral(
        "Usage: tolvex-cli URL --dir DIR [options]\n"
        "\n"
        "Downloads every post of a creator, or one post, from a creator or post address.\n"
        "Options take the window's defaults.\n"
        "\n"
        "Where:\n"
        "  --dir DIR                 download folder (not needed with --mode links)\n"
        "  --pages START-END         page range of a creator (also START-, -END or N)\n"
        "\n"
        "What to fetch:\n"
        "  --mode MODE               all (default), image, video, archive, audio or links\n"
        "  --filter TEXT             character filter: names, \"(a, b)\" groups, \"(a, b)~\"\n"
        "  --char-scope SCOPE        files (default), title, both or comments\n"
        "  --skip-words LIST         comma-separated words that skip posts or files\n"
        "  --skip-scope SCOPE        posts (default), files or both\n"
        "  --no-skip-zip             also download .zip files\n"
        "  --no-skip-rar             also download .rar files\n"
        "  --thumbnails              'Download Thumbnails Only': only the post's own image\n"
        "                            files, whatever --mode says (with --scan-content: only\n"
        "                            the images its text names)\n"
        "  --scan-content            also download images named in the post text\n"
        "  --show-links              print the outside links found in post texts\n"
        "\n"
        "Folders and names:\n"
        "  --no-subfolders           put every file directly into DIR\n"
        "  --post-subfolders         one more folder per post\n"
        "  --custom-folder NAME      folder name for a single-post download\n"
        "  --remove-words LIST       comma-separated words cut out of file names\n"
        "  --compress                re-encode large images as WebP\n"
        "  --known FILE              known names file (default: Known.txt in the "
        "application folder)\n"
        "\n"
        "Manga mode:\n"
        "  --manga                   oldest posts first, files named by style\n"
        "  --manga-style STYLE       post_title (default), original_name, date_based or\n"
        "                            post_title_global_numbering\n"
        "  --manga-prefix TEXT       name prefix of the date_based and original_name styles\n"
        "\n"
        "Threads and transfers:\n"
        "  --threads N               a creator: posts processed at once on a pool of N post\n"
        "                            workers (default 4, at most 200); a post: its files\n"
        "                            fetched at once (at most 10); the two numbering manga\n"
        "                            styles fetch one file at a time\n"
        "  --no-multithreading       a creator's posts one after another, one file at a time\n"
        "  --multipart               fetch large files in parallel byte ranges\n"
        "  --retry-failed            at the end, retry once the files whose stream ended early\n"
        "\n"
        "Re-runs:\n"
        "  --no-archive              fetch and save again what earlier runs saved into DIR\n"
        "                            (by default DIR/.tolvex/archive.sqlite records every saved\n"
        "                            file, and recorded files still in place are skipped)\n"
        "  --only-new                stop listing a creator at the first post an earlier run\n"
        "                            saved whole (not in manga mode)\n"
        "\n"
        "Cookies and certificates:\n"
        "  --cookie-text TEXT        send these cookies (\"name=value; name2=value2\")\n"
        "  --cookie-file FILE        send the cookies of this Netscape cookie file\n"
        "  --use-cookie              send the cookies of cookies.txt in the application "
        "folder\n"
        "  --cookies-from-browser BROWSER[:PROFILE]\n"
        "                            send the sites' cookies read from the browser's own\n"
        "                            store (firefox; its default profile, or the one named)\n"
        "  --ca-file FILE            also trust the CA certificates in FILE (PEM), for private\n"
        "                            test servers; certificates are always verified\n"
        "\n"
        "Network:\n"
        "  --proxy URL               send all traffic through this proxy: http://, https://,\n"
        "                            socks5:// or socks5h:// (the proxy resolves the names),\n"
        "                            with an optional user:password@; 'direct' for none. By\n"
        "                            default the https_proxy, all_proxy and no_proxy variables\n"
        "                            of the environment apply\n"
        "  --api-proxy URL           the same for the API's pages alone (wins over --proxy\n"
        "                            for them): '--api-proxy URL --proxy direct' lists through\n"
        "                            the proxy and fetches the files directly\n"
        "  --limit-rate RATE         at most RATE bytes per second for the whole download, all\n"
        "                            threads together: 500K, 2M, 1.5M (units of 1024)\n"
        "\n"
        "Output:\n"
        "  -q, --quiet               print only warnings, errors, the links asked for and the\n"
        "                            closing summary (and no progress line)\n"
        "  --summary-json FILE       at the end, write a JSON summary to FILE: the address,\n"
        "                            the folder, the counts and every file with its post,\n"
        "                            server path, saved path, outcome, size, MD5 and, for a\n"
        "                            failed file, the reason\n"
        "  --log-file FILE           also write the whole log to FILE (made anew; with\n"
        "                            --quiet too, every line)\n"
        "  -h, --help                show this text\n"
        "  --version                 show the program's version\n"
        "\n"
        "On a terminal, a progress line on standard error shows the posts done, the files\n"
        "saved, skipped and failed, the bytes received, the speed and the time left.\n"
        "\n"
        "Exit status: 0 when everything was fetched; 3 when the run finished but files failed\n"
        "or the post listing ended on an error (the summary says how many); 1 when the\n"
        "download could not be started; 2 for a usage error; 130 when cancelled with Ctrl-C.\n");
}

// TOLVEX_VERSION has to be defined as a quoted string literal for the build; QStringLiteral builds
// its string at compile time, so a bare number or an undefined name does not compile.
QString cli_version_text() {
    return QStringLiteral("tolvex-cli %1").arg(QStringLiteral(TOLVEX_VERSION));
}
