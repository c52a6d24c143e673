#pragma once

// Names, text and file kinds: the extension sets, the cleaning of titles and file names into
// safe folder and file names, HTML stripping, folder names derived from post titles, and the
// character-name tests. Every function here is pure and may run on any thread.
//
// A "character" is one Unicode code point throughout: lengths are counted in code points and
// every cut keeps whole code points, so a surrogate pair (a letter outside the Basic
// Multilingual Plane) is never split in two.
//
// Word characters are letters, digits and combining marks of any script, and the underscore.
// The marks count because scripts such as Devanagari or Thai write vowels with them: without
// them "नमस्ते" would lose its vowel signs when cleaned and a name could match the first
// half of a longer word. Variation selectors (which only pick the emoji or text look of the
// character before them) are not word characters, so they leave together with the emoji.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "engine/naming/filters.h"

// File kinds: lower case, each with its leading dot.
inline const QSet<QString> IMAGE_EXTENSIONS = {
    QStringLiteral(".jpg"),   QStringLiteral(".jpeg"), QStringLiteral(".jfif"),
    QStringLiteral(".pjpeg"), QStringLiteral(".pjp"),  QStringLiteral(".png"),
    QStringLiteral(".gif"),   QStringLiteral(".bmp"),  QStringLiteral(".tif"),
    QStringLiteral(".tiff"),  QStringLiteral(".avif"), QStringLiteral(".heic"),
    QStringLiteral(".heif"),  QStringLiteral(".ico"),  QStringLiteral(".svg"),
    QStringLiteral(".webp")};
inline const QSet<QString> VIDEO_EXTENSIONS = {
    QStringLiteral(".mp4"),  QStringLiteral(".mkv"), QStringLiteral(".webm"),
    QStringLiteral(".mov"),  QStringLiteral(".avi"), QStringLiteral(".wmv"),
    QStringLiteral(".flv"),  QStringLiteral(".m4v"), QStringLiteral(".mpg"),
    QStringLiteral(".mpeg"), QStringLiteral(".ogv"), QStringLiteral(".vob"),
    QStringLiteral(".3gp"),  QStringLiteral(".ts")};
inline const QSet<QString> ARCHIVE_EXTENSIONS = {QStringLiteral(".zip"), QStringLiteral(".rar"),
                                                 QStringLiteral(".7z"),  QStringLiteral(".tar"),
                                                 QStringLiteral(".gz"),  QStringLiteral(".bz2")};
inline const QSet<QString> AUDIO_EXTENSIONS = {
    QStringLiteral(".mp3"),  QStringLiteral(".wav"),  QStringLiteral(".ogg"),
    QStringLiteral(".opus"), QStringLiteral(".flac"), QStringLiteral(".aac"),
    QStringLiteral(".m4a"),  QStringLiteral(".wma"),  QStringLiteral(".ape"),
    QStringLiteral(".aiff"), QStringLiteral(".mid"),  QStringLiteral(".midi")};

// A file name split at its extension.
struct NameParts {
    QString base;
    QString extension;  // empty, or starting with the dot
};

// The extension is the text from the last dot to the end, dot included, unless that dot is
// part of the run of dots that starts the name: "a.tar.gz" -> ".gz", "a." -> ".",
// ".profile", "..." and "name" have none. base + extension is always the whole name.
NameParts split_extension(const QString& name);

// Text form of a value that may not be text (a number or an absent JSON field); absent gives
// the empty text.
QString text_form(const QVariant& value);

// Code-point helpers: the number of characters, and the first `count` characters.
int character_count(const QString& text);
QString left_characters(const QString& text, int count);

// Word characters (see above) and the literal search for a term standing as a whole word:
// a word boundary right before and right after it, the text's ends counting as non-word
// characters. Case-sensitive; callers fold case first when they need to.
bool is_word_character(uint code_point);
bool contains_whole_word(const QString& text, const QString& term);

// Code-point order (which differs from QString's UTF-16 order for characters outside the
// Basic Multilingual Plane), and the same order on lower-cased texts.
bool code_point_less(const QString& a, const QString& b);
bool case_insensitive_less(const QString& a, const QString& b);

// A safe folder name: only word characters, white space, "-", "_", ".", "(" and ")" are kept;
// white space trimmed and collapsed; at most 150 characters; no trailing dots or spaces.
// Never empty ("untitled_folder").
QString clean_folder_name(const QString& name);

// A safe file name: the same characters kept, at most 150 characters with the extension kept
// whole when it fits. Never empty ("untitled_file"); never "." or "..".
QString clean_filename(const QString& name);

// Decodes HTML character references: decimal and hexadecimal numeric ones and every named
// reference of HTML (including the legacy names written without a semicolon).
QString decode_html_entities(const QString& text);

// Plain text from HTML: references decoded first, then every "<...>" that does not span a
// line break removed, then trimmed. Absent or empty input gives the empty text.
QString strip_html_tags(const QString& html);

// One folder name for a post title: its first word (lower case) that is not an unwanted
// keyword, else the whole title cleaned; "Uncategorized" for an empty title.
QString extract_folder_name_from_title(const QString& title,
                                       const QSet<QString>& unwanted_keywords);

// The cleaned names of the known-name entries with an alias standing as a whole word in the
// title (case ignored), minus unwanted keywords; each at most once, in code-point order.
QStringList match_folders_from_title(const QString& title,
                                     const QList<KnownNameEntry>& names_to_match,
                                     const QSet<QString>& unwanted_keywords);

// Whether the trimmed character name stands in the title as a whole word, case ignored.
bool is_title_match_for_character(const QString& post_title, const QString& character_name);

// Whether the trimmed character name occurs anywhere in the file name, case ignored.
bool is_filename_match_for_character(const QString& filename, const QString& character_name);

// File kinds by the lower-cased extension; false for an empty name.
bool is_image(const QString& filename);
bool is_video(const QString& filename);
bool is_archive(const QString& filename);
bool is_audio(const QString& filename);
// By the lower-cased ending alone, so ".zip" itself counts as a ZIP file.
bool is_zip(const QString& filename);
bool is_rar(const QString& filename);
