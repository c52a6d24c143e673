/*
 * Pulls links and image addresses out of a post's HTML and turns caught exceptions into log text.
 * The link scan takes anchors, drops excluded and repeated addresses, and hands the rest to a
 * sink. The image scan merges bare addresses with <img> sources in text order, then removes known
 * ones and those whose last path segment is no image name. Both rely on patterns that are built at
 * first use and only read afterwards. The link scan catches errors around its whole loop, the
 * image scan around each address, so there one failure costs one address.
 */
#include "engine/content_scan.h"

#include "engine/names.h"
#include "site/addresses.h"

#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

constexpr int URL_LOG_CHARS = 70;

// The log lines that use this append "..." whether or not anything was cut.
QString url70(const QString& url) {
    return left_characters(url, URL_LOG_CHARS);
}

// "jpg|jpeg|..." from the image extension set, longest first so that alternatives sharing a
// beginning ("tif", "tiff") are all tried.
QString image_extension_alternation() {
    QStringList names;
    for (const QString& extension : IMAGE_EXTENSIONS) {
        // Extensions are stored with their leading dot; it is cut off here because the pattern
        // supplies its own escaped dot before the alternatives.
        names << QRegularExpression::escape(extension.mid(1));
    }
    // Equal lengths are ordered alphabetically, so the pattern text does not depend on the order
    // in which the set is walked.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return names.join(QLatin1Char('|'));
}

// Group 1 is the address and group 2 the markup between the tags. Only quoted, absolute http or
// https targets match, and link text may run over several lines because the dot also matches
// newlines.
const QRegularExpression& anchor_pattern() {
    static const QRegularExpression pattern(
        QStringLiteral("<a\\s+.*?href=[\"'](https?://[^\"']+)[\"'][^>]*>(.*?)</a>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption |
            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The negated class also matches newlines, so a tag broken over two lines is still removed whole.
const QRegularExpression& tag_pattern() {
    static const QRegularExpression pattern(QStringLiteral("<[^>]*>"));
    return pattern;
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

// Group 1 is the source in whatever form it was written, relative ones included;
// resolve_image_source sorts those out later.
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

// An address that cannot be split gives an empty path, which the callers then reject for having no
// image extension or no file name.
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
    // This test must come before the single slash: "//host/a.png" also starts with "/" and would
    // otherwise be appended to the API host as a path.
    if (source.startsWith(QLatin1String("//"))) {
        return scheme + QLatin1Char(':') + source;
    }
    if (source.startsWith(QLatin1Char('/'))) {
        return scheme + QStringLiteral("://") + host + source;
    }
    return QString();
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When demangling
// fails, the raw name is returned instead.
QString demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && text ? text.get() : name);
}

}  // namespace

// An exception_ptr cannot be inspected directly, so it is rethrown and caught by type. A null
// pointer and anything not derived from std::exception both give "unknown error".
QString exception_text(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

QString short_trace(const QString& where, const std::exception_ptr& error) {
    QString kind = QStringLiteral("unknown");
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        // The reference is polymorphic, so typeid gives the thrown type and not std::exception.
        kind = demangled(typeid(e).name());
    } catch (...) {
        // For a thrown type outside std::exception, such as an int, the runtime is asked for the
        // type of the exception being handled, which works only inside the handler.
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            kind = demangled(type->name());
        }
    }
    return QStringLiteral("   Trace: caught in %1 (%2)").arg(where, kind);
}

// Compared as substrings of the lower-cased address, so entries must be lower case and may match
// anywhere: ".js" also excludes an address containing ".json".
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
    QList<ContentLink> links;
    QSet<QString> seen;
    QRegularExpressionMatchIterator it = anchor_pattern().globalMatch(content);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Entities are decoded before the address is compared, so "a&amp;b" and "a&b" count as the
        // same address.
        const QString url = decode_html_entities(match.captured(1).trimmed());
        const QString lower = url.toLower();
        const bool excluded =
            std::any_of(excluded_link_fragments().begin(), excluded_link_fragments().end(),
                        [&](const QString& fragment) { return lower.contains(fragment); });
        // The first anchor with an address wins; the text of later anchors to it is dropped.
        if (excluded || seen.contains(url)) {
            continue;
        }
        QString text = match.captured(2);
        // Tags go before entities are decoded. The other way round, a written "&lt;b&gt;" would
        // become "<b>" and be deleted as a tag.
        text.remove(tag_pattern());
        text = decode_html_entities(text).trimmed();
        // An anchor that wraps only an image has no text left at this point.
        if (text.isEmpty()) {
            text = QStringLiteral("[Link]");
        }
        seen.insert(url);
        links.append({url, text});
    }
    return links;
}

// Returns how many links the sink accepted. If something throws midway, the links already sent
// stay sent and are still counted in the result, but the "Found" line is not logged.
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
        log(short_trace(QStringLiteral("scan_external_links"), error));
    }
    return count;
}

QStringList find_content_image_urls(const QString& content, const QString& api_url_input) {
    // Each address with the position where it first stands, so the result follows the text.
    QList<std::pair<int, QString>> found;
    QSet<QString> seen;
    // The first pass to report an address fixes its position; a later report of the same address
    // is ignored.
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

    // If the API address cannot be split, scheme and host stay empty; sources that are already
    // absolute do not need them.
    const std::optional<UrlParts> base = split_url(api_url_input);
    const QString scheme = base ? base->scheme : QString();
    const QString host = base ? base->authority : QString();
    QRegularExpressionMatchIterator tags = img_source_pattern().globalMatch(content);
    while (tags.hasNext()) {
        const QRegularExpressionMatch match = tags.next();
        const QString source = decode_html_entities(match.captured(1).trimmed());
        if (source.isEmpty()) {
            continue;
        }
        const QString resolved = resolve_image_source(source, scheme, host);
        // Only the path is tested, so "a.png?w=5" passes, and the source keeps its query when it
        // is added.
        if (!resolved.isEmpty() && has_image_extension_at_end(url_path(resolved))) {
            add(match.capturedStart(1), resolved);
        }
    }

    // A bare address and an <img> source can start at the same position; the stable sort then
    // keeps the bare one first, as it was added first.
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
        // A set flag ends the scan but keeps the images gathered so far. A null pointer means the
        // scan cannot be cancelled.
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
            // For "/a/b.png" the last slash is at 2, so the name starts at 3: "b.png". A path
            // ending in a slash gives an empty name, which is skipped below.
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
        // The boundary finder counts UTF-16 units, not code points, which is why cut is the size
        // of the shortened text: 35 code points that each need two units give 70.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, link_text);
        graphemes.setPosition(cut);
        if (!graphemes.isAtBoundary()) {
            const int previous = graphemes.toPreviousBoundary();
            cut = previous < 0 ? 0 : previous;
        }
        display = link_text.left(cut).trimmed() + QStringLiteral("...");
    }
    // All three values go into one arg call. With chained calls, a "%20" in the address or a "%2"
    // in the text would be taken for a place marker and replaced.
    return QStringLiteral("%1 - %2 - %3").arg(display, link_url, platform);
}
