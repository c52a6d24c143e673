#include "cli/cli_run.h"

#include "cli/cli_summary.h"

#include "engine/archive/folder_memory.h"
#include "engine/naming/known_names.h"
#include "engine/post/content_scan.h"
#include "engine/start/app_directory.h"
#include "site/addresses.h"
#include "site/site_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace {

std::FILE* g_log_file = nullptr;

void write_log_file(const QString& message) {
    if (g_log_file == nullptr) {
        return;
    }
    QString text = message;
    text.replace(QChar(0), QStringLiteral("[NULL]"));
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), g_log_file);
    std::fflush(g_log_file);
}

void write_line(std::FILE* stream, const QString& message) {
    // The progress line shares the terminal: it goes first and comes back at its next redraw.
    if (CliProgressLine* line = active_progress_line()) {
        line->erase();
    }
    QString text = message;
    text.replace(QChar(0), QStringLiteral("[NULL]"));
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// The start's questions, answered from the command line: every warning is taken as "proceed",
// a missing folder is created, and new filter names are used for this run only (the command
// line never edits Known.txt). The lines the start logs are kept until it is known whether the
// download starts: a refused start prints only its error.
class CliStartAnswers : public DownloadStartQuestions {
  public:
    void log(const QString& line) override { lines << line; }
    void notify(const StartMessage&) override {}  // the start logs the same in one line
    bool confirm(const StartQuestion&) override { return true; }
    NewNamesChoice offer_new_names(const FilterList&) override { return NewNamesChoice::skip(); }
    std::optional<KnownNameEntry> add_known_name(const QString&, bool,
                                                 const QStringList&) override {
        return std::nullopt;
    }

    QStringList lines;
};

}  // namespace

void print_out(const QString& message) {
    write_line(stdout, message);
    write_log_file(message);
}

bool open_cli_log_file(const QString& path, QString* error) {
    std::FILE* file = std::fopen(QFile::encodeName(path).constData(), "w");
    if (file == nullptr) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (g_log_file != nullptr) {
        std::fclose(g_log_file);
    }
    g_log_file = file;
    return true;
}

namespace {

// With --quiet, the lines of a message that are warnings or errors (after their indent, and
// after the tag of the thread that logged it, "[Fetcher] "); the rest is left out.
QString warnings_and_errors(const QString& message) {
    static const QRegularExpression thread_tag(QStringLiteral("^\\[[^\\]]*\\]\\s*"));
    QStringList kept;
    for (const QString& line : message.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed().remove(thread_tag);
        if (text.startsWith(QStringLiteral("⚠️")) || text.startsWith(QStringLiteral("❌"))) {
            kept << line;
        }
    }
    return kept.join(QLatin1Char('\n'));
}

}  // namespace

void CliRunner::_log(const QString& message) const {
    // The log file has every line; standard output what --quiet keeps.
    write_log_file(message);
    if (!plan_.quiet) {
        write_line(stdout, message);
        return;
    }
    const QString kept = warnings_and_errors(message);
    if (!kept.isEmpty()) {
        write_line(stdout, kept);
    }
}

