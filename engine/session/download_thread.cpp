#include "engine/session/download_thread.h"

#include "engine/archive/archive_keys.h"
#include "engine/base/errors.h"
#include "engine/base/thread_pool.h"
#include "engine/naming/file_naming.h"
#include "engine/naming/names.h"
#include "engine/post/content_scan.h"
#include "engine/post/post_archive.h"
#include "engine/transfer/image_support.h"
#include "site/api_client.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>

#include <execinfo.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// The stack of the catching point, for the console: the thread has no other place for it.
void print_stack_trace_to_stderr() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

// Leading numbers beyond this are ignored: the counter continues after the highest one and
// must still be able to count on from there.
constexpr qint64 kHighestCountableNumber = std::numeric_limits<qint64>::max() / 2;

// The leading decimal digits of a text as a number, when there are at least three of them.
std::optional<qint64> leading_number(const QString& text) {
    qint64 value = 0;
    int digits = 0;
    for (const QChar ch : text) {
        const int digit = ch.digitValue();
        if (digit < 0 || !ch.isDigit()) {
            break;
        }
        if (value > (kHighestCountableNumber - digit) / 10) {
            return std::nullopt;  // no counter ever reaches such a number
        }
        value = value * 10 + digit;
        ++digits;
    }
    if (digits < 3) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

void register_download_thread_types() {
    static const bool registered = [] {
        qRegisterMetaType<RetryJob>("RetryJob");
        qRegisterMetaType<QList<RetryJob>>("QList<RetryJob>");
        return true;
    }();
    (void)registered;
}

qint64 highest_leading_number_in_tree(const QString& folder, const QString& prefix) {
    // Names of the date-based style with a prefix read "{prefix} 007.jpg".
    const QString prefix_on_disk = manga_name_prefix_on_disk(prefix);
    const QString lead = prefix_on_disk.isEmpty() ? QString() : prefix_on_disk + QLatin1Char(' ');
    qint64 highest = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString base = split_extension(it.fileName()).base;
        std::optional<qint64> number = leading_number(base);
        if (!number && !lead.isEmpty() && base.startsWith(lead)) {
            number = leading_number(base.mid(lead.size()));
        }
        if (number) {
            highest = std::max(highest, *number);
        }
    }
    return highest;
}

// ---------------------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------------------

DownloadThread::DownloadThread(DownloadThreadOptions options, WorkerEventSinkPtr sink,
                               QObject* parent)
    : QObject(parent), opts_(std::move(options)), sink_(std::move(sink)) {
    register_worker_event_types();
    register_download_thread_types();
    if (!opts_.settings) {
        opts_.settings = share_settings(DownloadSettings{});
    }
    if (!opts_.run.cancellation_event) {
        opts_.run.cancellation_event = std::make_shared<EventFlag>();
    }
    if (opts_.settings->compress_images && !image_compression_available()) {
        DownloadSettings settings = *opts_.settings;
        settings.compress_images = false;
        opts_.settings = share_settings(std::move(settings));
        compression_disabled_ = true;
    }
    // Every post shares the one saved-names and saved-digests memory of the run (a file saved
    // by one post is recognised in the next), and the flags, archive and network.
    run_ = share_run_state(opts_.run);
    self_ = this;
    if (!sink_) {
        own_sink_ = true;
        sink_ = make_worker_event_sink(
            this, [this](const WorkerEvent& event) { emit_worker_event_signal(this, event); });
    }
    emitter_ = WorkerEmitter(sink_);
    process_post_ = [](WorkerOptions worker_options) {
        PostProcessorWorker worker(std::move(worker_options));
        return worker.process();
    };
}

DownloadThread::~DownloadThread() {
    // The owner stops the run before dropping it; waiting here keeps a forgotten one from
    // running on with freed state.
    requestInterruption();
    wait();
    if (own_sink_) {
        sink_->close();
    }
}

void DownloadThread::start() {
    if (thread_.joinable() || ended_->is_set()) {
        throw std::logic_error("the download thread has already been started");
    }
    // The network work runs on this plain thread, which the owner joins before the end is
    // reported: joining waits until its per-thread state (its kept connections, the TLS
    // library's random generators) is released. A program that exits right after the download
    // has finished then leaves nothing behind.
    thread_ = std::thread([this] {
        set_current_thread_name(QStringLiteral("DownloadThread"));
        enter_background_priority();
        _run();
        ended_->set();
    });
}

void DownloadThread::requestInterruption() {
    interruption_requested_ = true;
}

bool DownloadThread::isInterruptionRequested() const {
    return opts_.run.cancellation_event->is_set() || interruption_requested_.load();
}

bool DownloadThread::isRunning() const {
    return thread_.joinable() && !ended_->is_set();
}

bool DownloadThread::wait(int timeout_ms) {
    if (!thread_.joinable()) {
        return true;
    }
    if (timeout_ms >= 0 && !ended_->wait_for(std::chrono::milliseconds(timeout_ms))) {
        return false;
    }
    thread_.join();
    return true;
}

void DownloadThread::logger(const QString& message) {
    emitter_.progress(message);
}

