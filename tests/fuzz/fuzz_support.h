#pragma once

// Shared by the fuzz targets: a check that stops the run with the failing input, and text
// from the fuzzer's bytes.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstdlib>

// Stops the run (libFuzzer then saves the input as a crash) when a property does not hold.
#define FUZZ_CHECK(condition, what)                                                         \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "property failed: %s (%s) at %s:%d\n", (what), #condition, \
                         __FILE__, __LINE__);                                               \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz {

inline QByteArray bytes_of(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// The input as text, decoded as UTF-8 (invalid sequences become U+FFFD, as Qt reads them).
inline QString text_of(const uint8_t* data, size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// The input cut into fields at NUL bytes: the fuzzer finds the separators on its own, and the
// seeds use them to give each field its own text.
inline QList<QString> fields_of(const uint8_t* data, size_t size, int count) {
    QList<QString> fields;
    size_t start = 0;
    for (size_t i = 0; i <= size && fields.size() < count - 1; ++i) {
        if (i == size || data[i] == 0) {
            fields.append(text_of(data + start, i - start));
            start = i + 1;
        }
    }
    fields.append(start < size ? text_of(data + start, size - start) : QString());
    while (fields.size() < count) {
        fields.append(QString());
    }
    return fields;
}

inline QString show(const QString& text) {
    return text.left(200);
}

}  // namespace fuzz