void print_err(const QString& message) {
    write_line(stderr, message);
    write_log_file(message);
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
    const bool single_post = info.service && info.user_id && info.post_id;
    const bool links_only = o.links_only;
    if (o.custom_folder && info.service && info.user_id && !single_post) {
        return fail(QStringLiteral("--custom-folder applies to a single-post address only"),
                    CLI_EXIT_USAGE);
    }

    // The known names: a missing default Known.txt is an empty list, a missing named one a
    // mistake worth stopping for.
    if (o.known_file && !QFileInfo::exists(*o.known_file)) {
        return fail(QStringLiteral("known names file not found: %1").arg(*o.known_file),
                    CLI_EXIT_USAGE);
    }
    const QString known_path =
        o.known_file ? *o.known_file : QDir(app_dir).filePath(KNOWN_NAMES_FILE_NAME);
    const KnownNamesReadResult known = read_known_names_file(known_path);
    if (o.known_file && !known.ok) {
        return fail(QStringLiteral("known names file cannot be read: %1: %2")
                        .arg(*o.known_file, known.error),
                    CLI_EXIT_USAGE);
    }

    // The flags as the start's inputs: the typed ones as they are, the texts (the address, the
    // filter, the folder names, the cookies) as the window's form would hold them.
    DownloadStartInputs in;
    in.address = o.url;
    in.output_dir = o.dir;
    in.use_subfolders = o.use_subfolders;
    in.use_post_subfolders = o.use_post_subfolders;
    in.compress_images = o.compress;
    in.download_thumbnails = o.thumbnails;
    in.use_multithreading = o.use_multithreading;
    in.thread_count = o.threads;
    in.skip_words = o.skip_words;
    in.words_to_remove = o.remove_words;
    in.allow_multipart_download = o.multipart;
    in.scan_content_for_images = o.scan_content;
    in.use_cookie = o.use_cookie;
    in.cookie_text = o.cookie_text;
    QStringList browser_cookie_lines;
    if (o.cookies_from_browser) {
        // Read once at start, kept in memory only; the cookies go to the sites' hosts alone.
        const BrowserCookieResult read =
            read_browser_cookies(*o.cookies_from_browser, site_config::site_cookie_domains());
        if (!read.ok()) {
            return fail(QStringLiteral("cookies from the browser: %1").arg(read.error),
                        CLI_EXIT_START_FAILED);
        }
        if (read.cookies.isEmpty()) {
            return fail(QStringLiteral("cookies from the browser: %1 (profile '%2') holds no "
                                       "cookie of the sites; log in there first")
                            .arg(read.browser, read.profile),
                        CLI_EXIT_START_FAILED);
        }
        QStringList pairs;
        for (auto it = read.cookies.cbegin(); it != read.cookies.cend(); ++it) {
            pairs << it.key() + QLatin1Char('=') + it.value();
        }
        in.cookie_text = pairs.join(QStringLiteral("; "));
        browser_cookie_lines << read.summary_line();
    }
    in.cookie_file = o.cookie_file;
    in.proxy = o.proxy;
    in.limit_rate = o.limit_rate;
    in.app_base_dir = app_dir;
    in.skip_words_scope = o.skip_scope;
    in.char_filter_scope = o.char_scope;
    in.links_only = links_only;
    in.filter_mode = links_only ? FileFilterMode::All : o.mode;
    in.skip_zip = o.skip_zip;
    in.skip_rar = o.skip_rar;
    in.manga_mode = o.manga;
    in.manga_filename_style = o.manga_style;
    in.manga_date_prefix = o.manga_prefix;
    in.pages = DownloadStartInputs::PageNumbers{o.start_page, o.end_page};
    in.character_filter_text = o.filter_text;
    // The window shows the custom folder field only for a single post with subfolders.
    in.custom_folder_shown = single_post && o.use_subfolders && !links_only;
    in.custom_folder_text = o.custom_folder.value_or(QString());
    in.show_external_links = o.show_links;
    in.known_names = known.entries;
    in.use_archive = o.use_archive;
    in.only_new_posts = o.only_new;
    // The one folder of this run: its own saved names and digests (the window keeps one set
    // per folder in the same way).
    SavedFilesByFolder saved_files;
    in.saved_files = saved_files.for_folder(o.dir);
    in.keep_file_reports = o.summary_json.has_value();

    CliStartAnswers answers;
    DownloadStartResult started = plan_download_start(in, answers);
    if (!started.plan) {
        const StartRefusal& refusal = *started.refusal;
        const QString reason = refusal.message ? refusal.message->text : refusal.log_line;
        switch (refusal.kind) {
            case StartRefusalKind::InvalidThreadCount:
            case StartRefusalKind::MissingAddress:
            case StartRefusalKind::MissingFolder:
            case StartRefusalKind::InvalidAddress:
            case StartRefusalKind::InvalidPageRange:
            case StartRefusalKind::CookiesUnusable:
                return fail(reason, CLI_EXIT_USAGE);
            default:
                return fail(reason, CLI_EXIT_START_FAILED);
        }
    }
    CliDownloadPlan plan;
    plan.start_lines = known.log_lines;
    if (!known.file_found) {
        // The reader speaks for the window, which saves the list; the command line never does.
        for (QString& line : plan.start_lines) {
            if (line.endsWith(QLatin1String(" not found. It will be created on save."))) {
                line = QStringLiteral(
                           "ℹ️ Config file '%1' not found. The download runs without known "
                           "names (tolvex-cli reads this file but never writes it).")
                           .arg(known_path);
            }
        }
    }
    plan.start_lines << browser_cookie_lines << answers.lines;
    plan.plan = std::move(*started.plan);
    plan.retry_failed = o.retry_failed;
    plan.retry_threads = o.threads;
    plan.quiet = o.quiet;
    plan.summary_json = o.summary_json;
    result.plan = std::move(plan);
    return result;
}