void DownloadThread::_post(std::function<void(DownloadThread*)> call) {
    sink_->put_call([target = self_, call = std::move(call)] {
        if (target) {
            call(target);
        }
    });
}

bool DownloadThread::_check_pause(const QString& context) {
    // The thread stops when it is asked to; the wait still wakes on the cancellation flag.
    PauseHold hold(opts_.run.pause_event.get(), opts_.run.cancellation_event.get(),
                   PAUSE_POLL_INTERVAL);
    hold.should_stop = [this] { return isInterruptionRequested(); };
    hold.on_hold = [&] { logger(QStringLiteral("   %1 paused...").arg(context)); };
    switch (wait_out_pause(hold)) {
        case PauseHoldEnd::NotPaused:
            return false;
        case PauseHoldEnd::Stopped:
            logger(QStringLiteral("   %1 cancelled while paused.").arg(context));
            return true;
        case PauseHoldEnd::Resumed:
            if (!isInterruptionRequested()) {
                logger(QStringLiteral("   %1 resumed.").arg(context));
            }
            return false;
    }
    return false;
}

void DownloadThread::_prepare_manga_counter() {
    counter_ = opts_.manga_date_file_counter_ref;
    if (!opts_.settings->manga_mode_active || opts_.settings->extract_links_only || counter_) {
        return;
    }
    if (opts_.settings->manga_filename_style == MangaFilenameStyle::DateBased) {
        qint64 highest = 0;
        for (const QString& folder : _manga_scan_folders()) {
            if (QFileInfo(folder).isDir()) {
                logger(
                    QStringLiteral("ℹ️ [Thread] Manga Date Mode: Scanning for existing files "
                                   "in '%1'...")
                        .arg(folder));
                highest = std::max(highest, highest_leading_number_in_tree(
                                                folder, opts_.settings->manga_date_prefix));
            }
        }
        counter_ = std::make_shared<CounterCell>(highest + 1);
        logger(QStringLiteral("ℹ️ [Thread] Manga Date Mode: Initialized counter at %1.")
                   .arg(highest + 1));
    } else if (opts_.settings->manga_filename_style ==
               MangaFilenameStyle::PostTitleGlobalNumbering) {
        counter_ = std::make_shared<CounterCell>(1);
        logger(
            QStringLiteral("ℹ️ [Thread] Manga Title+GlobalNum Mode: Initialized counter at %1.")
                .arg(1));
    }
}

QStringList DownloadThread::_manga_scan_folders() const {
    // The numbers go where the files land. With subfolders and a character filter that is the
    // folder of the entry that matched (any entry of the list); without a filter, the folders
    // come from the post titles and known names, which are not known before the listing, so
    // the whole download folder is scanned, as it is without subfolders.
    if (!opts_.settings->use_subfolders || opts_.settings->filter_character_list.isEmpty()) {
        return {opts_.settings->output_dir};
    }
    QStringList folders;
    const QDir root(opts_.settings->output_dir);
    if (opts_.settings->target_post_id_from_initial_url && opts_.settings->custom_folder_name &&
        !opts_.settings->custom_folder_name->isEmpty()) {
        folders << root.filePath(*opts_.settings->custom_folder_name);
    }
    for (const FilterEntry& entry : opts_.settings->filter_character_list) {
        const QString folder = root.filePath(clean_folder_name(entry.name));
        if (!entry.name.isEmpty() && !folders.contains(folder)) {
            folders << folder;
        }
    }
    return folders.isEmpty() ? QStringList{opts_.settings->output_dir} : folders;
}

PostListingInput listing_input_for(const DownloadSettings& s, const DownloadRunState& run,
                                   const QString& archive_open_warning) {
    PostListingInput in;
    ApiListingRequest& request = in.request;
    request.api_url_input = s.api_url_input;
    request.start_page = s.start_page;
    request.end_page = s.end_page;
    request.manga_mode = s.manga_mode_active;
    // The text of a post is read only by the outside-link scan, links only and the content
    // image scan; the manga listing keeps it beside the download meanwhile.
    request.keep_post_text =
        s.show_external_links || s.extract_links_only || s.scan_content_for_images;
    request.post_text_folder = s.output_dir;
    request.cancellation_event = run.cancellation_event;
    request.pause_event = run.pause_event;
    request.use_cookie = s.use_cookie;
    request.cookie_text = s.cookie_text;
    request.selected_cookie_file = s.selected_cookie_file;
    request.app_base_dir = s.app_base_dir;
    request.network = run.network;
    in.service = s.service;
    in.user_id = s.user_id;
    in.single_post = s.target_post_id_from_initial_url.has_value();
    in.only_new_posts = s.only_new_posts;
    in.archive = run.archive;
    in.archive_open_warning = archive_open_warning;
    in.saved_files = run.saved_files;
    return in;
}

