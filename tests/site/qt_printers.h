/*
 * Overloads PrintTo for QString, string maps and JSON objects; GoogleTest finds them by
 * argument-dependent lookup in the types' own global namespace, so a source must include this
 * header for failed comparisons to show text.
 */
#pragma once

// Readable Qt values in GoogleTest failure messages.

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QMap<QString, QString>& map, std::ostream* out) {
    *out << '{';
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        *out << (it == map.constBegin() ? "" : ", ") << it.key().toStdString() << '='
             << it.value().toStdString();
    }
    *out << '}';
}

inline void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
