#pragma once

// The start of a download as data. Every check, question and decision that turns the values
// of the form (or of the command line) into one download lives here, so the window and
// tolvex-cli start a download the same way: the window shows the questions as dialogs, the
// command line answers them from its flags. Nothing here touches a widget or blocks on a user;
// the questions go to a DownloadStartQuestions object that the caller supplies.
//
//   DownloadStartInputs in = ...;                    // the form's values, the known names
//   MyQuestions questions;                          // answers (dialogs, flags, a test script)
//   DownloadStartResult r = plan_download_start(in, questions);
//   if (r.refusal) { show r.refusal->message, log r.refusal->log_line; return; }
//   const DownloadPlan& plan = *r.plan;              // options, run shape, summary lines

#include "engine/archive/folder_memory.h"
#include "engine/base/download_limits.h"
#include "engine/base/option_values.h"
#include "engine/naming/filters.h"
#include "engine/run/worker_options.h"
#include "engine/session/download_session.h"
#include "engine/session/download_thread.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The values a start reads, as the form holds them: texts untrimmed and unparsed (the plan
// trims and parses them), ticks as they are.
struct DownloadStartInputs {
    QString address;
    QString output_dir;
    bool use_subfolders = true;
    bool use_post_subfolders = false;
    bool compress_images = false;
    bool download_thumbnails = false;
    bool use_multithreading = true;
    // The thread count as the form's field holds it, or as a number (the command line's
    // --threads), which then wins over the text; the same checks follow either way.
    QString thread_count_text = QStringLiteral("4");
    std::optional<int> thread_count;
    // Comma-separated; skip words are compared in lower case, words to remove keep their case.
    // Lists given as lists (the command line's, split already) win over the texts.
    QString skip_words_text;
    QString remove_from_filename_text;
    std::optional<QStringList> skip_words;       // trimmed, lower-cased, no empty ones
    std::optional<QStringList> words_to_remove;  // trimmed, case kept, no empty ones
    bool allow_multipart_download = false;
    bool scan_content_for_images = false;
    // Cookies: a chosen cookie file wins over typed cookie text; both count only with
    // use_cookie. The application folder is where the default cookies.txt is looked for.
    bool use_cookie = false;
    QString cookie_text;
    std::optional<QString> cookie_file;
    QString app_base_dir;
    SkipWordsScopeChoice skip_words_scope = SkipWordsScope::Posts;
    CharFilterScopeChoice char_filter_scope = CharFilterScope::Files;
    // The file-type choice: links only (no file is fetched, so the mode does not matter), or
    // the files of one filter mode.
    bool links_only = false;
    FileFilterMode filter_mode = FileFilterMode::All;
    bool skip_zip = true;
    bool skip_rar = true;
    // The manga tick; a single-post address never runs in manga mode whatever it says.
    bool manga_mode = false;
    MangaFilenameStyleChoice manga_filename_style = MangaFilenameStyle::PostTitle;
    QString manga_date_prefix;
    // The page range as the form's two fields hold it, or as numbers (the command line's
    // --pages), which then win over the texts; the same checks follow either way.
    QString start_page_text;
    QString end_page_text;
    struct PageNumbers {
        std::optional<int> start;
        std::optional<int> end;
    };
    std::optional<PageNumbers> pages;
    QString character_filter_text;
    // The custom folder field counts only while it is shown (a single post with subfolders).
    bool custom_folder_shown = false;
    QString custom_folder_text;
    bool show_external_links = false;
    // Whether a download is running already: the start is then refused.
    bool download_active = false;
    // A copy of the known names; names added during the start are added to it.
    FilterList known_names;
    // The de-duplication memory that the download shares with earlier ones into the same
    // folder (SavedFilesByFolder::for_folder; by default fresh sets of the download's own).
    FolderSavedFiles saved_files;
    // Whether files saved by earlier runs into the folder are skipped (its archive is kept;
    // never in links-only mode), and whether the listing stops at the first post an earlier
    // run saved whole.
    bool use_archive = true;
    bool only_new_posts = false;
    // Whether the end keeps the report of every file (the command line's JSON summary).
    bool keep_file_reports = false;
    // The download's network: proxies (by default the environment's) and the speed limit in
    // bytes per second (0: none).
    net::ProxyRoutes proxy;
    std::int64_t limit_rate = 0;
    // The time the summary names; absent: the current local time.
    std::optional<QDateTime> now;
};

