/*
 * Turns a drop into one outcome: a folder, a cookie file, an address or a reason for refusing.
 * interpret_drop sorts the data into folders, files and web addresses, lets the folder and cookie
 * fields take their own kind first, then runs a search common to all places, where a site address
 * wins over a folder. Nothing is kept between calls, but dropped files are opened and read during
 * the call.
 */
#include "ui/drop_targets.h"

#include "site/addresses.h"
#include "site/cookies.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace {

// The most bytes read from one file of links, 1 MiB; links beyond that are not looked at.
constexpr qint64 kLinksFileLimit = 1024 * 1024;

// The web addresses in a text: every "http://" or "https://" word.
QStringList web_addresses_in(const QString& text) {
    // A match ends at white space, an angle bracket or a quote, so an address in a quoted HTML
    // attribute comes out without its quotes.
    static const QRegularExpression address(QStringLiteral("https?://[^\\s<>\"']+"),
                                            QRegularExpression::CaseInsensitiveOption);
    QStringList out;
    QRegularExpressionMatchIterator it = address.globalMatch(text);
    while (it.hasNext()) {
        out << it.next().captured(0);
    }
    return out;
}

// The host must be the site's, and the address must also yield a service and a user id, neither
// empty; the right host alone is not enough.
bool is_site_address(const QString& address) {
    if (!is_site_host(typed_host(address))) {
        return false;
    }
    const PostInfo info = extract_post_info(address);
    return info.service.has_value() && !info.service->isEmpty() && info.user_id.has_value() &&
           !info.user_id->isEmpty();
}

// Decided by whether the loader can parse the file, not by its name; the empty callback discards
// the loader's messages.
bool is_cookie_file(const QString& path) {
    return load_cookies_from_netscape_file(path, [](const QString&) {}).has_value();
}

QString file_name(const QString& path) {
    return QFileInfo(path).fileName();
}

}  // namespace

// Looks only at which formats are present, so a drop offered here can still be refused by
// interpret_drop. Null gives false.
bool drop_is_offered(const QMimeData* data) {
    return data != nullptr && (data->hasUrls() || data->hasText());
}

DropOutcome interpret_drop(const QMimeData* data, DropPlace place) {
    DropOutcome outcome;
    if (!drop_is_offered(data)) {
        outcome.reason = QStringLiteral(
            "Only links, a .txt file of links, a folder or a "
            "cookie file can be dropped here.");
        return outcome;
    }
    QStringList folders;
    QStringList files;
    QStringList web;
    // Urls go before text: when the data carries both, the text is not searched.
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) {
                // Whatever is not an existing directory counts as a file, even a path that does
                // not exist; opening it fails later with its own message.
                const QString path = url.toLocalFile();
                (QFileInfo(path).isDir() ? folders : files) << path;
            } else {
                web << url.toString();
            }
        }
    } else {
        web = web_addresses_in(data->text());
    }

    // The places that take one thing of their own.
    if (place == DropPlace::FolderField && !folders.isEmpty()) {
        outcome.kind = DropOutcome::Kind::Folder;
        outcome.value = folders.first();
        return outcome;
    }
    // The first file alone decides and the answer is final either way. A drop without local files
    // goes on to the common search, so a link dropped on this field still counts.
    if (place == DropPlace::CookieField && !files.isEmpty()) {
        const QString& path = files.first();
        if (is_cookie_file(path)) {
            outcome.kind = DropOutcome::Kind::CookieFile;
            outcome.value = path;
        } else {
            outcome.reason = QStringLiteral(
                                 "'%1' is not a cookie file: a cookie file is a text file in the "
                                 "Netscape format (cookies.txt), one cookie per line.")
                                 .arg(file_name(path));
        }
        return outcome;
    }

    // Anywhere: the addresses of the links, and of the links in .txt files.
    QString refusal;
    QStringList candidates = web;
    // refusal holds one message, so with several unusable files the last one's is kept. It matters
    // only if no address, folder or other link turns up.
    for (const QString& path : files) {
        if (!path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive)) {
            refusal = QStringLiteral("'%1' is neither a folder nor a .txt file of links.")
                          .arg(file_name(path));
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            refusal = QStringLiteral("'%1' could not be read.").arg(file_name(path));
            continue;
        }
        const QStringList in_file = web_addresses_in(QString::fromUtf8(file.read(kLinksFileLimit)));
        if (in_file.isEmpty() && is_cookie_file(path)) {
            refusal = QStringLiteral(
                          "'%1' is a cookie file: tick 'Use Cookie' and drop it on "
                          "the cookie field.")
                          .arg(file_name(path));
        } else if (!in_file.isEmpty()) {
            candidates << in_file;
        } else {
            refusal = QStringLiteral("'%1' holds no links.").arg(file_name(path));
        }
    }
    QStringList addresses;
    for (const QString& candidate : candidates) {
        // Dropped links come before those from files, and exact repeats are left out, so the same
        // link twice counts as one address and brings no note.
        if (is_site_address(candidate) && !addresses.contains(candidate)) {
            addresses << candidate;
        }
    }
    if (!addresses.isEmpty()) {
        outcome.kind = DropOutcome::Kind::Address;
        outcome.value = addresses.first();
        // With three different addresses the first becomes the value and the note says 3.
        if (addresses.size() > 1) {
            outcome.note = QStringLiteral(
                               "Only one address is taken at a time: the first of "
                               "the %1 dropped is in the address field.")
                               .arg(addresses.size());
        }
        return outcome;
    }
    // A folder dropped outside the folder field is taken only when no site address was found.
    if (!folders.isEmpty()) {
        outcome.kind = DropOutcome::Kind::Folder;
        outcome.value = folders.first();
        return outcome;
    }
    // Links were found but none is a site address; the first is quoted, replacing any message
    // about a file.
    if (!candidates.isEmpty()) {
        refusal = QStringLiteral("'%1' is not an address of Tolvex or Drumel. %2")
                      .arg(candidates.first(), accepted_address_forms());
    } else if (refusal.isEmpty()) {
        // Reached when no link was found and no file was refused, as with plain text that holds no
        // link.
        refusal =
            QStringLiteral("The dropped text holds no address. %1").arg(accepted_address_forms());
    }
    outcome.reason = refusal;
    return outcome;
}
