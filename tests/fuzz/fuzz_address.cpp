// The typed address: split into its parts, the creator and post taken out of it, the host
// and platform label read from it, and the API addresses formed from it.

#include "fuzz_support.h"

#include "site/addresses.h"

#include <QStringList>

namespace {

// The bytes a text names once its "%XX" escapes are read; a '%' without two hex digits after
// it stands for itself.
QByteArray decoded(const QByteArray& text) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9')   ? c - '0'
               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
               : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                        : -1;
    };
    QByteArray out;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == '%' && i + 2 < text.size() && hex(text.at(i + 1)) >= 0 &&
            hex(text.at(i + 2)) >= 0) {
            out.append(char(hex(text.at(i + 1)) * 16 + hex(text.at(i + 2))));
            i += 2;
        } else {
            out.append(text.at(i));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString typed = fuzz::text_of(data, size);
    const QString trimmed = typed.trimmed();

    QString error;
    const std::optional<UrlParts> parts = split_url(typed, &error);
    if (parts) {
        // Every part is a piece of the typed text, nothing decoded, and the pieces do not
        // overlap: together they are no longer than the text.
        for (const QString* part :
             {&parts->scheme, &parts->authority, &parts->path, &parts->query, &parts->fragment}) {
            FUZZ_CHECK(trimmed.contains(*part), "a part of the address is not in the text");
        }
        FUZZ_CHECK(parts->scheme.size() + parts->authority.size() + parts->path.size() +
                           parts->query.size() + parts->fragment.size() <=
                       trimmed.size(),
                   "the parts are longer than the address");
        FUZZ_CHECK(!parts->authority.contains(QLatin1Char('/')) &&
                       !parts->authority.contains(QLatin1Char('?')) &&
                       !parts->authority.contains(QLatin1Char('#')),
                   "the authority runs into the path");
        FUZZ_CHECK(
            !parts->path.contains(QLatin1Char('?')) && !parts->path.contains(QLatin1Char('#')),
            "the path runs into the query");
        FUZZ_CHECK(!parts->query.contains(QLatin1Char('#')), "the query runs into the fragment");
        FUZZ_CHECK(trimmed.startsWith(parts->scheme), "the scheme does not start the address");
        FUZZ_CHECK(trimmed.endsWith(parts->fragment), "the fragment does not end the address");
    } else {
        FUZZ_CHECK(!error.isEmpty(), "a refused address without a reason");
    }

    // The host never carries user information, and it is a piece of the authority.
    const QString host = typed_host(typed);
    FUZZ_CHECK(!host.contains(QLatin1Char('@')), "user information in the host");
    if (parts) {
        FUZZ_CHECK(parts->authority.endsWith(host), "the host is not the end of the authority");
    } else {
        FUZZ_CHECK(host.isEmpty(), "a host from an address that could not be split");
    }

    // Creator and post: all absent, or service and user present; each one whole path segment
    // as typed, of a site's host.
    const PostInfo info = extract_post_info(typed);
    if (!info.service) {
        FUZZ_CHECK(!info.user_id && !info.post_id, "a user or post without a service");
    } else {
        FUZZ_CHECK(parts.has_value(), "a creator from an address that could not be split");
        FUZZ_CHECK(info.user_id.has_value(), "a service without a user");
        FUZZ_CHECK(is_site_host(host), "a creator taken from an address of another host");
        const QStringList segments = parts->path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (const std::optional<QString>* value : {&info.service, &info.user_id, &info.post_id}) {
            if (*value) {
                FUZZ_CHECK(!(*value)->isEmpty(), "an empty part of a creator address");
                FUZZ_CHECK(segments.contains(**value), "a creator part is no path segment");
            }
        }
        // The API address formed from it asks the same host for the same creator (ids with
        // white space or control characters inside are no ids; the request then fails).
        const QString base = api_base_address(host, *info.service, *info.user_id);
        const PostInfo again = extract_post_info(base);
        const auto plain = [](const QString& text) {
            for (const QChar c : text) {
                if (c.isSpace() || c.category() == QChar::Other_Control) {
                    return false;
                }
            }
            return true;
        };
        if (plain(*info.service) && plain(*info.user_id) && plain(host)) {
            FUZZ_CHECK(again.service == info.service && again.user_id == info.user_id,
                       "the API address names another creator");
        }
        FUZZ_CHECK(typed_host(base) == host, "the API address asks another host");
        // The comments address keeps the post id inside its one path segment.
        const QString comments =
            comments_address(host, *info.service, *info.user_id,
                             info.post_id ? *info.post_id : QStringLiteral("../x?y#z"));
        FUZZ_CHECK(comments.endsWith(QLatin1String("/comments")), "the comments path was cut");
        FUZZ_CHECK(typed_host(comments) == host, "the comments address asks another host");
    }

    // A label is never empty.
    FUZZ_CHECK(!get_link_platform(typed).isEmpty(), "an empty platform label");
    // A file address always goes to the host given, under /data/.
    const QString file = file_address(QStringLiteral("tolvex.net"), trimmed);
    FUZZ_CHECK(file.startsWith(QLatin1String("https://tolvex.net/data/")),
               "a file address outside /data/");
    // ... holds only what an address may hold as it is, and names the same bytes as the path:
    // nothing of the path is lost to a query or fragment, and no escape is encoded twice.
    const QString encoded = file.mid(int(qstrlen("https://tolvex.net/data/")));
    for (const QChar c : encoded) {
        FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() < 0x7F && c != QLatin1Char('#') &&
                       c != QLatin1Char('?'),
                   "a file address holds a character an address may not");
    }
    QString unslashed = trimmed;
    while (unslashed.startsWith(QLatin1Char('/'))) {
        unslashed.remove(0, 1);
    }
    FUZZ_CHECK(decoded(encoded.toLatin1()) == decoded(unslashed.toUtf8()),
               "the file address names other bytes than the path");
    return 0;
}