enum class StartMessageLevel { Information, Warning, Critical, Question };

// A message box as the start wants it shown.
struct StartMessage {
    StartMessageLevel level = StartMessageLevel::Information;
    QString title;
    QString text;
    bool rich_text = false;
};

enum class StartQuestionKind {
    ThreadCountAdvisory,  // many threads: proceed or change the value
    CreateFolder,         // the download folder does not exist: create it?
    MangaPageRange,       // manga mode with a page range: proceed or cancel
    MangaWithoutFilter,   // manga mode without a character filter: proceed or cancel
};

// A question with two answers. Accepting means going on (proceed, yes, create).
struct StartQuestion {
    StartQuestionKind kind = StartQuestionKind::CreateFolder;
    StartMessage message;
    // Button texts; both empty: the standard Yes and No buttons.
    QString accept_text;
    QString reject_text;
    bool accept_is_default = true;
};

enum class StartRefusalKind {
    Busy,                    // a download is running
    InvalidThreadCount,      // the thread count is not a whole number
    ThreadCountToChange,     // the user chose to change the thread count after the advisory
    MissingAddress,          // no address
    MissingFolder,           // no download folder outside links-only mode
    InvalidAddress,          // not a creator or post address of a site
    FolderDeclined,          // the folder does not exist and was not to be created
    FolderNotCreated,        // creating the folder failed
    FolderUnusable,          // the folder is a file, or no file can be written in it
    InvalidPageRange,        // a page number is not positive, or start > end
    MangaPageRangeDeclined,  // the page-range question in manga mode was answered "cancel"
    NewNamesCancelled,       // the new-names question was answered "cancel download"
    MangaFilterDeclined,     // the manga-without-filter question was answered "cancel"
    CookiesUnusable,         // "Use Cookie" is ticked but its source gives no cookies
};

// Why a start did not happen, and what the caller shows for it.
struct StartRefusal {
    StartRefusalKind kind = StartRefusalKind::Busy;
    std::optional<StartMessage> message;  // the box to show; absent: none
    QString log_line;                     // the line to log; empty: none
    bool restore_idle = false;            // re-apply the idle state of the form
    bool focus_thread_count = false;      // put the focus on the thread count, text selected
};

// What the user did with the names offered for the known list.
struct NewNamesChoice {
    enum class Outcome { Add, Skip, CancelStart };
    Outcome outcome = Outcome::Skip;
    FilterList chosen;  // Add: the entries to add, never empty

    static NewNamesChoice add(FilterList entries) { return {Outcome::Add, std::move(entries)}; }
    static NewNamesChoice skip() { return {Outcome::Skip, {}}; }
    static NewNamesChoice cancel_start() { return {Outcome::CancelStart, {}}; }
};

// Who answers the start's questions: the window through its dialogs, the command line from its
// flags, a test from a script. Every call happens on the caller's thread, in the order of the
// checks.
class DownloadStartQuestions {
  public:
    virtual ~DownloadStartQuestions() = default;

    // One line for the main log, at the moment the check logs it.
    virtual void log(const QString& line) = 0;
    // A box with only an OK button (the thread count was capped).
    virtual void notify(const StartMessage& message) = 0;
    // True for the accepting answer.
    virtual bool confirm(const StartQuestion& question) = 0;
    // New filter names, in input order, that could join the known names.
    virtual NewNamesChoice offer_new_names(const FilterList& candidates) = 0;
    // Adds one entry to the known names without asking about similar names; returns the entry
    // as stored, or nothing when it was refused (a duplicate, a conflict).
    virtual std::optional<KnownNameEntry> add_known_name(const QString& name, bool is_group,
                                                         const QStringList& aliases) = 0;
    // Called once after the additions of a start when at least one entry was added, so the
    // known names reach their file at once.
    virtual void known_names_added() {}
};

