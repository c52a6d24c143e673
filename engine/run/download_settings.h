#pragma once

// The settings of one download: every choice the user made for it, as typed values (enums,
// paths, numbers, word lists; no form text). The start plan builds one from the window's form
// or the command line's flags, once per download; from then on it is shared by pointer and
// never changed: the listing, every post's worker, every file download and the retry of the
// download's failed files all read the same object.
//
// Adding an option: the form field or command-line flag, the plan's line that sets the field
// here, and the step that reads it (docs/ARCHITECTURE.md walks through one).

#include "engine/base/option_values.h"
#include "engine/naming/filters.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Words that never become folder names when the caller gives none.
const QSet<QString>& default_unwanted_keywords();

struct DownloadSettings {
    // --- what is downloaded ---
    // The address as given (a creator's or one post's), and the creator it names (the stand-ins
    // for a post record that names none).
    QString api_url_input;
    QString service;
    QString user_id;
    // The post of a post address; absent for a creator.
    std::optional<QString> target_post_id_from_initial_url;
    // The page range of a creator (absent: from the first page, to the last).
    std::optional<int> start_page;
    std::optional<int> end_page;
    // Whether the listing stops at the first post an earlier run saved whole.
    bool only_new_posts = false;

    // --- which files ---
    FileFilterMode filter_mode = FileFilterMode::All;
    bool skip_zip = true;
    bool skip_rar = true;
    bool download_thumbnails = false;
    // Collects the posts' outside links and fetches no file.
    bool extract_links_only = false;
    bool show_external_links = false;
    // Also fetches the images that only a post's text names.
    bool scan_content_for_images = false;
    // Skip words (lower case) and where they apply.
    QStringList skip_words_list;
    SkipWordsScopeChoice skip_words_scope = SkipWordsScope::Files;
    // The character filter as the start read it (the live list is the run's filter holder) and
    // where it applies.
    FilterList filter_character_list;
    CharFilterScopeChoice char_filter_scope = CharFilterScope::Files;

    // --- where they go ---
    QString output_dir;
    // A copy of the known names taken at the start (the additions of the start included).
    FilterList known_names;
    QSet<QString> unwanted_keywords = default_unwanted_keywords();
    bool use_subfolders = true;
    bool use_post_subfolders = false;
    // The folder of a single post with subfolders, when the user named one.
    std::optional<QString> custom_folder_name;

    // --- how they are named ---
    bool manga_mode_active = false;
    MangaFilenameStyleChoice manga_filename_style = MangaFilenameStyle::PostTitle;
    QString manga_date_prefix = MANGA_DATE_PREFIX_DEFAULT;
    // Words removed from file names (case kept).
    QStringList remove_from_filename_words_list;

    // --- how they are fetched and kept ---
    // The file threads of each post (also the most parts of a multi-part download).
    int num_file_threads = 1;
    bool allow_multipart_download = true;
    bool compress_images = false;
    // Cookies: a chosen file wins over typed text; both count only with use_cookie. The
    // application folder is where the default cookies.txt is looked for.
    bool use_cookie = false;
    QString cookie_text;
    std::optional<QString> selected_cookie_file;
    std::optional<QString> app_base_dir;
    // Whether the download skips what earlier runs saved into its folder and records what it
    // saves (never in links-only mode).
    bool use_archive = false;
    // Whether the end keeps the report of every file (the failed files' reports are always
    // kept).
    bool keep_file_reports = false;
};

using DownloadSettingsPtr = std::shared_ptr<const DownloadSettings>;

// One shared, unchangeable copy of the settings.
inline DownloadSettingsPtr share_settings(DownloadSettings settings) {
    return std::make_shared<const DownloadSettings>(std::move(settings));
}
