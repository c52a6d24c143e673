#include "engine/post/content_scan.h"

#include "engine/base/errors.h"
#include "engine/naming/names.h"
#include "site/addresses.h"

#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <memory>
#include <optional>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

constexpr int URL_LOG_CHARS = 70;

QString url70(const QString& url) {
    return left_characters(url, URL_LOG_CHARS);
}

// "jpg|jpeg|..." from the image extension set, longest first so that alternatives sharing a
// beginning ("tif", "tiff") are all tried.
QString image_extension_alternation() {
    QStringList names;
    for (const QString& extension : IMAGE_EXTENSIONS) {
        names << QRegularExpression::escape(extension.mid(1));
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return names.join(QLatin1Char('|'));
}

// ---------------------------------------------------------------------------------------------
// Anchors
//
// An anchor is the text matched by
//     <a\s+.*?href=["'](https?://[^"']+)["'][^>]*>(.*?)</a>
// (without regard to case, "." taking line breaks too, matches not overlapping), but found in
// one pass over the text instead of by backtracking: a regular expression engine tries every
// "<a" against the rest of the text, so a text full of near misses took time growing with the
// square of its length. Everything after "href=" depends only on where that "href=" stands,
// and each of its parts ends at the first quote, ">" or "</a>" after the part before, so the
// searches for those only ever move forward.
// ---------------------------------------------------------------------------------------------

// The ASCII letter a character stands for without regard to case (Unicode case folding, as the
// expression engine uses: the long s counts as "s"), or 0.
char folded_ascii(QChar c) {
    const ushort folded = c.toCaseFolded().unicode();
    return folded < 128 ? static_cast<char>(folded) : '\0';
}

// Whether `word` (lower-case ASCII) stands at position i, without regard to case.
bool word_at(const QChar* text, int n, int i, const char* word) {
    for (int k = 0; word[k] != '\0'; ++k) {
        if (i + k >= n || folded_ascii(text[i + k]) != word[k]) {
            return false;
        }
    }
    return true;
}

bool is_quote(QChar c) {
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// White space as the expression engine's \s takes it with Unicode properties.
bool is_pattern_space(QChar c) {
    return c.isSpace() || c.unicode() == 0x180E;
}

// The next position at or after a given one where a test holds (n when there is none). Asked
// with positions that never go back, it looks at each position of the text at most once.
template <typename Test>
class ForwardSearch {
  public:
    ForwardSearch(int n, Test test) : n_(n), test_(test) {}

    int next(int from) {
        if (from < asked_ || from > found_) {
            found_ = from;
            while (found_ < n_ && !test_(found_)) {
                ++found_;
            }
        }
        asked_ = from;
        return found_;
    }

  private:
    int n_;
    Test test_;
    int asked_ = 0;
    int found_ = -1;
};

template <typename Test>
ForwardSearch<Test> forward_search(int n, Test test) {
    return ForwardSearch<Test>(n, test);
}

struct AnchorSpan {
    int url_begin = 0;
    int url_end = 0;
    int text_begin = 0;
    int text_end = 0;
    int end = 0;  // just after "</a>"
};

// The text with every tag ("<" up to the nearest ">") taken out.
QString without_tags(const QString& text) {
    QString out;
    int i = 0;
    for (;;) {
        const int open = text.indexOf(QLatin1Char('<'), i);
        const int close = open < 0 ? -1 : text.indexOf(QLatin1Char('>'), open + 1);
        if (close < 0) {
            // No ">" after this "<": no later "<" can close either.
            out.append(text.midRef(i));
            return out;
        }
        out.append(text.midRef(i, open - i));
        i = close + 1;
    }
}

// A plain address that ends in an image extension. The greedy run backs off to its longest
// part that ends in ".{extension}" at a word boundary, which drops any query after it.
const QRegularExpression& direct_image_pattern() {
    static const QRegularExpression pattern(
        QStringLiteral("\\bhttps?://[^\\s'\"<>\\[\\]{}|^\\\\~`]+\\.(?:%1)\\b")
            .arg(image_extension_alternation()),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

const QRegularExpression& img_source_pattern() {
    static const QRegularExpression pattern(
        QStringLiteral("<img\\s+[^>]*?src\\s*=\\s*[\"']([^\"']+)[\"']"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

bool has_image_extension_at_end(const QString& path) {
    const QString lower = path.toLower();
    for (const QString& extension : IMAGE_EXTENSIONS) {
        if (lower.endsWith(extension)) {
            return true;
        }
    }
    return false;
}

QString url_path(const QString& url) {
    const std::optional<UrlParts> parts = split_url(url);
    return parts ? parts->path : QString();
}

// An <img> source as an absolute address, or an empty text when it cannot be one: relative
// paths and data addresses have no place to be fetched from.
QString resolve_image_source(const QString& source, const QString& scheme, const QString& host) {
    const QString lower = source.toLower();
    if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) {
        return source;
    }
    if (source.startsWith(QLatin1String("//"))) {
        return scheme + QLatin1Char(':') + source;
    }
    if (source.startsWith(QLatin1Char('/'))) {
        return scheme + QStringLiteral("://") + host + source;
    }
    return QString();
}

}  // namespace

const QStringList& excluded_link_fragments() {
    static const QStringList fragments = {QStringLiteral(".css"), QStringLiteral(".js"),
                                          QStringLiteral(".ico"), QStringLiteral(".xml"),
                                          QStringLiteral(".svg")};
    return fragments;
}

const QStringList& unreported_link_platforms() {
    static const QStringList platforms = {QStringLiteral("drumel"), QStringLiteral("tolvex"),
                                          QStringLiteral("patreon")};
    return platforms;
}

QList<ContentLink> find_content_links(const QString& content) {
    const QChar* d = content.constData();
    const int n = content.size();
    auto hrefs = forward_search(n, [d, n](int i) { return word_at(d, n, i, "href="); });
    auto quotes = forward_search(n, [d](int i) { return is_quote(d[i]); });
    auto closers = forward_search(n, [d](int i) { return d[i] == QLatin1Char('>'); });
    auto ends = forward_search(n, [d, n](int i) { return word_at(d, n, i, "</a>"); });

    // The anchor that follows an "href=" at position h, when the rest of the pattern is there.
    auto anchor_after_href = [&](int h) -> std::optional<AnchorSpan> {
        const int open_quote = h + 5;
        if (open_quote >= n || !is_quote(d[open_quote])) {
            return std::nullopt;
        }
        const int url_begin = open_quote + 1;
        int rest = url_begin + 4;
        if (!word_at(d, n, url_begin, "http")) {
            return std::nullopt;
        }
        if (rest < n && folded_ascii(d[rest]) == 's' && word_at(d, n, rest + 1, "://")) {
            rest += 4;
        } else if (word_at(d, n, rest, "://")) {
            rest += 3;
        } else {
            return std::nullopt;
        }
        if (rest >= n || is_quote(d[rest])) {
            return std::nullopt;  // the address needs a character after "://"
        }
        const int url_end = quotes.next(rest + 1);
        const int tag_end = url_end < n ? closers.next(url_end + 1) : n;
        const int closer = tag_end < n ? ends.next(tag_end + 1) : n;
        if (closer >= n) {
            return std::nullopt;
        }
        return AnchorSpan{url_begin, url_end, tag_end + 1, closer, closer + 4};
    };

    // The first anchor whose "href=" stands at or after a position; the positions asked for
    // only grow, so each "href=" is tried once.
    std::optional<AnchorSpan> found;
    int found_href = -1;
    int tried_up_to = 0;  // every "href=" before this position has been tried
    auto first_anchor_from = [&](int from) -> std::optional<AnchorSpan> {
        if (found && found_href >= from) {
            return found;
        }
        found.reset();
        for (int h = hrefs.next(std::max(from, tried_up_to)); h < n; h = hrefs.next(h + 1)) {
            tried_up_to = h + 1;
            if ((found = anchor_after_href(h))) {
                found_href = h;
                return found;
            }
        }
        tried_up_to = n;
        return std::nullopt;
    };

    QList<ContentLink> links;
    QSet<QString> seen;
    int start = 0;
    while (start + 2 < n) {
        // "<a" and white space: the anchor then runs to the first "href=" after it that is
        // followed by the rest of the pattern.
        if (d[start] != QLatin1Char('<') || folded_ascii(d[start + 1]) != 'a' ||
            !is_pattern_space(d[start + 2])) {
            ++start;
            continue;
        }
        const std::optional<AnchorSpan> anchor = first_anchor_from(start + 3);
        if (!anchor) {
            break;  // none after this "<a", so none after any later one either
        }
        start = anchor->end;
        const QString url = decode_html_entities(
            content.mid(anchor->url_begin, anchor->url_end - anchor->url_begin).trimmed());
        const QString lower = url.toLower();
        const bool excluded =
            std::any_of(excluded_link_fragments().begin(), excluded_link_fragments().end(),
                        [&](const QString& fragment) { return lower.contains(fragment); });
        if (excluded || seen.contains(url)) {
            continue;
        }
        QString text =
            without_tags(content.mid(anchor->text_begin, anchor->text_end - anchor->text_begin));
        text = decode_html_entities(text).trimmed();
        if (text.isEmpty()) {
            text = QStringLiteral("[Link]");
        }
        seen.insert(url);
        links.append({url, text});
    }
    return links;
}

int scan_external_links(const QString& content, const QString& post_title,
                        const ExternalLinkSink& sink, const LogCallback& log) {
    int count = 0;
    try {
        for (const ContentLink& link : find_content_links(content)) {
            const QString platform = get_link_platform(link.url);
            if (unreported_link_platforms().contains(platform)) {
                continue;
            }
            sink(post_title, link.text, link.url, platform);
            ++count;
        }
        if (count > 0) {
            log(QStringLiteral("   🔗 Found %1 potential external link(s) in post content.")
                    .arg(count));
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        log(QStringLiteral("⚠️ Error parsing post content for links: %1")
                .arg(exception_text(error)));
        log(short_trace(QStringLiteral("while looking for links in the post's text"), error));
    }
    return count;
}

QStringList find_content_image_urls(const QString& content, const QString& api_url_input) {
    // Each address with the position where it first stands, so the result follows the text.
    QList<std::pair<int, QString>> found;
    QSet<QString> seen;
    auto add = [&](int position, const QString& url) {
        if (!seen.contains(url)) {
            seen.insert(url);
            found.append({position, url});
        }
    };

    QRegularExpressionMatchIterator direct = direct_image_pattern().globalMatch(content);
    while (direct.hasNext()) {
        const QRegularExpressionMatch match = direct.next();
        add(match.capturedStart(0), match.captured(0));
    }

    const std::optional<UrlParts> base = split_url(api_url_input);
    const QString scheme = base ? base->scheme : QString();
    const QString host = base ? authority_without_user_info(base->authority) : QString();
    QRegularExpressionMatchIterator tags = img_source_pattern().globalMatch(content);
    while (tags.hasNext()) {
        const QRegularExpressionMatch match = tags.next();
        const QString source = decode_html_entities(match.captured(1).trimmed());
        if (source.isEmpty()) {
            continue;
        }
        const QString resolved = resolve_image_source(source, scheme, host);
        if (!resolved.isEmpty() && has_image_extension_at_end(url_path(resolved))) {
            add(match.capturedStart(1), resolved);
        }
    }

    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList urls;
    for (const auto& entry : found) {
        urls << entry.second;
    }
    return urls;
}

QList<ContentImage> scan_content_images(const QString& content, const QString& post_id,
                                        const QString& api_url_input, const QStringList& known_urls,
                                        const EventFlag* cancellation_event,
                                        const LogCallback& log) {
    log(QStringLiteral("   Scanning post content for additional image URLs (Post ID: %1)...")
            .arg(post_id));
    const QStringList urls = find_content_image_urls(content, api_url_input);
    if (urls.isEmpty()) {
        log(QStringLiteral("      No additional image URLs found in post content scan for post %1.")
                .arg(post_id));
        return {};
    }
    log(QStringLiteral("      Found %1 potential image URLs/sources in content.").arg(urls.size()));

    QSet<QString> known(known_urls.begin(), known_urls.end());
    QList<ContentImage> images;
    for (const QString& url : urls) {
        if (cancellation_event != nullptr && cancellation_event->is_set()) {
            break;
        }
        try {
            if (known.contains(url)) {
                log(QStringLiteral("         Skipping URL from content (already in API list or "
                                   "previously added from content): %1...")
                        .arg(url70(url)));
                continue;
            }
            const QString path = url_path(url);
            const QString file_name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            if (file_name.isEmpty() || !is_image(file_name)) {
                log(QStringLiteral("         Skipping URL from content (no filename part or not "
                                   "an image extension): %1...")
                        .arg(url70(url)));
                continue;
            }
            log(QStringLiteral("      Adding image from content: %1 (URL: %2...)")
                    .arg(file_name, url70(url)));
            images.append({url, file_name});
            known.insert(url);
        } catch (...) {
            log(QStringLiteral("         Error processing URL from content '%1...': %2")
                    .arg(url70(url), exception_text(std::current_exception())));
        }
    }
    return images;
}

QString format_link_line(const QString& link_text, const QString& link_url,
                         const QString& platform) {
    QString display = link_text;
    if (character_count(link_text) > LINK_TEXT_MAX_CHARACTERS) {
        // The cut falls after 35 code points; when that is inside a cluster of code points
        // shown as one character, the whole cluster goes.
        int cut = left_characters(link_text, LINK_TEXT_MAX_CHARACTERS).size();
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, link_text);
        graphemes.setPosition(cut);
        if (!graphemes.isAtBoundary()) {
            const int previous = graphemes.toPreviousBoundary();
            cut = previous < 0 ? 0 : previous;
        }
        display = link_text.left(cut).trimmed() + QStringLiteral("...");
    }
    return QStringLiteral("%1 - %2 - %3").arg(display, link_url, platform);
}