struct DownloadPlan {
    DownloadRunShape shape = DownloadRunShape::BackendThread;
    int post_workers = 1;  // PostPool: 1..MAX_THREADS
    int file_threads = 1;  // per post: 1..MAX_FILE_THREADS_PER_POST_OR_WORKER
    // The whole option set of the download: its settings, built once here and shared from
    // here on, and its run state. Its flags (cancellation, pause) are absent: the download
    // session gives each download fresh ones. The live filter holder is a fresh one holding the
    // run's filters; the settings' known names are the copy taken after the additions.
    DownloadThreadOptions options;

    bool single_post = false;
    bool links_only = false;
    bool archive_mode = false;
    bool manga_mode = false;
    // A creator in one of the two numbering manga styles runs on one thread, one file at a time.
    bool numbering_style_enforced = false;
    FilterList filters;

    // Written straight into the emptied log view ("🔗 Extracting Links..." or
    // "📦 Downloading Archives Only..."); empty: nothing.
    QString view_banner;
    // Whether the external-links view starts with its "🔗 External Links Found:" header.
    bool external_links_header = false;
    // Lines about the manga counters, logged after the view is emptied.
    QStringList counter_lines;
    // The proxies and the speed limit when set ("🌐 Proxy: API via ..., files direct.").
    QStringList network_lines;
    // The summary block, separators included, one line per entry.
    QStringList summary_lines;
    // "   Initializing ..." logged right before the download is launched.
    QString launch_line;

    bool uses_post_pool() const { return shape == DownloadRunShape::PostPool; }
};

struct DownloadStartResult {
    std::optional<DownloadPlan> plan;     // set when the download may start
    std::optional<StartRefusal> refusal;  // set otherwise
    // Set when the thread count was capped: the caller's field now reads this number, also
    // when a later check refuses the start.
    std::optional<int> capped_thread_count;

    bool ok() const { return plan.has_value(); }
};

// Runs the checks and questions in their order and builds the download.
DownloadStartResult plan_download_start(const DownloadStartInputs& inputs,
                                        DownloadStartQuestions& questions);

// The request of the download session that runs the plan.
DownloadSessionRequest session_request_for(const DownloadPlan& plan);

// ---- Pieces shared with the rest of the start and the end of a download ----

// Whether a filter entry is one of the known names: by its name, or, for a group when folder
// names are validated, by one of its aliases matching a known name or a known alias. Case is
// ignored throughout.
bool filter_entry_is_known(const FilterEntry& entry, const FilterList& known,
                           bool validation_needed);

// The skip words of a text: split at commas, trimmed, lower-cased, empty pieces dropped.
QStringList parse_skip_words(const QString& text);
// The words to remove from file names: split at commas, trimmed, case kept, empties dropped.
QStringList parse_words_to_remove(const QString& text);

// The four-line block that ends every download, one line per entry.
QStringList finish_summary_lines(int downloaded, int skipped, bool cancelled);

// ---- What every front end logs around one download ----
// The window and tolvex-cli both log these, message by message in this order, so a download
// reads the same in the window's log and on the command line.

struct DownloadLaunchMessages {
    // Before the session starts: the manga counter notes, the summary block (one line per
    // message) and the "   Initializing ..." line.
    QStringList before_start;
    // Once the session runs: "✅ Single download thread (for posts) started."; empty for the
    // post pool.
    QString after_start;
};
DownloadLaunchMessages download_launch_messages(const DownloadPlan& plan);

// The end of a download: when it was cancelled with files pending retry, the line saying they
// are discarded; then the four-line summary block as one message.
QStringList download_end_messages(int downloaded, int skipped, bool cancelled,
                                  int pending_retry_files);

// Forty equals signs: the separator line of the log.
QString log_separator_line();
