#pragma once

// The fields of a post record that the post processor reads: texts that may come as numbers,
// and the file maps (the main file and each attachment). Pure functions of the record; safe on
// any thread.

#include <QJsonValue>
#include <QString>

#include <optional>

// A JSON field as text: strings as they are, numbers in their usual form, anything else empty.
QString post_field_text(const QJsonValue& value);

// A file map of the post record (the main file or an attachment) with a usable path.
struct PostFileRef {
    QString path;      // as given
    QString api_name;  // `name`, or the last segment of the path
};

// The file map's path and name; nothing when the value is no object or has no path.
std::optional<PostFileRef> post_file_ref(const QJsonValue& value);
