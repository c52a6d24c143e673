#pragma once

// How a downloaded file is named: the manga filename styles, the word removal, and names that
// fit the file system. These are text functions: nothing here touches the disk or logs (the
// warnings of the styles come back as lines for the caller to log); only the two numbering
// styles take a number from their shared counter.

#include "engine/base/option_values.h"
#include "engine/base/shared_state.h"

#include <QString>
#include <QStringList>

// "{base}_{n}{ext}": the name with a numeric suffix before its extension.
QString name_with_suffix(const QString& name, int n);

// Whether a character that clean_filename keeps, other than white space, is in the text.
bool cleans_to_something(const QString& text);

// The word removal of the file name options: every word taken out of the base (case ignored),
// then separators become single spaces. A name that would lose its whole base is kept as it is.
QString remove_words_from_file_name(const QString& name, const QStringList& words);

// A styled name as it goes to disk: the word removal (when any word is set), then fitted to the
// file system.
QString file_name_on_disk(const QString& name, const QStringList& words_to_remove);

// The date-based style's name for a number: "{prefix} {number}{ext}" or "{number}{ext}", the
// number at least three digits long.
QString date_based_file_name(const QString& manga_date_prefix, qint64 number, const QString& ext);

// What names one file of a post.
struct FileNameInputs {
    QString api_name;
    QString post_id;
    QString post_title;
    int file_index_in_post = 0;
    int num_files_in_this_post = 1;
    bool manga_mode_active = false;
    MangaFilenameStyleChoice manga_filename_style = MangaFilenameStyle::PostTitle;
    QString manga_date_prefix;
    CounterCellPtr manga_date_file_counter_ref;
    CounterCellPtr manga_global_file_counter_ref;
};

struct StyledFileName {
    QString name;                // before the word removal and the file system's limits
    bool kept_original = false;  // the original-name style named the file
    bool date_numbered = false;  // the date-based style numbered it from its counter
    QStringList log_lines;       // warnings, in order, for the caller to log
};

// The file's name: the clean API name outside manga mode, otherwise the name of its style.
StyledFileName styled_file_name(const FileNameInputs& in);

// ---------------------------------------------------------------------------------------------
// Names on disk
// ---------------------------------------------------------------------------------------------

// The prefix that the date-based and original-name manga styles put before a number or name,
// as it appears on disk (followed by one space): the trimmed prefix cleaned like a file name, or
// an empty text when it is blank or nothing usable is left of it.
QString manga_name_prefix_on_disk(const QString& prefix);

// The longest name (in bytes of its UTF-8 form) the file system takes for one component.
inline constexpr int FILE_SYSTEM_NAME_MAX_BYTES = 255;
// File names are kept this much shorter, leaving room for a numeric suffix ("_12345") and for
// ".part" behind it.
inline constexpr int FILE_NAME_RESERVED_BYTES = 15;

// Shortens `name` until its UTF-8 form has at most `max_bytes` bytes, cutting the base at a
// character boundary (never inside a character or between a letter and its combining marks)
// and keeping the extension; a name whose extension alone is too long is cut as a whole.
QString fit_name_to_byte_limit(const QString& name, int max_bytes);

// A name that is safe as one component of the target folder: no separator or NUL, not empty,
// not "." or ".." nor any other name made of dots only (such names go through clean_filename,
// and then become "untitled_file"), and short enough for the file system with room for a
// suffix and ".part".
QString safe_disk_file_name(const QString& name);

// The folder with every component that is too long for the file system shortened to fit.
QString fit_folder_path_to_filesystem(const QString& folder);
