// Cookies: the cookie text typed by the user, and a browser's Netscape cookie file read from
// disk, each compared with what its lines say.

#include "fuzz_support.h"

#include "site/cookies.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <unistd.h>

namespace {

void check_cookie_text(const QString& text) {
    const std::optional<net::CookieMap> cookies = parse_cookie_string(text);
    if (!cookies) {
        return;
    }
    FUZZ_CHECK(!cookies->isEmpty(), "an empty map instead of nothing");
    QStringList pairs;
    for (auto it = cookies->cbegin(); it != cookies->cend(); ++it) {
        FUZZ_CHECK(!it.key().isEmpty() && it.key() == it.key().trimmed(), "an untrimmed name");
        FUZZ_CHECK(!it.key().contains(QLatin1Char('=')) && !it.key().contains(QLatin1Char(';')),
                   "a name holding a separator");
        FUZZ_CHECK(!it.value().contains(QLatin1Char(';')), "a value holding a separator");
        FUZZ_CHECK(it.value() == it.value().trimmed(), "an untrimmed value");
        FUZZ_CHECK(text.contains(it.key()) && text.contains(it.value()),
                   "a cookie that is not in the text");
        pairs << it.key() + QLatin1Char('=') + it.value();
    }
    // The cookies written out as a cookie text read back the same.
    const std::optional<net::CookieMap> again =
        parse_cookie_string(pairs.join(QLatin1String("; ")));
    FUZZ_CHECK(again && *again == *cookies, "the cookie text written out reads otherwise");
}

// What a Netscape file says: seven tab-separated fields on a line, the last two the name and
// the value, lines ending at "\n", "\r\n" or "\r"; "#" lines are comments, but a line
// "#HttpOnly_{domain}..." is an HttpOnly cookie of that domain.
net::CookieMap expected_file_cookies(const QString& text) {
    net::CookieMap cookies;
    QString normalized = text;
    if (normalized.startsWith(QChar(0xFEFF))) {
        normalized.remove(0, 1);  // a byte-order mark is no part of the first line
    }
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString& raw : normalized.split(QLatin1Char('\n'))) {
        QString line = raw.trimmed();
        const bool http_only = line.startsWith(QLatin1String("#HttpOnly_"));
        if (http_only) {
            line = line.mid(10);
        }
        if ((!http_only && (line.isEmpty() || line.startsWith(QLatin1Char('#')))) ||
            raw.size() > 64 * 1024) {
            continue;
        }
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() == 7 && !fields[5].isEmpty()) {
            cookies.insert(fields[5], fields[6]);
        }
    }
    return cookies;
}

void check_cookie_file(const QByteArray& bytes) {
    static const QString path =
        QDir::temp().filePath(QStringLiteral("fuzz_cookies_%1.txt").arg(::getpid()));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the file");
        FUZZ_CHECK(file.write(bytes) == bytes.size(), "cannot write the file");
    }
    QStringList log;
    const std::optional<net::CookieMap> cookies =
        load_cookies_from_netscape_file(path, [&](const QString& line) { log << line; });
    FUZZ_CHECK(!log.isEmpty(), "a cookie file read without a log line");
    const QString text = QString::fromUtf8(bytes.constData(), bytes.size());
    const bool valid_utf8 = text.toUtf8() == bytes;
    if (!valid_utf8) {
        FUZZ_CHECK(!cookies, "cookies from a file that is not UTF-8 text");
        return;
    }
    const net::CookieMap expected = expected_file_cookies(text);
    if (expected.isEmpty()) {
        FUZZ_CHECK(!cookies, "cookies from a file without a cookie line");
    } else {
        FUZZ_CHECK(cookies && *cookies == expected, "other cookies than the file's lines say");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_cookie_text(fuzz::text_of(data, size));
    check_cookie_file(fuzz::bytes_of(data, size));
    return 0;
}