// ---------------------------------------------------------------------------------------
// The runner
// ---------------------------------------------------------------------------------------

CliRunner::CliRunner(CliDownloadPlan plan, QObject* parent)
    : QObject(parent),
      plan_(std::move(plan)),
      links_(!plan_.plan.uses_post_pool() || plan_.plan.post_workers <= 1) {}

// The sessions cancel and join whatever still runs when they go.
CliRunner::~CliRunner() {
    if (progress_ && active_progress_line() == progress_.get()) {
        set_active_progress_line(nullptr);
    }
}

void CliRunner::start() {
    const DownloadPlan& plan = plan_.plan;
    for (const QString& line : plan_.start_lines) {
        _log(line);
    }
    if (!plan.view_banner.isEmpty()) {
        _log(plan.view_banner);
    }
    const DownloadLaunchMessages messages = download_launch_messages(plan);
    for (const QString& line : messages.before_start) {
        _log(line);
    }

    session_ = std::make_unique<DownloadSession>(session_request_for(plan));
    DownloadSession* session = session_.get();
    auto print = [this](const QString& message) { _log(message); };
    connect(session, &DownloadSession::log_signal, this, print);
    connect(session, &DownloadSession::progress_signal, this, print);
    connect(session, &DownloadSession::external_link_signal, this, &CliRunner::_on_external_link);
    connect(session, &DownloadSession::finished_signal, this, &CliRunner::_on_finished);

    QString error;
    if (!session->start(&error)) {
        print_out(QStringLiteral("❌ CRITICAL ERROR starting the download: %1").arg(error));
        print_err(QStringLiteral("tolvex-cli: the download could not be started: %1").arg(error));
        // Queued, so the event loop that is about to run ends at once.
        QMetaObject::invokeMethod(
            this, [] { QCoreApplication::exit(CLI_EXIT_START_FAILED); }, Qt::QueuedConnection);
        return;
    }
    if (!messages.after_start.isEmpty()) {
        _log(messages.after_start);
    }
    if (plan_.progress_line) {
        progress_ = std::make_unique<CliProgressLine>(STDERR_FILENO);
        set_active_progress_line(progress_.get());
        progress_->follow(session);
    }
}

void CliRunner::cancel() {
    if (cancel_requested_) {
        return;
    }
    if (retry_ && retry_->is_running()) {
        cancel_requested_ = true;
        print_out(QStringLiteral("⚠️ Requesting cancellation of the retry (Ctrl-C)..."));
        retry_->cancel_keeping_resumable_parts();
        return;
    }
    if (!session_ || !session_->is_running()) {
        return;
    }
    cancel_requested_ = true;
    print_out(QStringLiteral("⚠️ Requesting cancellation of download process (Ctrl-C)..."));
    // Part files that a later run into the folder can continue are kept (each said in the
    // log); the others are removed.
    session_->cancel_keeping_resumable_parts();
    if (plan_.plan.uses_post_pool()) {
        _log(
            QStringLiteral("   Initiating non-blocking shutdown and cancellation of worker pool "
                           "tasks..."));
    } else {
        _log(QStringLiteral("   Signaled single download thread to interrupt."));
    }
}

void CliRunner::_on_external_link(const QString& post_title, const QString& link_text,
                                  const QString& link_url, const QString& platform) {
    _print_lines(links_.add(post_title, link_text, link_url, platform));
}

void CliRunner::_print_lines(const QStringList& lines) {
    if (!lines.isEmpty()) {
        print_out(lines.join(QLatin1Char('\n')));
    }
}

