#include "site/cookies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>

#include <memory>

namespace {

void log_line(const CookieLogger& logger, const QString& line) {
    if (logger) {
        logger(line);
    }
}

std::optional<net::CookieMap> non_empty(net::CookieMap cookies) {
    if (cookies.isEmpty()) {
        return std::nullopt;
    }
    return cookies;
}

// Browsers' export tools write a cookie that scripts may not read (most often the session
// cookie) as "#HttpOnly_" followed by its domain: a cookie line, not a comment.
const QLatin1String HTTP_ONLY_PREFIX("#HttpOnly_");

// One line of a cookie file: seven tab-separated fields, of which the last two are the name and
// the value. Anything else is ignored without a word.
void take_cookie_line(const QString& raw_line, net::CookieMap& cookies) {
    QString line = raw_line.trimmed();
    if (line.startsWith(HTTP_ONLY_PREFIX)) {
        line.remove(0, HTTP_ONLY_PREFIX.size());
    } else if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
        return;
    }
    const QStringList fields = line.split(QLatin1Char('\t'));
    if (fields.size() != 7) {
        return;
    }
    const QString& name = fields[5];
    if (!name.isEmpty()) {
        cookies.insert(name, fields[6]);
    }
}

}  // namespace

std::optional<net::CookieMap> parse_cookie_string(const QString& cookie_string) {
    if (cookie_string.isEmpty()) {
        return std::nullopt;
    }
    net::CookieMap cookies;
    for (const QString& piece : cookie_string.split(QLatin1Char(';'))) {
        const int eq = piece.indexOf(QLatin1Char('='));
        if (eq < 0) {
            continue;
        }
        const QString name = piece.left(eq).trimmed();
        if (name.isEmpty()) {
            continue;
        }
        cookies.insert(name, piece.mid(eq + 1).trimmed());
    }
    return non_empty(cookies);
}

std::optional<net::CookieMap> load_cookies_from_netscape_file(const QString& filepath,
                                                              const CookieLogger& logger_func) {
    const QString file_name = QFileInfo(filepath).fileName();
    if (!QFileInfo::exists(filepath)) {
        log_line(
            logger_func,
            QStringLiteral("   🍪 Cookie file '%1' not found at expected location.").arg(file_name));
        return std::nullopt;
    }
    const auto parse_error = [&](const QString& error) -> std::optional<net::CookieMap> {
        log_line(logger_func,
                 QStringLiteral("   🍪 Error parsing cookie file '%1': %2").arg(file_name, error));
        return std::nullopt;
    };

    QFile file(filepath);
    if (!file.open(QIODevice::ReadOnly)) {
        return parse_error(file.errorString());
    }
    // Read in pieces with one decoder, so a file of any size is read in bounded memory and a
    // multi-byte character split across pieces still decodes. A line ends at "\n", "\r\n" or a
    // lone "\r" (older exporters write that), wherever the piece boundaries fall. No cookie line
    // comes near 64 KiB; longer lines are decoded (to check the text) but otherwise dropped.
    constexpr qint64 PIECE_BYTES = 64 * 1024;
    constexpr int MAX_LINE_CHARS = 64 * 1024;
    std::unique_ptr<QTextDecoder> decoder(QTextCodec::codecForMib(106)->makeDecoder());
    net::CookieMap cookies;
    QString line;
    bool line_too_long = false;
    for (;;) {
        const QByteArray bytes = file.read(PIECE_BYTES);
        if (bytes.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                return parse_error(file.errorString());
            }
            break;
        }
        const QString text = decoder->toUnicode(bytes);
        if (decoder->hasFailure()) {
            return parse_error(QStringLiteral("the file is not valid UTF-8 text"));
        }
        for (const QChar c : text) {
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
                if (!line_too_long) {
                    take_cookie_line(line, cookies);
                }
                line.clear();
                line_too_long = false;
            } else if (!line_too_long) {
                line += c;
                if (line.size() > MAX_LINE_CHARS) {
                    line.clear();
                    line_too_long = true;
                }
            }
        }
    }
    if (decoder->needsMoreData()) {
        return parse_error(QStringLiteral("the file is not valid UTF-8 text"));
    }
    if (!line_too_long) {
        take_cookie_line(line, cookies);
    }
    log_line(logger_func, QStringLiteral("   🍪 Loaded %1 cookies from '%2'.")
                              .arg(QString::number(cookies.size()), file_name));
    return non_empty(cookies);
}

std::optional<net::CookieMap> prepare_cookies_for_request(
    bool use_cookie_flag, const QString& cookie_text_input,
    const std::optional<QString>& selected_cookie_file_path,
    const std::optional<QString>& app_base_dir, const CookieLogger& logger_func) {
    if (!use_cookie_flag) {
        return std::nullopt;
    }
    if (!cookie_text_input.isEmpty()) {
        log_line(logger_func, QStringLiteral("   🍪 Using cookies from UI text input."));
        return parse_cookie_string(cookie_text_input);
    }
    if (selected_cookie_file_path && !selected_cookie_file_path->isEmpty()) {
        log_line(logger_func,
                 QStringLiteral("   🍪 Attempting to load cookies from selected file: '%1'...")
                     .arg(QFileInfo(*selected_cookie_file_path).fileName()));
        return load_cookies_from_netscape_file(*selected_cookie_file_path, logger_func);
    }
    if (app_base_dir && !app_base_dir->isEmpty()) {
        log_line(logger_func,
                 QStringLiteral("   🍪 No UI text or specific file selected. Attempting to load "
                                "default '%1' from app directory...")
                     .arg(DEFAULT_COOKIE_FILE_NAME));
        return load_cookies_from_netscape_file(
            QDir(*app_base_dir).filePath(DEFAULT_COOKIE_FILE_NAME), logger_func);
    }
    log_line(logger_func,
             QStringLiteral("   🍪 Cookie usage enabled, but no text input, specific file, or app "
                            "base directory provided for cookies.txt."));
    return std::nullopt;
}
