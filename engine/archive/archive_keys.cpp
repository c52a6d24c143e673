/*
 * Derives the text keys that identify a site, a file and a post or similar id, so that different
 * spellings of the same thing give equal keys. File paths from a post record go through the same
 * conversion as full file addresses.
 */
#include "engine/archive/archive_keys.h"

#include "site/addresses.h"
#include "site/api_client.h"

#include <QJsonObject>
#include <QUrl>

#include <optional>

// An unknown host is its own key, in lower case. Text without a host part, such as a bare path,
// gives an empty key.
QString archive_site_of(const QString& address) {
    const QString host = QUrl(address).host().toLower();
    if (const std::optional<site_config::Site> site = site_of_host(host)) {
        return *site == site_config::Site::Tolvex ? QStringLiteral("tolvex")
                                                  : QStringLiteral("drumel");
    }
    return host;
}

QString archive_server_path(const QString& file_address) {
    return QUrl(file_address).path(QUrl::FullyDecoded);
}

// The main file comes first, then the attachments in their order. Entries without a path are left
// out and duplicates stay, so positions need not match the attachment list.
QStringList post_file_server_paths(const PostRecord& post) {
    QStringList paths;
    auto add = [&paths](const QJsonValue& value) {
        if (!value.isObject()) {
            return;
        }
        const QString path = value.toObject().value(QLatin1String("path")).toString();
        if (!path.isEmpty()) {
            // The host does not take part in the server path.
            paths << archive_server_path(file_address(QStringLiteral("host.invalid"), path));
        }
    };
    add(post.value(QLatin1String("file")));
    if (const JsonTextList* attachments = post.attachment_list()) {
        for (int i = 0; i < attachments->size(); ++i) {
            add(attachments->at(i));
        }
    }
    return paths;
}

QString archive_id_text(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        // Going through an integer keeps all digits; formatting the double directly would turn
        // 12345678 into "1.23457e+07".
        return QString::number(value.toVariant().toLongLong());
    }
    return QString();
}
