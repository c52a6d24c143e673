#include "cli/cli_run.h"

#include "engine/content_scan.h"
#include "engine/names.h"
#include "site/addresses.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

const QString SEPARATOR = QString(40, QLatin1Char('='));
const QString LINK_TITLE_SEPARATOR = QString(45, QLatin1Char('-'));

void write_line(std::FILE* stream, const QString& message) {
    QString text = message;
    text.replace(QChar(0), QStringLiteral("[NULL]"));
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

QString enabled_text(bool on) {
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

QString capitalised(const QString& text) {
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

QString filter_button_text(const QString& mode) {
    if (mode == QLatin1String("image")) {
        return QStringLiteral("Images/GIFs");
    }
    if (mode == QLatin1String("video")) {
        return QStringLiteral("Videos");
    }
    if (mode == QLatin1String("archive")) {
        return QStringLiteral("📦 Only Archives");
    }
    if (mode == QLatin1String("audio")) {
        return QStringLiteral("🎧 Only Audio");
    }
    if (mode == QLatin1String("links")) {
        return QStringLiteral("🔗 Only Links");
    }
    return QStringLiteral("All");
}

QStringList entry_names(const FilterList& entries) {
    QStringList names;
    for (const FilterEntry& entry : entries) {
        names << entry.name;
    }
    return names;
}

// Whether a filter entry is already among the known names: by its name, or, for a group when
// folder names are validated, by one of its aliases (case ignored).
bool is_known(const FilterEntry& entry, const FilterList& known, bool validation_needed) {
    for (const KnownNameEntry& k : known) {
        if (k.name.compare(entry.name, Qt::CaseInsensitive) == 0) {
            return true;
        }
        if (entry.is_group && validation_needed) {
            for (const QString& alias : entry.aliases) {
                if (alias.compare(k.name, Qt::CaseInsensitive) == 0 ||
                    k.aliases.contains(alias, Qt::CaseInsensitive)) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

void print_out(const QString& message) {
    write_line(stdout, message);
}

void print_err(const QString& message) {
    write_line(stderr, message);
}

QString finish_summary(int downloaded, int skipped, bool cancelled) {
    return QStringList{
        SEPARATOR,
        QStringLiteral("🏁 Download %1!")
            .arg(cancelled ? QStringLiteral("Cancelled by user") : QStringLiteral("Finished")),
        QStringLiteral("   Summary: Downloaded Files=%1, Skipped Files=%2")
            .arg(downloaded)
            .arg(skipped),
        SEPARATOR}
        .join(QLatin1Char('\n'));
}

CliPlanResult plan_cli_download(const CliOptions& o, const QString& app_dir) {
    CliPlanResult result;
    auto fail = [&](const QString& error, int code) {
        result.plan.reset();
        result.error = error;
        result.exit_code = code;
        return result;
    };

    const PostInfo info = extract_post_info(o.url);
    if (!info.service || !info.user_id) {
        return fail(QStringLiteral("Invalid or unsupported URL format: '%1'").arg(o.url),
                    CLI_EXIT_USAGE);
    }
    CliDownloadPlan plan;
    DownloadThreadOptions& t = plan.thread_options;
    plan.single_post = info.post_id.has_value();
    const bool links_only = o.mode == QLatin1String("links");
    const bool archive_mode = o.mode == QLatin1String("archive");
    const bool manga = o.manga && !plan.single_post;
    const bool numbering_style =
        o.manga_style == STYLE_DATE_BASED || o.manga_style == STYLE_POST_TITLE_GLOBAL_NUMBERING;
    if (o.custom_folder && !plan.single_post) {
        return fail(QStringLiteral("--custom-folder applies to a single-post address only"),
                    CLI_EXIT_USAGE);
    }

    QStringList& start = plan.start_lines;
    // The known names: a missing default Known.txt is an empty list, a missing named one a
    // mistake worth stopping for.
    const QString known_path =
        o.known_file ? *o.known_file : QDir(app_dir).filePath(QStringLiteral("Known.txt"));
    if (o.known_file && !QFileInfo::exists(*o.known_file)) {
        return fail(QStringLiteral("known names file not found: %1").arg(*o.known_file),
                    CLI_EXIT_USAGE);
    }
    const KnownNamesReadResult known = read_known_names_file(known_path);
    start << known.log_lines;

    if (!links_only) {
        const QFileInfo dir_info(o.dir);
        if (dir_info.exists() && !dir_info.isDir()) {
            return fail(
                QStringLiteral("Could not create directory: '%1' is not a folder").arg(o.dir),
                CLI_EXIT_START_FAILED);
        }
        if (!dir_info.exists()) {
            if (!QDir().mkpath(o.dir)) {
                return fail(QStringLiteral("Could not create directory: %1").arg(o.dir),
                            CLI_EXIT_START_FAILED);
            }
            start << QStringLiteral("ℹ️ Created directory: %1").arg(o.dir);
        }
    }

    // Character filters, used for this run only: the command line never edits Known.txt.
    const FilterList filters = _parse_character_filters(o.filter_text.trimmed());
    const bool validation_needed = (o.use_subfolders || manga) && !links_only;
    if (!filters.isEmpty()) {
        const QString names = entry_names(filters).join(QStringLiteral(", "));
        if (links_only) {
            start << QStringLiteral("ℹ️ Using character filters for link extraction: %1")
                         .arg(names);
        } else {
            start << QStringLiteral("ℹ️ Using character filters for matching: %1").arg(names);
            for (const FilterEntry& entry : filters) {
                const bool entry_known = is_known(entry, known.entries, validation_needed);
                if (entry_known && entry.is_group) {
                    start << QStringLiteral(
                                 "ℹ️ An alias from group '%1' is already known. Group will not "
                                 "be prompted for Known.txt addition.")
                                 .arg(entry.name);
                }
                if (manga && validation_needed && !entry_known) {
                    start << QStringLiteral(
                                 "ℹ️ Manga Mode: Using filter '%1' for this session "
                                 "without adding to Known Names.")
                                 .arg(entry.name);
                }
            }
        }
    } else if (manga && !links_only) {
        start << QStringLiteral(
            "⚠️ Proceeding with Manga Mode without a specific title filter.");
    }

    std::optional<QString> custom_folder;
    if (o.use_subfolders && plan.single_post && !links_only && o.custom_folder &&
        !o.custom_folder->trimmed().isEmpty()) {
        custom_folder = clean_folder_name(o.custom_folder->trimmed());
    }

    // The window's banner and counter lines.
    if (links_only) {
        start << QStringLiteral("🔗 Extracting Links...");
    } else if (archive_mode) {
        start << QStringLiteral("📦 Downloading Archives Only...");
    }
    if (manga && !links_only) {
        if (o.manga_style == STYLE_DATE_BASED) {
            start << QStringLiteral(
                "ℹ️ Manga Date Mode: File counter will be initialized by the download thread.");
        } else if (o.manga_style == STYLE_POST_TITLE_GLOBAL_NUMBERING) {
            start << QStringLiteral(
                "ℹ️ Manga Title+GlobalNum Mode: File counter will be "
                "initialized by the download thread (starts at 1).");
        }
    }

    // How the download runs, as the window's start decides it with multithreading on: one
    // post fetches its files N at a time; a creator runs on a pool of N post workers with one
    // file at a time each; the numbering styles need one strict order, one file at a time.
    if (plan.single_post) {
        plan.kind = DownloadRunKind::BackendThread;
        plan.file_threads = std::clamp(o.threads, 1, MAX_FILE_THREADS_PER_POST_OR_WORKER);
    } else if (manga && numbering_style) {
        plan.kind = DownloadRunKind::BackendThread;
        plan.file_threads = 1;
        plan.numbering_style_enforced = true;
    } else {
        plan.kind = DownloadRunKind::PostPool;
        plan.file_threads = 1;
        plan.post_workers = std::clamp(o.threads, 1, MAX_THREADS);
        if (o.threads > MAX_THREADS) {
            start << QStringLiteral("⚠️ User attempted %1 threads, capped to %2.")
                         .arg(o.threads)
                         .arg(MAX_THREADS);
        }
    }
    plan.retry_failed = o.retry_failed;
    plan.retry_threads = o.threads;

    const QString manga_prefix =
        manga && (o.manga_style == STYLE_DATE_BASED || o.manga_style == STYLE_ORIGINAL_NAME)
            ? o.manga_prefix.trimmed()
            : QString();
    const QString filter_mode = links_only ? QStringLiteral("all") : o.mode;
    const bool skip_zip = archive_mode ? false : o.skip_zip;
    const bool skip_rar = archive_mode ? false : o.skip_rar;
    const bool show_links = o.show_links && !links_only && !archive_mode;
    QString cookie_text = o.use_cookie ? o.cookie_text : QString();
    if (o.cookie_file) {
        cookie_text.clear();
    }
    plan.filter_button_text = filter_button_text(o.mode);

    // The summary block, as the window logs it.
    QStringList& s = plan.summary_lines;
    const QString mode_name = links_only     ? QStringLiteral("Link Extraction")
                              : archive_mode ? QStringLiteral("Archive Download")
                                             : QStringLiteral("Download");
    s << SEPARATOR
      << QStringLiteral("🚀 Starting %1 @ %2")
             .arg(mode_name,
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
      << QStringLiteral("   URL: %1").arg(o.url);
    if (!manga_prefix.isEmpty()) {
        s << QStringLiteral("     ↳ Manga Date Prefix: '%1'").arg(manga_prefix);
    }
    if (!links_only) {
        s << QStringLiteral("   Save Location: %1").arg(o.dir);
    }
    if (plan.single_post) {
        s << QStringLiteral("   Mode: Single Post")
          << QStringLiteral("     ↳ File Downloads: Up to %1 concurrent file(s)")
                 .arg(plan.file_threads);
    } else {
        s << QStringLiteral("   Mode: Creator Feed")
          << (plan.post_workers > 1 ? QStringLiteral("   Post Processing: Multi-threaded (%1 "
                                                     "workers)")
                                          .arg(plan.post_workers)
                                    : QStringLiteral("   Post Processing: Single-threaded (1 "
                                                     "worker)"))
          << QStringLiteral("     ↳ File Downloads per Worker: Up to %1 concurrent file(s)")
                 .arg(plan.file_threads);
        QString range = QStringLiteral("All");
        if (o.start_page && o.end_page) {
            range = QStringLiteral("From %1 to %2").arg(*o.start_page).arg(*o.end_page);
        } else if (o.start_page) {
            range = QStringLiteral("From %1").arg(*o.start_page);
        } else if (o.end_page) {
            range = QStringLiteral("Up to %1").arg(*o.end_page);
        }
        s << (manga ? QStringLiteral("   Page Range: %1 (Manga Mode - Oldest Posts Processed "
                                     "First within range)")
                          .arg(range)
                    : QStringLiteral("   Page Range: %1").arg(range));
    }
    if (!links_only) {
        s << QStringLiteral("   Subfolders: %1").arg(enabled_text(o.use_subfolders));
        if (o.use_subfolders && custom_folder) {
            s << QStringLiteral("   Custom Folder (Post): '%1'").arg(*custom_folder);
        }
        if (!filters.isEmpty()) {
            s << QStringLiteral("   Character Filters: %1")
                     .arg(entry_names(filters).join(QStringLiteral(", ")))
              << QStringLiteral("     ↳ Char Filter Scope: %1").arg(capitalised(o.char_scope));
        } else if (o.use_subfolders) {
            s << QStringLiteral("   Folder Naming: Automatic (based on title/known names)");
        }
        s << QStringLiteral("   File Type Filter: %1 (Backend processing as: %2)")
                 .arg(plan.filter_button_text, filter_mode);
        QStringList archives;
        if (skip_zip) {
            archives << QStringLiteral(".zip");
        }
        if (skip_rar) {
            archives << QStringLiteral(".rar");
        }
        s << QStringLiteral("   Skip Archives: %1")
                 .arg(archive_mode         ? QStringLiteral("None (Archive Mode)")
                      : archives.isEmpty() ? QStringLiteral("None")
                                           : archives.join(QStringLiteral(", ")));
        s << QStringLiteral("   Skip Words (posts/files): %1")
                 .arg(o.skip_words.isEmpty() ? QStringLiteral("None")
                                             : o.skip_words.join(QStringLiteral(", ")))
          << QStringLiteral("   Skip Words Scope: %1").arg(capitalised(o.skip_scope))
          << QStringLiteral("   Remove Words from Filename: %1")
                 .arg(o.remove_words.isEmpty() ? QStringLiteral("None")
                                               : o.remove_words.join(QStringLiteral(", ")))
          << QStringLiteral("   Compress Images: %1").arg(enabled_text(o.compress))
          << QStringLiteral("   Thumbnails Only: %1").arg(enabled_text(o.thumbnails))
          << QStringLiteral("   Scan Post Content for Images: %1")
                 .arg(enabled_text(o.scan_content));
    } else {
        s << QStringLiteral("   Mode: Extracting Links Only");
    }
    s << QStringLiteral("   Show External Links: %1").arg(enabled_text(show_links));
    if (manga) {
        s << QStringLiteral("   Manga Mode (File Renaming by Post Title): Enabled")
          << QStringLiteral("     ↳ Manga Filename Style: %1")
                 .arg(o.manga_style == STYLE_POST_TITLE ? QStringLiteral("Post Title Based")
                                                        : QStringLiteral("Original File Name"));
        if (!filters.isEmpty()) {
            s << QStringLiteral("     ↳ Manga Character Filter (for naming/folder): %1")
                     .arg(entry_names(filters).join(QStringLiteral(", ")));
        }
        s << QStringLiteral(
            "     ↳ Manga Duplicates: Will be renamed with numeric suffix if "
            "names clash (e.g., _1, _2).");
    }
    s << QStringLiteral("   Use Cookie ('cookies.txt'): %1").arg(enabled_text(o.use_cookie));
    if (o.use_cookie && !cookie_text.isEmpty()) {
        s << QStringLiteral("     ↳ Cookie Text Provided: Yes (length: %1)")
                 .arg(character_count(cookie_text));
    } else if (o.use_cookie && o.cookie_file) {
        s << QStringLiteral("     ↳ Cookie File Selected: %1")
                 .arg(QFileInfo(*o.cookie_file).fileName());
    }
    if (plan.numbering_style_enforced) {
        s << QStringLiteral("   Threading: Single-threaded (posts) - Enforced by Manga %1")
                 .arg(o.manga_style == STYLE_DATE_BASED ? QStringLiteral("Date Mode")
                                                        : QStringLiteral("Title+GlobalNum Mode"));
    } else if (plan.kind == DownloadRunKind::PostPool) {
        s << QStringLiteral("   Threading: Multi-threaded (posts)")
          << QStringLiteral("   Number of Post Worker Threads: %1").arg(plan.post_workers);
    } else {
        s << QStringLiteral("   Threading: Single-threaded (posts)");
    }
    s << SEPARATOR;

    // The download thread's options, as the window's start passes them.
    t.api_url_input = o.url;
    t.output_dir = o.dir;
    t.known_names_copy = known.entries;
    t.filter_character_list = filters;
    t.dynamic_character_filter_holder = std::make_shared<DynamicFilterHolder>(filters);
    t.filter_mode = filter_mode;
    t.skip_zip = skip_zip;
    t.skip_rar = skip_rar;
    t.use_subfolders = o.use_subfolders;
    t.use_post_subfolders = o.use_post_subfolders;
    t.custom_folder_name = custom_folder;
    t.compress_images = o.compress;
    t.download_thumbnails = o.thumbnails;
    t.service = *info.service;
    t.user_id = *info.user_id;
    t.downloaded_files = make_shared_text_set();
    t.downloaded_file_hashes = make_shared_text_set();
    t.downloaded_files_lock = make_shared_mutex();
    t.downloaded_file_hashes_lock = make_shared_mutex();
    t.skip_words_list = o.skip_words;
    t.skip_words_scope = o.skip_scope;
    t.show_external_links = show_links;
    t.extract_links_only = links_only;
    t.num_file_threads_for_worker = plan.file_threads;
    if (!plan.single_post) {
        t.start_page = o.start_page;
        t.end_page = o.end_page;
    }
    t.target_post_id_from_initial_url = info.post_id;
    t.manga_mode_active = manga;
    t.unwanted_keywords = default_unwanted_keywords();
    t.manga_filename_style = o.manga_style;
    t.char_filter_scope = o.char_scope;
    t.remove_from_filename_words_list = o.remove_words;
    t.manga_date_prefix = manga_prefix;
    t.allow_multipart_download = o.multipart;
    t.selected_cookie_file = o.use_cookie ? o.cookie_file : std::nullopt;
    t.app_base_dir = app_dir;
    t.use_cookie = o.use_cookie;
    t.scan_content_for_images = o.scan_content;
    t.cookie_text = cookie_text;

    result.plan = std::move(plan);
    return result;
}

// ---------------------------------------------------------------------------------------
// The runner
// ---------------------------------------------------------------------------------------

CliRunner::CliRunner(CliDownloadPlan plan, QObject* parent)
    : QObject(parent), plan_(std::move(plan)) {}

// The sessions cancel and join whatever still runs when they go.
CliRunner::~CliRunner() = default;

void CliRunner::start() {
    for (const QString& line : plan_.start_lines) {
        print_out(line);
    }
    print_out(plan_.summary_lines.join(QLatin1Char('\n')));

    DownloadSessionRequest request;
    request.kind = plan_.kind;
    request.post_workers = plan_.post_workers;
    request.options = plan_.thread_options;
    session_ = std::make_unique<DownloadSession>(request);
    DownloadSession* session = session_.get();
    auto print = [](const QString& message) { print_out(message); };
    connect(session, &DownloadSession::log_signal, this, print);
    connect(session, &DownloadSession::progress_signal, this, print);
    connect(session, &DownloadSession::external_link_signal, this, &CliRunner::_on_external_link);
    connect(session, &DownloadSession::finished_signal, this, &CliRunner::_on_finished);

    const DownloadThreadOptions& t = plan_.thread_options;
    const QString what =
        t.extract_links_only ? QStringLiteral("link extraction") : QStringLiteral("download");
    if (plan_.kind == DownloadRunKind::PostPool) {
        print_out(QStringLiteral("   Initializing multi-threaded %1 with %2 post workers...")
                      .arg(what)
                      .arg(plan_.post_workers));
    } else {
        print_out(QStringLiteral("   Initializing single-threaded %1...").arg(what));
    }
    QString error;
    if (!session->start(&error)) {
        print_out(QStringLiteral("❌ CRITICAL ERROR starting the download: %1").arg(error));
        print_err(QStringLiteral("tolvex-cli: the download could not be started: %1").arg(error));
        // Queued, so the event loop that is about to run ends at once.
        QMetaObject::invokeMethod(
            this, [] { QCoreApplication::exit(CLI_EXIT_START_FAILED); }, Qt::QueuedConnection);
        return;
    }
    if (plan_.kind == DownloadRunKind::BackendThread) {
        print_out(QStringLiteral("✅ Single download thread (for posts) started."));
    }
}

void CliRunner::cancel() {
    if (cancel_requested_) {
        return;
    }
    if (retry_ && retry_->is_running()) {
        cancel_requested_ = true;
        print_out(QStringLiteral("⚠️ Requesting cancellation of the retry (Ctrl-C)..."));
        retry_->cancel();
        return;
    }
    if (!session_ || !session_->is_running()) {
        return;
    }
    cancel_requested_ = true;
    print_out(QStringLiteral("⚠️ Requesting cancellation of download process (Ctrl-C)..."));
    session_->cancel();
    if (plan_.kind == DownloadRunKind::PostPool) {
        print_out(
            QStringLiteral("   Initiating non-blocking shutdown and cancellation of worker pool "
                           "tasks..."));
    } else {
        print_out(QStringLiteral("   Signaled single download thread to interrupt."));
    }
}

void CliRunner::_on_external_link(const QString& post_title, const QString& link_text,
                                  const QString& link_url, const QString& platform) {
    // Grouped under their post titles, as the links-only view shows them.
    if (!current_link_title_ || *current_link_title_ != post_title) {
        print_out(QString());
        print_out(LINK_TITLE_SEPARATOR);
        print_out(post_title);
        current_link_title_ = post_title;
    }
    print_out(format_link_line(link_text, link_url, platform));
}

void CliRunner::_on_finished(int downloaded, int skipped, bool cancelled, const QStringList& kept) {
    // Every thread of the download has ended by now, and with it every part file the engine
    // had open: it removes its own on every path, and nothing else in the folder is ours to
    // remove.
    const QList<RetryJob> jobs = session_->retry_jobs();
    listing_failed_ = session_->end_result() && session_->end_result()->listing_failed;
    if (cancelled && !jobs.isEmpty()) {
        print_out(QStringLiteral("   Download cancelled, discarding %1 file(s) that were "
                                 "pending retry.")
                      .arg(jobs.size()));
    }
    print_out(finish_summary(downloaded, skipped, cancelled));
    if (!kept.isEmpty()) {
        QStringList lines = {
            QStringLiteral("ℹ️ The following files from multi-file manga posts "
                           "(after the first file) kept their original names:")};
        for (const QString& name : kept) {
            lines << QStringLiteral("   - %1").arg(name);
        }
        lines << SEPARATOR;
        print_out(lines.join(QLatin1Char('\n')));
    }
    if (cancelled) {
        QCoreApplication::exit(CLI_EXIT_CANCELLED);
        return;
    }
    if (!jobs.isEmpty() && plan_.retry_failed) {
        _start_retry(jobs);
        return;
    }
    if (!jobs.isEmpty()) {
        print_out(
            QStringLiteral("ℹ️ %1 file(s) failed with potentially recoverable errors (the "
                           "stream ended early) and were not saved; --retry-failed tries them "
                           "once more at the end of a run.")
                .arg(jobs.size()));
    }
    _finish_run(jobs.size());
}

void CliRunner::_start_retry(const QList<RetryJob>& jobs) {
    RetrySessionRequest request;
    request.jobs = jobs;
    // The options of the download that failed them: the same folder, names and cookies.
    request.options = session_->options();
    request.thread_count = plan_.retry_threads;
    retry_ = std::make_unique<RetrySession>(request);
    RetrySession* retry = retry_.get();
    auto print = [](const QString& message) { print_out(message); };
    connect(retry, &RetrySession::log_signal, this, print);
    connect(retry, &RetrySession::progress_signal, this, print);
    connect(retry, &RetrySession::task_ended, this,
            [](int processed, int total, int succeeded, int failed) {
                print_out(QStringLiteral("   Retrying %1 / %2 files... (Succeeded: %3, Failed: %4)")
                              .arg(processed)
                              .arg(total)
                              .arg(succeeded)
                              .arg(failed));
            });
    connect(retry, &RetrySession::finished_signal, this, &CliRunner::_on_retry_finished);
    QString error;
    if (!retry->start(&error)) {
        print_out(QStringLiteral("❌ The retry could not be started: %1").arg(error));
        _finish_run(jobs.size());
    }
}

void CliRunner::_on_retry_finished(int /*succeeded*/, int failed) {
    if (retry_->is_cancelled()) {
        QCoreApplication::exit(CLI_EXIT_CANCELLED);
        return;
    }
    _finish_run(failed);
}

void CliRunner::_finish_run(int failed_files) {
    if (failed_files == 0 && !listing_failed_) {
        QCoreApplication::exit(CLI_EXIT_FINISHED);
        return;
    }
    QStringList problems;
    if (failed_files > 0) {
        problems << QStringLiteral("%1 file(s) failed").arg(failed_files);
    }
    if (listing_failed_) {
        problems << QStringLiteral(
            "the post listing ended on an error, so later posts may be missing");
    }
    print_out(QStringLiteral("⚠️ Finished with problems: %1.")
                  .arg(problems.join(QStringLiteral("; "))));
    QCoreApplication::exit(CLI_EXIT_INCOMPLETE);
}