void CliRunner::_on_finished(int downloaded, int skipped, bool cancelled, const QStringList& kept) {
    // Every thread of the download has ended by now, and with it every part file the engine
    // had open: it removes its own on every path, and nothing else in the folder is ours to
    // remove.
    if (progress_) {
        progress_->finish();
        set_active_progress_line(nullptr);
    }
    // The links held back while several posts ran at once, before the closing lines.
    _print_lines(links_.take_held());
    const QList<RetryJob> jobs = session_->retry_jobs();
    const DownloadSessionEnd end = session_->end_result().value_or(DownloadSessionEnd{});
    listing_failed_ = end.listing_failed;
    listing_failure_ = end.listing_failure_text(plan_.plan.options.settings->api_url_input);
    for (const QString& message :
         download_end_messages(downloaded, skipped, cancelled, static_cast<int>(jobs.size()))) {
        print_out(message);
    }
    const QString failed_line = failed_files_line(end.failures);
    if (!failed_line.isEmpty()) {
        print_out(failed_line);
    }
    const QString nothing_new = end.nothing_new_text();
    if (!nothing_new.isEmpty()) {
        print_out(
            QStringLiteral("ℹ️ %1%2.").arg(nothing_new.at(0).toUpper(), nothing_new.mid(1)));
    }
    // The files that failed for good: those that no retry will try again.
    failed_for_good_ = std::max(0, end.failed() - static_cast<int>(jobs.size()));
    if (!kept.isEmpty()) {
        QStringList lines = {
            QStringLiteral("ℹ️ The following files from multi-file manga posts "
                           "(after the first file) kept their original names:")};
        for (const QString& name : kept) {
            lines << QStringLiteral("   - %1").arg(name);
        }
        lines << log_separator_line();
        _log(lines.join(QLatin1Char('\n')));
    }
    if (cancelled) {
        _exit(CLI_EXIT_CANCELLED);
        return;
    }
    if (!jobs.isEmpty() && plan_.retry_failed) {
        _start_retry(jobs);
        return;
    }
    if (!jobs.isEmpty()) {
        _log(QStringLiteral("ℹ️ %1 file(s) failed with potentially recoverable errors (the "
                            "stream ended early) and were not saved; --retry-failed tries them "
                            "once more at the end of a run.")
                 .arg(jobs.size()));
    }
    _finish_run(failed_for_good_ + static_cast<int>(jobs.size()));
}

void CliRunner::_start_retry(const QList<RetryJob>& jobs) {
    RetrySessionRequest request;
    request.jobs = jobs;
    // The options of the download that failed them: the same folder, names and cookies.
    request.options = session_->options();
    request.thread_count = plan_.retry_threads;
    retry_ = std::make_unique<RetrySession>(request);
    RetrySession* retry = retry_.get();
    auto print = [this](const QString& message) { _log(message); };
    connect(retry, &RetrySession::log_signal, this, print);
    connect(retry, &RetrySession::progress_signal, this, print);
    connect(retry, &RetrySession::task_ended, this,
            [this](int processed, int total, int succeeded, int failed) {
                _log(QStringLiteral("   Retrying %1 / %2 files... (Succeeded: %3, Failed: %4)")
                         .arg(processed)
                         .arg(total)
                         .arg(succeeded)
                         .arg(failed));
            });
    connect(retry, &RetrySession::finished_signal, this, &CliRunner::_on_retry_finished);
    QString error;
    if (!retry->start(&error)) {
        print_out(QStringLiteral("❌ The retry could not be started: %1").arg(error));
        _finish_run(failed_for_good_ + static_cast<int>(jobs.size()));
    }
}

void CliRunner::_on_retry_finished(int succeeded, int failed) {
    retry_result_ = std::make_pair(succeeded, failed);
    if (retry_->is_cancelled()) {
        _exit(CLI_EXIT_CANCELLED);
        return;
    }
    _finish_run(failed_for_good_ + failed);
}

void CliRunner::_finish_run(int failed_files) {
    if (failed_files == 0 && !listing_failed_) {
        _exit(CLI_EXIT_FINISHED);
        return;
    }
    QStringList problems;
    if (failed_files > 0) {
        problems << QStringLiteral("%1 file(s) failed").arg(failed_files);
    }
    if (listing_failed_) {
        problems << listing_failure_;
    }
    print_out(QStringLiteral("⚠️ Finished with problems: %1.")
                  .arg(problems.join(QStringLiteral("; "))));
    _exit(CLI_EXIT_INCOMPLETE);
}

void CliRunner::_exit(int code) {
    if (plan_.summary_json && session_ && session_->end_result()) {
        CliSummary summary;
        summary.address = plan_.plan.options.settings->api_url_input;
        summary.folder = plan_.plan.options.settings->output_dir;
        summary.end = *session_->end_result();
        summary.bytes_received = session_->bytes_received();
        summary.retry = retry_result_;
        if (retry_) {
            summary.retry_files = retry_->file_reports();
        }
        summary.exit_status = code;
        QString error;
        if (!write_cli_summary(*plan_.summary_json, summary, &error)) {
            print_err(QStringLiteral("tolvex-cli: the summary could not be written to %1: %2")
                          .arg(*plan_.summary_json, error));
            if (code == CLI_EXIT_FINISHED) {
                code = CLI_EXIT_INCOMPLETE;
            }
        }
    }
    QCoreApplication::exit(code);
}
