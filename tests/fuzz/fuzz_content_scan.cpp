// The scans of a post's HTML: the outside links (address and text of each anchor) and the
// images its text names. Every result is a piece of the content, entities decoded.

#include "fuzz_support.h"

#include "engine/naming/names.h"
#include "engine/post/content_scan.h"
#include "site/addresses.h"

#include <QSet>

namespace {

const QString kApiUrl = QStringLiteral("https://tolvex.net/patreon/user/42");

bool is_quote(QChar c) {
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// Whether the address is what an anchor starting at some "http" of the content holds: the
// text from there to the next quote, trimmed and decoded.
bool is_decoded_anchor_address(const QString& content, const QString& url) {
    for (int at = content.indexOf(QLatin1String("http"), 0, Qt::CaseInsensitive); at >= 0;
         at = content.indexOf(QLatin1String("http"), at + 1, Qt::CaseInsensitive)) {
        int end = at;
        while (end < content.size() && !is_quote(content.at(end))) {
            ++end;
        }
        if (end < content.size() &&
            decode_html_entities(content.mid(at, end - at).trimmed()) == url) {
            return true;
        }
    }
    return false;
}

bool valid_utf16(const QString& text) {
    return QString::fromUtf8(text.toUtf8()) == text;
}

void check_links(const QString& content) {
    const QList<ContentLink> links = find_content_links(content);
    QSet<QString> seen;
    for (const ContentLink& link : links) {
        FUZZ_CHECK(link.url.startsWith(QLatin1String("http"), Qt::CaseInsensitive),
                   "a link that is no web address");
        FUZZ_CHECK(is_decoded_anchor_address(content, link.url),
                   "a link address that is not a decoded piece of the content");
        FUZZ_CHECK(!seen.contains(link.url), "a link address reported twice");
        seen.insert(link.url);
        FUZZ_CHECK(!link.text.isEmpty() && link.text == link.text.trimmed(), "an untrimmed text");
        const QString lower = link.url.toLower();
        for (const QString& fragment : excluded_link_fragments()) {
            FUZZ_CHECK(!lower.contains(fragment), "an excluded link reported");
        }
        // The links view's line never cuts a character in two.
        const QString line = format_link_line(link.text, link.url, get_link_platform(link.url));
        if (valid_utf16(content)) {
            FUZZ_CHECK(valid_utf16(line), "a link line that cuts a character in two");
        }
    }
}

void check_images(const QString& content) {
    const QString decoded = decode_html_entities(content);
    const QStringList urls = find_content_image_urls(content, kApiUrl);
    FUZZ_CHECK(QSet<QString>(urls.begin(), urls.end()).size() == urls.size(),
               "an image address found twice");
    for (const QString& url : urls) {
        // A plain address stands in the content; an <img> source is decoded and, when it is
        // relative to the host or scheme, put behind the typed address's scheme and host.
        QString source = url;
        if (url.startsWith(QLatin1String("https://tolvex.net/"))) {
            source = url.mid(int(sizeof("https://tolvex.net") - 1));
        } else if (url.startsWith(QLatin1String("https://"))) {
            source = url.mid(int(sizeof("https:") - 1));
        }
        FUZZ_CHECK(content.contains(url) || decoded.contains(url) || decoded.contains(source),
                   "an image address that is not a piece of the content");
    }
    const QList<ContentImage> images = scan_content_images(content, QStringLiteral("1"), kApiUrl,
                                                           {}, nullptr, [](const QString&) {});
    for (const ContentImage& image : images) {
        FUZZ_CHECK(urls.contains(image.url), "an image that the scan did not find");
        FUZZ_CHECK(!image.file_name.isEmpty() && !image.file_name.contains(QLatin1Char('/')),
                   "an image file name that is no path segment");
        FUZZ_CHECK(image.url.contains(image.file_name), "an image named after something else");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString content = fuzz::text_of(data, size);
    check_links(content);
    check_images(content);
    // Plain text from the content keeps no tag that fits on one line.
    const QString plain = strip_html_tags(content);
    FUZZ_CHECK(plain == plain.trimmed(), "untrimmed plain text");
    return 0;
}