WorkerOptions worker_options_for_post(const DownloadSettingsPtr& settings,
                                      const DownloadRunStatePtr& run, const PostRecord& post,
                                      const WorkerEmitter& emitter,
                                      const CounterCellPtr& date_counter) {
    WorkerOptions w;
    w.settings = settings;
    w.run = run;
    w.post_data = post;
    w.emitter = emitter;
    w.manga_date_file_counter_ref = date_counter;
    if (run && run->archive) {
        w.files_not_finished = std::make_shared<std::atomic<int>>(0);
    }
    return w;
}

WorkerOptions DownloadThread::worker_options_for(const PostRecord& post,
                                                 const WorkerEmitter& emitter) const {
    WorkerOptions w = worker_options_for_post(opts_.settings, run_, post, emitter, counter_);
    w.reports_comments_scope_misses = true;
    return w;
}

// The backend thread's side of the listing: each post in turn, as it comes.
class DownloadThread::PostsOneByOne : public PostListingSink {
  public:
    PostsOneByOne(DownloadThread* thread, RunTotals* totals) : thread_(thread), totals_(totals) {}

    bool batch_starts() override {
        if (thread_->_check_pause(QStringLiteral("Post batch processing")) ||
            thread_->isInterruptionRequested()) {
            totals_->cancelled_mark = true;
            return false;
        }
        return true;
    }

    bool take_post(const PostRecord& post) override {
        const QString raw_id = post_id_text(post);
        const QString post_id = raw_id.isEmpty() ? QStringLiteral("N/A") : raw_id;
        if (thread_->_check_pause(
                QStringLiteral("Individual post processing for %1").arg(post_id)) ||
            thread_->isInterruptionRequested()) {
            totals_->cancelled_mark = true;
            return false;
        }
        thread_->_post([n = ++post_number_](DownloadThread* owner) {
            Q_EMIT owner->overall_progress_signal(0, n);
        });
        const DownloadRunState& run = *thread_->run_;
        try {
            const WorkerOptions worker_options =
                thread_->worker_options_for(post, thread_->emitter_);
            const WorkerResult result = thread_->process_post_(worker_options);
            record_processed_post(worker_options, result);
            totals_->posts.add_result(result, run.live_counts.get());
            if (!result.retry_jobs.isEmpty()) {
                thread_->_post([jobs = result.retry_jobs](DownloadThread* owner) {
                    Q_EMIT owner->retryable_file_failed_signal(jobs);
                });
            }
        } catch (...) {
            thread_->logger(QStringLiteral("❌ Error processing post %1 in DownloadThread: %2")
                                .arg(post_id, exception_text(std::current_exception())));
            print_stack_trace_to_stderr();
            totals_->posts.add_failed_post(post, run.live_counts.get());
        }
        if (run.skip_current_file_flag && run.skip_current_file_flag->is_set()) {
            run.skip_current_file_flag->clear();
            thread_->logger(
                QStringLiteral("   Skip current file flag was processed and cleared by "
                               "DownloadThread."));
        }
        std::this_thread::sleep_for(POST_REST);
        return true;
    }

  private:
    DownloadThread* thread_;
    RunTotals* totals_;
    int post_number_ = 0;
};

void DownloadThread::_download_posts(RunTotals* totals) {
    try {
        const auto log = [this](const QString& line) { logger(line); };
        PostListing listing(listing_input_for(*opts_.settings, *run_, opts_.archive_open_warning),
                            log, log);
        listing.begin_archive_use();
        logger(QStringLiteral("   Starting post fetch (single-threaded download process)..."));
        PostsOneByOne posts(this, totals);
        const PostListingEnd end = listing.run(posts);
        nothing_new_ = end.stopped_at_saved_post && end.posts_listed == 0;
        if (end.ended_on_error) {
            std::lock_guard<std::mutex> lock(listing_failure_mutex_);
            listing_failure_cause_ = end.error_cause;
            listing_failed_ = true;
        }
        if (!totals->cancelled_mark && !isInterruptionRequested()) {
            logger(
                QStringLiteral("✅ All posts processed or end of content reached by "
                               "DownloadThread."));
        }
    } catch (...) {
        listing_failed_ = true;
        logger(QStringLiteral("\n❌ Critical error within DownloadThread run loop: %1")
                   .arg(exception_text(std::current_exception())));
        print_stack_trace_to_stderr();
    }
}

void DownloadThread::_run() {
    RunTotals totals;
    totals.posts.files.keep_every_file = opts_.settings->keep_file_reports;
    try {
        if (compression_disabled_) {
            logger(image_compression_disabled_warning());
        }
        _prepare_manga_counter();
        _download_posts(&totals);
    } catch (...) {
        listing_failed_ = true;
        logger(QStringLiteral("\n❌ Critical error within DownloadThread run loop: %1")
                   .arg(exception_text(std::current_exception())));
        print_stack_trace_to_stderr();
    }
    // The end is the last thing the run reports; the owner joins the thread before telling.
    _post([posts = std::move(totals.posts),
           cancelled = isInterruptionRequested()](DownloadThread* owner) mutable {
        owner->wait();
        owner->tally_ = std::move(posts.files);
        Q_EMIT owner->finished_signal(posts.downloaded, posts.skipped, cancelled,
                                      posts.kept_original_names);
    });
}
