/*
 * Reads loosely typed JSON values as text and builds file references through that same conversion,
 * so numeric paths and names work too.
 */
#include "engine/naming/post_fields.h"

#include "engine/naming/names.h"

#include <QJsonObject>

QString post_field_text(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        return text_form(value.toVariant());
    }
    return QString();
}

std::optional<PostFileRef> post_file_ref(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject map = value.toObject();
    const QString path = post_field_text(map.value(QLatin1String("path")));
    // A missing key, null, boolean or empty string all arrive here as empty text.
    if (path.isEmpty()) {
        return std::nullopt;
    }
    QString name = post_field_text(map.value(QLatin1String("name")));
    if (name.isEmpty()) {
        // Without a slash, lastIndexOf gives -1 and mid(0) keeps the whole path; "/a/b.png" gives
        // "b.png", and a trailing slash leaves the name empty.
        name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
    return PostFileRef{path, name};
}
