#pragma once

// The keys the download archive knows things by. A file is known by its site and its server
// path: the address path without the host, since the sites serve one path from several hosts.

#include "site/post_record.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>

// The site family an address belongs to ("tolvex", "drumel"), or its lower-cased host when it
// belongs to neither (addresses found in a post's text).
QString archive_site_of(const QString& address);
// The server path of a file address: its decoded path, without host, query or fragment.
QString archive_server_path(const QString& file_address);
// The server paths of a post's own files (its main file and its attachments), as their file
// addresses carry them. Files found in the post's text are not among them.
QStringList post_file_server_paths(const PostRecord& post);
// An id of a post record's field as text (the API writes a creator's id as text or a number).
QString archive_id_text(const QJsonValue& value);
