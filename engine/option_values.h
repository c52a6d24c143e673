#pragma once

// The option values shared by the engine, the window and the settings store. They are compared
// as exact texts and the scope and style values are stored in the settings, so the texts
// themselves are part of the stored format.

#include <QString>

// Manga-mode filename styles.
inline const QString STYLE_POST_TITLE = QStringLiteral("post_title");
inline const QString STYLE_ORIGINAL_NAME = QStringLiteral("original_name");
inline const QString STYLE_DATE_BASED = QStringLiteral("date_based");
inline const QString STYLE_POST_TITLE_GLOBAL_NUMBERING =
    QStringLiteral("post_title_global_numbering");
inline const QString MANGA_DATE_PREFIX_DEFAULT = QString();

// Where skip words apply.
inline const QString SKIP_SCOPE_FILES = QStringLiteral("files");
inline const QString SKIP_SCOPE_POSTS = QStringLiteral("posts");
inline const QString SKIP_SCOPE_BOTH = QStringLiteral("both");

// Where character filters apply.
inline const QString CHAR_SCOPE_TITLE = QStringLiteral("title");
inline const QString CHAR_SCOPE_FILES = QStringLiteral("files");
inline const QString CHAR_SCOPE_BOTH = QStringLiteral("both");
inline const QString CHAR_SCOPE_COMMENTS = QStringLiteral("comments");

// Outcome of one file job.
inline const QString FILE_DOWNLOAD_STATUS_SUCCESS = QStringLiteral("success");
inline const QString FILE_DOWNLOAD_STATUS_SKIPPED = QStringLiteral("skipped");
inline const QString FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER =
    QStringLiteral("failed_retry_later");

// Size limits.
constexpr int MAX_FILENAME_COMPONENT_LENGTH = 150;
constexpr qint64 MIN_SIZE_FOR_MULTIPART_DOWNLOAD = 10485760;  // 10 MiB, strictly more
constexpr int MAX_PARTS_FOR_MULTIPART_DOWNLOAD = 15;
