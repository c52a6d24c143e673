/*
 * Supplies the built-in set of words, which is built once on the first call and returned by
 * reference from then on.
 */
#include "engine/run/download_settings.h"

const QSet<QString>& default_unwanted_keywords() {
    static const QSet<QString> words = {QStringLiteral("4k"),     QStringLiteral("hd"),
                                        QStringLiteral("clip"),   QStringLiteral("nsfw"),
                                        QStringLiteral("spicy"),  QStringLiteral("teaser"),
                                        QStringLiteral("preview")};
    return words;
}
