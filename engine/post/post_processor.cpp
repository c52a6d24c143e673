// PostProcessorWorker::process: one post from start to end. It decides whether the post is
// wanted (character filters by scope, skip words, manga mode), which folder its files go to,
// reports the outside links of its text, lists the files to fetch and hands each one to
// _download_single_file on the post's own small thread pool.

#include "engine/post/post_processor.h"

#include "engine/base/errors.h"
#include "engine/base/thread_pool.h"
#include "engine/naming/names.h"
#include "engine/naming/post_fields.h"
#include "engine/post/content_scan.h"
#include "engine/transfer/image_support.h"
#include "site/addresses.h"
#include "site/api_client.h"
#include "site/cookies.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <functional>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

WorkerOptions prepare_worker_options(WorkerOptions options, bool* compression_disabled) {
    if (options.emitter.is_absent()) {
        throw WorkerConstructionError(
            "PostProcessorWorker requires an emitter (its session's event sink).");
    }
    options.fill_absent_shared_state();
    if (options.settings->compress_images && !image_compression_available()) {
        // A copy of the worker's own: the download's settings stay as they are.
        DownloadSettings settings = *options.settings;
        settings.compress_images = false;
        options.settings = share_settings(std::move(settings));
        *compression_disabled = true;
    }
    return options;
}

// A file the post's file loop skipped before it reached the downloader.
FileReport skipped_file_report(const QString& post_id, const FileEntry& entry) {
    FileReport report;
    report.post_id = post_id;
    report.server_path = QUrl(entry.url).path();
    report.api_name = entry.api_name();
    report.outcome = FileOutcome::Skipped;
    return report;
}

QString truth_text(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

QString compact_json_text(const QJsonValue& value) {
    if (value.isObject()) {
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    if (value.isArray()) {
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    }
    if (value.isString()) {
        return value.toString();
    }
    if (value.isBool()) {
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (value.isDouble()) {
        return text_form(value.toVariant());
    }
    return QStringLiteral("null");
}

// The first term of the entry that stands in the text as a whole word.
std::optional<QString> title_match_term(const FilterEntry& entry, const QString& text) {
    for (const QString& term : match_terms(entry)) {
        if (is_title_match_for_character(text, term)) {
            return term;
        }
    }
    return std::nullopt;
}

// The first term of the entry contained in the file name.
std::optional<QString> filename_match_term(const FilterEntry& entry, const QString& file_name) {
    for (const QString& term : match_terms(entry)) {
        if (is_filename_match_for_character(file_name, term)) {
            return term;
        }
    }
    return std::nullopt;
}

// The first skip word contained in the text, case ignored.
std::optional<QString> first_skip_word_in(const QStringList& skip_words, const QString& text) {
    const QString lower = text.toLower();
    for (const QString& word : skip_words) {
        if (!word.isEmpty() && lower.contains(word.toLower())) {
            return word;
        }
    }
    return std::nullopt;
}

// Natural sort of API names: runs of digits compare as whole numbers, the other runs as text.
QStringList natural_sort_runs(const QString& name) {
    const QString lower = name.toLower();
    QStringList runs;
    QString current;
    bool in_digits = false;
    for (const QChar ch : lower) {
        const bool digit = ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
        if (digit != in_digits) {
            runs << current;
            current.clear();
            in_digits = digit;
        }
        current += ch;
    }
    runs << current;
    return runs;  // runs[0] is text (maybe empty), then digits, text, ...
}

int compare_digit_runs(const QString& a, const QString& b) {
    int ia = 0;
    int ib = 0;
    while (ia < a.size() - 1 && a[ia] == QLatin1Char('0')) {
        ++ia;
    }
    while (ib < b.size() - 1 && b[ib] == QLatin1Char('0')) {
        ++ib;
    }
    const int la = a.size() - ia;
    const int lb = b.size() - ib;
    if (la != lb) {
        return la < lb ? -1 : 1;
    }
    const int by_digits = QString::compare(a.mid(ia), b.mid(ib));
    return by_digits < 0 ? -1 : (by_digits > 0 ? 1 : 0);
}

// A post's own file by its place: the main file (0) or attachment k (k), when it names a file
// with a path.
std::optional<PostFileRef> own_file_ref(const std::optional<PostFileRef>& main_file,
                                        const JsonTextList* attachments, int place) {
    if (place == 0) {
        return main_file;
    }
    return post_file_ref(attachments != nullptr ? attachments->at(place - 1) : QJsonValue());
}

// The files of a post, in the order they are processed. A post may list a million attachments,
// so its own files are kept as their places in the record (0 the main file, k attachment k) and
// an entry is made only when one is read; the few images of the content scan are kept whole.
class PostFileList {
  public:
    PostFileList() = default;
    PostFileList(std::optional<PostFileRef> main_file, const JsonTextList* attachments,
                 QString file_host)
        : main_file_(std::move(main_file)),
          attachments_(attachments),
          file_host_(std::move(file_host)) {}

    int size() const { return static_cast<int>(slots_.size()); }
    bool isEmpty() const { return slots_.empty(); }

    std::optional<PostFileRef> own_ref(int place) const {
        return own_file_ref(main_file_, attachments_, place);
    }

    void add_own(int place) { slots_.push_back(place); }
    void add(const FileEntry& entry) {
        extra_.append(entry);
        slots_.push_back(-static_cast<int>(extra_.size()));
    }

    FileEntry at(int position) const {
        const int slot = slots_[static_cast<std::size_t>(position)];
        if (slot < 0) {
            return extra_.at(-slot - 1);
        }
        FileEntry entry;
        if (const std::optional<PostFileRef> ref = own_ref(slot)) {
            entry.url = file_address(file_host_, ref->path);
            entry.name = ref->api_name;
            entry._original_name_for_log = ref->api_name;
            entry._is_thumbnail = is_image(ref->api_name);
        }
        return entry;
    }

    // Keeps the files the test holds for, in their order.
    template <typename Keep>
    void keep_if(Keep keep) {
        std::vector<int> kept;
        for (int i = 0; i < size(); ++i) {
            if (keep(at(i))) {
                kept.push_back(slots_[static_cast<std::size_t>(i)]);
            }
        }
        slots_ = std::move(kept);
    }

    // Puts the files in the order of `order` (positions in the present order).
    void reorder(const std::vector<int>& order) {
        std::vector<int> ordered;
        ordered.reserve(order.size());
        for (const int position : order) {
            ordered.push_back(slots_[static_cast<std::size_t>(position)]);
        }
        slots_ = std::move(ordered);
    }

  private:
    std::optional<PostFileRef> main_file_;
    const JsonTextList* attachments_ = nullptr;  // the record's, which outlives the list
    QString file_host_;
    std::vector<int> slots_;  // >= 0: a place in the record; < 0: -(index in extra_ + 1)
    QList<FileEntry> extra_;
};

// The positions of the files whose API name an earlier file of the list already has. The
// names are compared by a hash first, so that a million of them need no set of their texts.
std::vector<bool> repeated_names(const PostFileList& files) {
    const int n = files.size();
    std::vector<std::pair<std::size_t, int>> keyed;
    keyed.reserve(static_cast<std::size_t>(n));
    const auto name_at = [&files](int position) { return files.at(position).api_name(); };
    for (int i = 0; i < n; ++i) {
        const QString name = name_at(i);
        const std::u16string_view units(reinterpret_cast<const char16_t*>(name.utf16()),
                                        static_cast<std::size_t>(name.size()));
        keyed.emplace_back(std::hash<std::u16string_view>()(units), i);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<bool> repeated(static_cast<std::size_t>(n), false);
    for (std::size_t group = 0; group < keyed.size();) {
        std::size_t end = group + 1;
        while (end < keyed.size() && keyed[end].first == keyed[group].first) {
            ++end;
        }
        if (end - group > 1) {
            // Same hash: the names themselves decide, in list order.
            QSet<QString> first_names;
            for (std::size_t k = group; k < end; ++k) {
                const QString name = name_at(keyed[k].second);
                if (first_names.contains(name)) {
                    repeated[static_cast<std::size_t>(keyed[k].second)] = true;
                } else {
                    first_names.insert(name);
                }
            }
        }
        group = end;
    }
    return repeated;
}

}  // namespace

PostProcessorWorker::PostProcessorWorker(WorkerOptions options)
    : opts_(prepare_worker_options(std::move(options), &compression_disabled_)), control_(opts_) {
    if (compression_disabled_) {
        logger(image_compression_disabled_warning());
    }
}

void PostProcessorWorker::logger(const QString& message) const {
    control_.log(message);
}

LogCallback PostProcessorWorker::log_callback() const {
    return control_.log_callback();
}

bool PostProcessorWorker::check_cancel() const {
    return control_.cancelled();
}

bool PostProcessorWorker::_check_pause(const QString& context_message) const {
    return control_.hold_while_paused(context_message);
}

FilterList PostProcessorWorker::_get_current_character_filters() const {
    if (opts_.run->dynamic_character_filter_holder) {
        return opts_.run->dynamic_character_filter_holder->get_filters();
    }
    return opts_.settings->filter_character_list;
}

bool natural_sort_less(const QString& a, const QString& b) {
    const QStringList ra = natural_sort_runs(a);
    const QStringList rb = natural_sort_runs(b);
    const int common = std::min(ra.size(), rb.size());
    for (int i = 0; i < common; ++i) {
        if (i % 2 == 1) {
            const int order = compare_digit_runs(ra[i], rb[i]);
            if (order != 0) {
                return order < 0;
            }
        } else if (ra[i] != rb[i]) {
            return code_point_less(ra[i], rb[i]);
        }
    }
    return ra.size() < rb.size();
}

FileResult PostProcessorWorker::_download_single_file(
    const FileEntry& file_info, const QString& target_folder_path, const RequestHeaders& headers,
    const QString& original_post_id_for_log, const EventFlagPtr& skip_event,
    const QString& post_title, int file_index_in_post, int num_files_in_this_post,
    const CounterCellPtr& manga_date_file_counter_ref,
    const std::optional<QString>& forced_filename_override,
    const CounterCellPtr& manga_global_file_counter_ref) const {
    SingleFileRequest request;
    request.file_info = file_info;
    request.target_folder_path = target_folder_path;
    request.headers = headers;
    request.original_post_id_for_log = original_post_id_for_log;
    request.skip_event = skip_event;
    request.post_title = post_title;
    request.file_index_in_post = file_index_in_post;
    request.num_files_in_this_post = num_files_in_this_post;
    request.manga_date_file_counter_ref = manga_date_file_counter_ref;
    request.forced_filename_override = forced_filename_override;
    request.manga_global_file_counter_ref = manga_global_file_counter_ref;
    return download_single_file(opts_, request);
}

namespace {

// The end of a step: a result ends the post with it; nothing goes on to the next step.
using PostEnd = std::optional<WorkerResult>;

// One post, step by step: the character filter by its scope, skip words, the folder decision,
// the links of its text, the choice of its files, their submission to the post's file pool and
// the result. What the steps settle is kept in the members below and read by the later steps.
class PostRun {
  public:
    explicit PostRun(const PostProcessorWorker& worker)
        : w_(worker),
          o_(worker.options()),
          post_(o_.post_data),
          scope_(o_.settings->char_filter_scope) {}

    WorkerResult run();

  private:
    // ---- Before any step ----
    bool held_or_cancelled_at_start() const;
    void read_post();
    // Counts one of the file loop's own decisions for the progress display as it is made (the
    // downloader counts the files it decides).
    void count_live(FileOutcome outcome) const {
        if (o_.run->live_counts) {
            o_.run->live_counts->count(outcome);
        }
    }

    // ---- The character filter by its scope ----
    PostEnd match_title();
    PostEnd match_comments_scope();
    void match_comments();
    PostEnd decide_by_characters();

    // ---- Skip words, manga mode and the folder decision ----
    PostEnd skip_by_title_words();
    PostEnd require_manga_title_match();
    PostEnd warn_about_corrupt_attachments();
    PostEnd choose_base_folders();
    PostEnd skip_by_folder_words();

    // ---- Links, then the post's files ----
    PostEnd report_links();
    PostEnd select_files();
    void add_content_images();
    PostEnd keep_thumbnails_only();
    void sort_for_date_numbering();
    PostEnd drop_repeated_names();

    // ---- Per file: filter, folder, submission; then the result ----
    bool file_is_candidate(const FileEntry& entry, std::optional<FilterEntry>* matched) const;
    QString target_folder(const std::optional<FilterEntry>& matched) const;
    std::pair<CounterCellPtr, CounterCellPtr> file_counters() const;
    void submit_files();
    bool gather_next(AsCompleted<FileResult>& completed,
                     std::vector<Future<FileResult>>& in_flight);
    void count_file(const FileResult& file);
    void count_failed_task(const QString& error);
    void count_saved_after_cancel(const std::vector<Future<FileResult>>& in_flight);
    WorkerResult finish();

    void log(const QString& line) const { w_.logger(line); }
    bool held(const QString& context) const { return w_._check_pause(context); }
    bool cancelled() const { return w_.check_cancel(); }

    const PostProcessorWorker& w_;
    const WorkerOptions& o_;
    const PostRecord& post_;

    // What the post is, read once.
    QString raw_post_id_;
    QString post_id_;
    QString title_;
    QString title50_;
    QString content_;
    QString typed_host_;
    RequestHeaders headers_;
    std::optional<PostFileRef> main_file_;
    QJsonValue attachments_value_;  // when they are no list
    bool attachments_are_list_ = true;
    const JsonTextList* attachments_ = nullptr;  // the record's; null when they are no list
    int attachment_count_ = 0;
    // The filters are read once for the whole post.
    FilterList filters_;
    bool have_filters_ = false;
    const CharFilterScopeChoice scope_;
    // A post that is not wanted: its potential files count as skipped.
    WorkerResult rejected_;

    // What matched, by scope.
    std::optional<FilterEntry> title_entry_;
    std::optional<FilterEntry> file_match_entry_;
    std::optional<FilterEntry> comment_entry_;

    QStringList base_folder_names_;
    PostFileList files_;
    std::vector<int> unique_files_;  // positions in files_
    WorkerResult result_;
};

WorkerResult PostRun::run() {
    if (held_or_cancelled_at_start()) {
        WorkerResult not_begun;
        not_begun.not_started = true;
        return not_begun;
    }
    read_post();
    // The steps in their order; the first that ends the post gives its result.
    using Step = PostEnd (PostRun::*)();
    static const Step kSteps[] = {
        &PostRun::match_title,
        &PostRun::match_comments_scope,
        &PostRun::decide_by_characters,
        &PostRun::skip_by_title_words,
        &PostRun::require_manga_title_match,
        &PostRun::warn_about_corrupt_attachments,
        &PostRun::choose_base_folders,
        &PostRun::skip_by_folder_words,
        &PostRun::report_links,
        &PostRun::select_files,
        &PostRun::drop_repeated_names,
    };
    for (const Step step : kSteps) {
        if (PostEnd end = (this->*step)()) {
            return std::move(*end);
        }
    }
    submit_files();
    return finish();
}

// A paused or cancelled download does not start the post.
bool PostRun::held_or_cancelled_at_start() const {
    const QString raw_id = post_id_text(post_);
    return held(QStringLiteral("Post processing for ID %1")
                    .arg(raw_id.isEmpty() ? QStringLiteral("N/A") : raw_id)) ||
           cancelled();
}

// The filters, the headers, the fields of the record and the opening line.
void PostRun::read_post() {
    raw_post_id_ = post_id_text(post_);
    filters_ = w_._get_current_character_filters();
    have_filters_ = !filters_.isEmpty();

    typed_host_ = typed_host(o_.settings->api_url_input);
    headers_ = {
        {QStringLiteral("User-Agent"), QStringLiteral("Mozilla/5.0")},
        {QStringLiteral("Referer"), QStringLiteral("https://%1/").arg(typed_host_)},
        {QStringLiteral("Accept"), QStringLiteral("*/*")},
    };
    post_id_ = raw_post_id_.isEmpty() ? QStringLiteral("unknown_id") : raw_post_id_;
    title_ = post_field_text(post_.value(QLatin1String("title")));
    if (title_.isEmpty()) {
        title_ = QStringLiteral("untitled_post");
    }
    title50_ = left_characters(title_, 50);
    const QJsonValue main_file_value = post_.value(QLatin1String("file"));
    attachments_ = post_.attachment_list();
    attachment_count_ = attachments_ != nullptr ? attachments_->size() : 0;
    attachments_are_list_ = attachments_ != nullptr || !post_.contains(attachments_key());
    if (!attachments_are_list_) {
        attachments_value_ = post_.value(attachments_key());
    }
    content_ = post_field_text(post_.value(QLatin1String("content")));

    log(QStringLiteral("\n--- Processing Post %1 ('%2...') (Thread: %3) ---")
            .arg(post_id_, title50_, current_thread_name()));

    main_file_ = post_file_ref(main_file_value);
    const int potential_files = attachment_count_ + (main_file_ ? 1 : 0);
    rejected_ = WorkerResult{0, potential_files, {}, {}};
}

// The title scope (and the title half of both): the first filter whose term is in the title.
PostEnd PostRun::match_title() {
    if (!have_filters_ || (scope_ != CharFilterScope::Title && scope_ != CharFilterScope::Both)) {
        return std::nullopt;
    }
    if (held(QStringLiteral("Character title filter for post %1").arg(post_id_))) {
        return rejected_;
    }
    for (const FilterEntry& entry : filters_) {
        if (cancelled()) {
            break;
        }
        if (const std::optional<QString> term = title_match_term(entry, title_)) {
            title_entry_ = entry;
            log(QStringLiteral("   Post title matches char filter term '%1' (from group/name "
                               "'%2', Scope: %3). Post is candidate.")
                    .arg(*term, entry.name, scope_.text()));
            break;
        }
    }
    return std::nullopt;
}

// The comments scope, phase 1: the post's file names; phase 2, only when no file name matched:
// its comments.
PostEnd PostRun::match_comments_scope() {
    if (!have_filters_ || scope_ != CharFilterScope::Comments) {
        return std::nullopt;
    }
    log(QStringLiteral("   [Char Scope: Comments] Phase 1: Checking post files for matches "
                       "before comments for post ID '%1'.")
            .arg(post_id_));
    if (held(QStringLiteral("File check (comments scope) for post %1").arg(post_id_))) {
        return rejected_;
    }
    // The main file, then each attachment, read one at a time.
    for (int place = 0; place <= attachment_count_; ++place) {
        if (cancelled() || file_match_entry_) {
            break;
        }
        const std::optional<PostFileRef> ref = own_file_ref(main_file_, attachments_, place);
        if (!ref) {
            continue;
        }
        const PostFileRef& file = *ref;
        for (const FilterEntry& entry : filters_) {
            if (const std::optional<QString> term = filename_match_term(entry, file.api_name)) {
                file_match_entry_ = entry;
                log(QStringLiteral("     Match Found (File in Comments Scope): File '%1' "
                                   "matches char filter term '%2' (from group/name '%3'). "
                                   "Post is candidate.")
                        .arg(file.api_name, *term, entry.name));
                break;
            }
        }
    }
    log(QStringLiteral("   [Char Scope: Comments] Phase 1 Result: "
                       "post_is_candidate_by_file_char_match_in_comment_scope = %1")
            .arg(truth_text(file_match_entry_.has_value())));

    if (file_match_entry_) {
        log(QStringLiteral("   [Char Scope: Comments] Phase 2: Skipped comment check for post ID "
                           "'%1' because a file match already made it a candidate.")
                .arg(post_id_));
        return std::nullopt;
    }
    if (held(QStringLiteral("Comment check for post %1").arg(post_id_))) {
        return rejected_;
    }
    log(QStringLiteral("   [Char Scope: Comments] Phase 2: No file match found. Checking post "
                       "comments for post ID '%1'.")
            .arg(post_id_));
    match_comments();
    log(QStringLiteral("   [Char Scope: Comments] Phase 2 Result: "
                       "post_is_candidate_by_comment_char_match = %1")
            .arg(truth_text(comment_entry_.has_value())));
    return std::nullopt;
}

// Fetches the post's comments and looks for the first filter whose term is in one of them. A
// failure is logged; the post then has no comment match.
void PostRun::match_comments() {
    try {
        QString api_host = typed_host_;
        if (!is_site_host(api_host)) {
            log(QStringLiteral(
                    "⚠️ Unrecognized domain '%1' for comment API. Defaulting based on "
                    "service.")
                    .arg(api_host));
            api_host = site_host_or_fallback(api_host, o_.settings->service);
        }
        const std::optional<net::CookieMap> cookies = prepare_cookies_for_request(
            o_.settings->use_cookie, o_.settings->cookie_text, o_.settings->selected_cookie_file,
            o_.settings->app_base_dir, w_.log_callback());
        const ApiResult comments =
            fetch_post_comments(api_host, o_.settings->service, o_.settings->user_id, raw_post_id_,
                                headers_, w_.log_callback(), o_.run->cancellation_event,
                                o_.run->pause_event, cookies, o_.run->network.get());
        if (!comments.ok()) {
            log(QStringLiteral("   ⚠️ Error fetching or processing comments for post %1: %2")
                    .arg(post_id_, *comments.error));
            return;
        }
        if (!comments.value.isArray() || comments.value.toArray().isEmpty()) {
            log(QStringLiteral("     No comments found or fetched for post %1 to check against "
                               "character filters.")
                    .arg(post_id_));
            return;
        }
        const QJsonArray list = comments.value.toArray();
        log(QStringLiteral("     Fetched %1 comments for post %2.").arg(list.size()).arg(post_id_));
        for (const QJsonValue& comment : list) {
            if (cancelled() || comment_entry_) {
                break;
            }
            const QString raw = post_field_text(comment.toObject().value(QLatin1String("content")));
            if (raw.isEmpty()) {
                continue;
            }
            const QString text = strip_html_tags(raw);
            if (text.trimmed().isEmpty()) {
                continue;
            }
            for (const FilterEntry& entry : filters_) {
                if (const std::optional<QString> term = title_match_term(entry, text)) {
                    comment_entry_ = entry;
                    log(QStringLiteral("     Match Found (Comment in Comments Scope): Comment in "
                                       "post %1 matches char filter term '%2' (from group/name "
                                       "'%3'). Post is candidate.")
                            .arg(post_id_, *term, entry.name));
                    log(QStringLiteral("       Matching comment (first 100 chars): '%1...'")
                            .arg(left_characters(text, 100)));
                    break;
                }
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        log(QStringLiteral("   ❌ Unexpected error during comment processing for post %1: %2")
                .arg(post_id_, exception_text(error)));
        log(short_trace(QStringLiteral("while reading the post's comments"), error));
    }
}

// The post-level character decision: the title scope needs a title match, the comments scope a
// file or comment match.
PostEnd PostRun::decide_by_characters() {
    if (!have_filters_) {
        return std::nullopt;
    }
    if (scope_ == CharFilterScope::Title && !title_entry_) {
        log(QStringLiteral("   -> Skip Post (Scope: Title - No Char Match): Title '%1' does not "
                           "match character filters.")
                .arg(title50_));
        w_._emit_signal(WorkerEvent::missed_character_post(
            title_, QStringLiteral("No title match for character filter")));
        return rejected_;
    }
    if (scope_ == CharFilterScope::Comments && !file_match_entry_ && !comment_entry_) {
        log(QStringLiteral("   -> Skip Post (Scope: Comments - No Char Match in Comments): Post "
                           "ID '%1', Title '%2...'")
                .arg(post_id_, title50_));
        // Only the single-threaded run reports this case to the missed-character log.
        if (o_.reports_comments_scope_misses) {
            w_._emit_signal(WorkerEvent::missed_character_post(
                title_, QStringLiteral("No character match in files or comments (Comments "
                                       "scope)")));
        }
        return rejected_;
    }
    return std::nullopt;
}

// Skip words on the title, in the posts and both scopes.
PostEnd PostRun::skip_by_title_words() {
    if (o_.settings->skip_words_list.isEmpty() ||
        (o_.settings->skip_words_scope != SkipWordsScope::Posts &&
         o_.settings->skip_words_scope != SkipWordsScope::Both)) {
        return std::nullopt;
    }
    if (held(QStringLiteral("Skip words (post title) for post %1").arg(post_id_))) {
        return rejected_;
    }
    if (const std::optional<QString> word =
            first_skip_word_in(o_.settings->skip_words_list, title_)) {
        log(QStringLiteral("   -> Skip Post (Keyword in Title '%1'): '%2...'. Scope: %3")
                .arg(*word, title50_, o_.settings->skip_words_scope.text()));
        return rejected_;
    }
    return std::nullopt;
}

// Manga mode needs the title to match in the title and both scopes.
PostEnd PostRun::require_manga_title_match() {
    if (o_.settings->extract_links_only || !o_.settings->manga_mode_active || !have_filters_ ||
        (scope_ != CharFilterScope::Title && scope_ != CharFilterScope::Both) || title_entry_) {
        return std::nullopt;
    }
    log(QStringLiteral("   -> Skip Post (Manga Mode with Title/Both Scope - No Title Char "
                       "Match): Title '%1' doesn't match filters.")
            .arg(title50_));
    w_._emit_signal(WorkerEvent::missed_character_post(
        title_, QStringLiteral("Manga Mode: No title match for character filter "
                               "(Title/Both scope)")));
    return rejected_;
}

// Attachments that are not a list count as none.
PostEnd PostRun::warn_about_corrupt_attachments() {
    if (!attachments_are_list_) {
        log(QStringLiteral("⚠️ Corrupt attachment data for post %1 (expected list, got %2). "
                           "Skipping attachments.")
                .arg(post_id_, json_type_name(attachments_value_)));
    }
    return std::nullopt;
}

// The base folder names: the matched filter's name, or without filters the known names in the
// title (else a name made from the title).
PostEnd PostRun::choose_base_folders() {
    if (o_.settings->extract_links_only || !o_.settings->use_subfolders) {
        return std::nullopt;
    }
    if (held(QStringLiteral("Subfolder determination for post %1").arg(post_id_))) {
        return rejected_;
    }
    std::optional<FilterEntry> chosen;
    QString reason;
    if (scope_ == CharFilterScope::Comments && file_match_entry_) {
        chosen = file_match_entry_;
        reason = QStringLiteral("Matched char filter in filename (Comments scope)");
    } else if (scope_ == CharFilterScope::Comments && comment_entry_) {
        chosen = comment_entry_;
        reason = QStringLiteral("Matched char filter in comments (Comments scope, no file match)");
    } else if ((scope_ == CharFilterScope::Title || scope_ == CharFilterScope::Both) &&
               title_entry_) {
        chosen = title_entry_;
        reason = QStringLiteral("Matched char filter in title");
    }
    if (chosen) {
        base_folder_names_ << clean_folder_name(chosen->name);
        log(QStringLiteral("   Base folder name(s) for post content (%1): %2")
                .arg(reason, base_folder_names_.join(QStringLiteral(", "))));
    } else if (!have_filters_) {
        base_folder_names_ = match_folders_from_title(title_, o_.settings->known_names,
                                                      o_.settings->unwanted_keywords);
        if (base_folder_names_.isEmpty()) {
            base_folder_names_ << extract_folder_name_from_title(title_,
                                                                 o_.settings->unwanted_keywords);
        }
        log(QStringLiteral("   Base folder name(s) for post content (Generic title parsing - no "
                           "char filters): %1")
                .arg(base_folder_names_.join(QStringLiteral(", "))));
    }
    return std::nullopt;
}

// Skip words on folder names, whatever their scope.
PostEnd PostRun::skip_by_folder_words() {
    if (o_.settings->extract_links_only || !o_.settings->use_subfolders ||
        o_.settings->skip_words_list.isEmpty()) {
        return std::nullopt;
    }
    if (held(QStringLiteral("Folder keyword skip check for post %1").arg(post_id_))) {
        return rejected_;
    }
    for (const QString& folder : base_folder_names_) {
        if (folder.isEmpty()) {
            continue;
        }
        if (const std::optional<QString> word =
                first_skip_word_in(o_.settings->skip_words_list, folder)) {
            log(QStringLiteral("   -> Skip Post (Folder Keyword): Potential folder '%1' contains "
                               "'%2'.")
                    .arg(folder, *word));
            return rejected_;
        }
    }
    return std::nullopt;
}

// Outside links of the text; in links-only mode the post ends here.
PostEnd PostRun::report_links() {
    if ((o_.settings->show_external_links || o_.settings->extract_links_only) &&
        !content_.isEmpty()) {
        if (held(QStringLiteral("External link extraction for post %1").arg(post_id_))) {
            return rejected_;
        }
        const PostProcessorWorker& worker = w_;
        scan_external_links(
            content_, title_,
            [&worker](const QString& post_title, const QString& text, const QString& url,
                      const QString& platform) {
                worker._emit_signal(WorkerEvent::external_link(post_title, text, url, platform));
            },
            w_.log_callback());
    }
    if (o_.settings->extract_links_only) {
        log(QStringLiteral("   Extract Links Only mode: Finished processing post %1 for links.")
                .arg(post_id_));
        return WorkerResult{};
    }
    return std::nullopt;
}

// The post's own files, the images only its text names, the thumbnails-only choice and the
// order of the date-based style. A post left without files ends here.
PostEnd PostRun::select_files() {
    files_ = PostFileList(main_file_, attachments_,
                          site_host_or_fallback(typed_host_, o_.settings->service));
    auto trimmed_path = [](const QString& path) {
        int start = 0;
        while (start < path.size() && path[start] == QLatin1Char('/')) {
            ++start;
        }
        return path.mid(start);
    };
    if (main_file_) {
        if (main_file_->api_name.isEmpty()) {
            log(QStringLiteral("   ⚠️ Skipping main file for post %1: Missing name (Path: %2)")
                    .arg(post_id_, trimmed_path(main_file_->path)));
        } else {
            files_.add_own(0);
        }
    }
    for (int index = 1; index <= attachment_count_; ++index) {
        const std::optional<PostFileRef> ref = files_.own_ref(index);
        if (!ref) {
            log(QStringLiteral("   ⚠️ Skipping invalid attachment %1 for post %2: %3")
                    .arg(index)
                    .arg(post_id_,
                         left_characters(compact_json_text(attachments_->at(index - 1)), 100)));
        } else if (ref->api_name.isEmpty()) {
            log(QStringLiteral(
                    "   ⚠️ Skipping attachment %1 for post %2: Missing name (Path: %3)")
                    .arg(index)
                    .arg(post_id_, trimmed_path(ref->path)));
        } else {
            files_.add_own(index);
        }
    }

    add_content_images();
    if (PostEnd end = keep_thumbnails_only()) {
        return end;
    }
    sort_for_date_numbering();

    if (files_.isEmpty()) {
        log(QStringLiteral("   No files found to download for post %1.").arg(post_id_));
        return WorkerResult{};
    }
    return std::nullopt;
}

// Images that only the text names.
void PostRun::add_content_images() {
    if (!o_.settings->scan_content_for_images || content_.isEmpty()) {
        return;
    }
    QStringList known_urls;
    for (int i = 0; i < files_.size(); ++i) {
        known_urls << files_.at(i).url;
    }
    const QList<ContentImage> images =
        scan_content_images(content_, post_id_, o_.settings->api_url_input, known_urls,
                            o_.run->cancellation_event.get(), w_.log_callback());
    for (const ContentImage& image : images) {
        FileEntry entry;
        entry.url = image.url;
        entry.name = image.file_name;
        entry._original_name_for_log = image.file_name;
        entry._is_thumbnail = false;
        entry._from_content_scan = true;
        files_.add(entry);
    }
}

// Thumbnails only: the images of the content scan when it runs, else the API's thumbnails.
PostEnd PostRun::keep_thumbnails_only() {
    if (!o_.settings->download_thumbnails) {
        return std::nullopt;
    }
    if (o_.settings->scan_content_for_images) {
        log(QStringLiteral("   Mode: 'Download Thumbnails Only' + 'Scan Content for Images' "
                           "active. Prioritizing images from content scan for post %1.")
                .arg(post_id_));
        files_.keep_if([](const FileEntry& e) { return e._from_content_scan; });
        if (files_.isEmpty()) {
            log(QStringLiteral("   -> No images found via content scan for post %1 in this "
                               "combined mode.")
                    .arg(post_id_));
            return WorkerResult{};
        }
    } else {
        log(QStringLiteral("   Mode: 'Download Thumbnails Only' active. Filtering for API "
                           "thumbnails for post %1.")
                .arg(post_id_));
        files_.keep_if([](const FileEntry& e) { return e._is_thumbnail; });
        if (files_.isEmpty()) {
            log(QStringLiteral("   -> No API image thumbnails found for post %1 in "
                               "thumbnail-only mode.")
                    .arg(post_id_));
            return WorkerResult{};
        }
    }
    return std::nullopt;
}

// The date-based style numbers files in the natural order of their names.
void PostRun::sort_for_date_numbering() {
    if (!o_.settings->manga_mode_active ||
        o_.settings->manga_filename_style != MangaFilenameStyle::DateBased) {
        return;
    }
    QStringList names;
    names.reserve(files_.size());
    for (int i = 0; i < files_.size(); ++i) {
        names << files_.at(i).api_name();
    }
    std::vector<int> order(static_cast<std::size_t>(files_.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&names](int a, int b) {
        return natural_sort_less(names.at(a), names.at(b));
    });
    files_.reorder(order);
    log(QStringLiteral("   Manga Date Mode: Sorted %1 files within post %2 by original name for "
                       "sequential numbering.")
            .arg(files_.size())
            .arg(post_id_));
}

// The same API name twice in one post is fetched once.
PostEnd PostRun::drop_repeated_names() {
    const std::vector<bool> repeated = repeated_names(files_);
    for (int i = 0; i < files_.size(); ++i) {
        if (repeated[static_cast<std::size_t>(i)]) {
            const FileEntry entry = files_.at(i);
            const QString name = entry.api_name();
            log(QStringLiteral("   -> Skip Duplicate Original Name (within post %1): '%2' already "
                               "processed/listed for this post.")
                    .arg(post_id_, name));
            ++result_.skipped;
            result_.files << skipped_file_report(post_id_, entry);
            count_live(FileOutcome::Skipped);
            continue;
        }
        unique_files_.push_back(i);
    }
    if (unique_files_.empty()) {
        log(QStringLiteral("   All files for post %1 were duplicate original names or skipped "
                           "earlier.")
                .arg(post_id_));
        return result_;
    }
    log(QStringLiteral("   Identified %1 unique original file(s) for potential download from "
                       "post %2.")
            .arg(static_cast<int>(unique_files_.size()))
            .arg(post_id_));
    return std::nullopt;
}

// The character filter of one file, by scope; `matched` is the entry that made it a candidate.
bool PostRun::file_is_candidate(const FileEntry& entry, std::optional<FilterEntry>* matched) const {
    const QString file_name = entry.api_name();
    auto match_by_name = [&](const QString& scope_label) {
        for (const FilterEntry& filter : filters_) {
            if (const std::optional<QString> term = filename_match_term(filter, file_name)) {
                *matched = filter;
                log(QStringLiteral("   File '%1' matches char filter term '%2' (from '%3'). "
                                   "Scope: %4.")
                        .arg(file_name, *term, filter.name, scope_label));
                return true;
            }
        }
        return false;
    };
    if (!have_filters_) {
        return true;
    }
    if (scope_ == CharFilterScope::Files) {
        return match_by_name(QStringLiteral("Files"));
    }
    if (scope_ == CharFilterScope::Title) {
        if (title_entry_) {
            *matched = title_entry_;
            log(QStringLiteral("   File '%1' is candidate because post title matched. Scope: "
                               "Title.")
                    .arg(file_name));
            return true;
        }
        return false;
    }
    if (scope_ == CharFilterScope::Both) {
        if (title_entry_) {
            *matched = title_entry_;
            log(QStringLiteral("   File '%1' is candidate because post title matched. Scope: Both "
                               "(Title part).")
                    .arg(file_name));
            return true;
        }
        return match_by_name(QStringLiteral("Both (File part)"));
    }
    if (scope_ == CharFilterScope::Comments) {
        if (file_match_entry_) {
            *matched = file_match_entry_;
            log(QStringLiteral("   File '%1' is candidate because a file in this post matched "
                               "char filter (Overall Scope: Comments).")
                    .arg(file_name));
            return true;
        }
        if (comment_entry_) {
            *matched = comment_entry_;
            log(QStringLiteral("   File '%1' is candidate because post comments matched char "
                               "filter (Overall Scope: Comments).")
                    .arg(file_name));
            return true;
        }
    }
    return false;
}

// The folder of one file: the custom folder of a single post, the matched filter, the title's
// match or the first base folder name; then the post's own folder when asked for.
QString PostRun::target_folder(const std::optional<FilterEntry>& matched) const {
    QString folder = o_.settings->output_dir;
    if (o_.settings->use_subfolders) {
        QString subfolder;
        if (o_.settings->target_post_id_from_initial_url && o_.settings->custom_folder_name &&
            !o_.settings->custom_folder_name->isEmpty()) {
            subfolder = *o_.settings->custom_folder_name;
        } else if (matched) {
            subfolder = clean_folder_name(matched->name);
        } else if (title_entry_) {
            subfolder = clean_folder_name(title_entry_->name);
        } else if (!base_folder_names_.isEmpty()) {
            subfolder = base_folder_names_.first();
        }
        if (!subfolder.isEmpty()) {
            folder = QDir(folder).filePath(subfolder);
        }
    }
    if (o_.settings->use_post_subfolders) {
        folder = QDir(folder).filePath(clean_folder_name(title_));
    }
    return folder;
}

// The counters of the date-based style and of the global numbering, as the manga style needs
// them (absent otherwise).
std::pair<CounterCellPtr, CounterCellPtr> PostRun::file_counters() const {
    if (o_.settings->manga_mode_active &&
        o_.settings->manga_filename_style == MangaFilenameStyle::DateBased) {
        return {o_.manga_date_file_counter_ref, nullptr};
    }
    if (o_.settings->manga_mode_active &&
        o_.settings->manga_filename_style == MangaFilenameStyle::PostTitleGlobalNumbering) {
        return {nullptr, o_.run->manga_global_file_counter_ref
                             ? o_.run->manga_global_file_counter_ref
                             : o_.manga_date_file_counter_ref};
    }
    return {nullptr, nullptr};
}

// Each file that passes its filter goes to the post's own pool; the results are gathered in
// completion order.
void PostRun::submit_files() {
    const auto [date_counter, global_counter] = file_counters();
    // Files go to the pool a few at a time: a post with a million attachments must not hold a
    // waiting task (with its copies of the entry, folder and headers) for each of them at once.
    const int n = static_cast<int>(unique_files_.size());
    const int file_threads = std::max(1, o_.settings->num_file_threads);
    const std::size_t in_flight_limit =
        static_cast<std::size_t>(FILE_TASKS_QUEUED_PER_THREAD) * file_threads;
    ThreadPool pool(file_threads, QStringLiteral("P%1File_").arg(post_id_));
    AsCompleted<FileResult> completed;
    std::vector<Future<FileResult>> in_flight;  // submitted and not yet gathered
    const QString& post_id = post_id_;

    bool gathering = true;
    for (int i = 0; i < n && gathering; ++i) {
        const FileEntry entry = files_.at(unique_files_[static_cast<std::size_t>(i)]);
        if (held(QStringLiteral("File processing loop for post %1, file %2").arg(post_id).arg(i)) ||
            cancelled()) {
            break;
        }
        std::optional<FilterEntry> matched;
        if (!file_is_candidate(entry, &matched)) {
            log(QStringLiteral("   -> Skip File (Char Filter Scope '%1'): '%2' no match.")
                    .arg(scope_.text(), entry.api_name()));
            ++result_.skipped;
            result_.files << skipped_file_report(post_id, entry);
            count_live(FileOutcome::Skipped);
            continue;
        }
        const QString folder = target_folder(matched);

        // Hand the file to the pool once there is room among the tasks in flight.
        while (gathering && completed.remaining() >= in_flight_limit) {
            gathering = gather_next(completed, in_flight);
        }
        if (!gathering) {
            break;
        }
        const PostProcessorWorker& worker = w_;
        const RequestHeaders& headers = headers_;
        const QString& title = title_;
        in_flight.push_back(pool.submit([&worker, entry, folder, headers, post_id, title, i, n,
                                         date_counter = date_counter,
                                         global_counter = global_counter]() {
            return worker._download_single_file(entry, folder, headers, post_id,
                                                worker.options().run->skip_current_file_flag, title,
                                                i, n, date_counter, std::nullopt, global_counter);
        }));
        completed.add(in_flight.back());
    }

    // The rest, in completion order.
    while (gathering && completed.remaining() > 0) {
        gathering = gather_next(completed, in_flight);
    }
    pool.shutdown(true);
    if (!gathering) {
        count_saved_after_cancel(in_flight);
    }
}

// Gathers the next finished task, in completion order. False once cancellation is seen: the
// tasks that have not started are cancelled, and nothing more is counted.
bool PostRun::gather_next(AsCompleted<FileResult>& completed,
                          std::vector<Future<FileResult>>& in_flight) {
    const std::optional<Future<FileResult>> future = completed.next();
    if (!future) {
        return true;
    }
    in_flight.erase(std::find(in_flight.begin(), in_flight.end(), *future));
    if (cancelled()) {
        for (const Future<FileResult>& pending : in_flight) {
            pending.cancel();
        }
        in_flight.push_back(*future);  // counted below with the others still under way
        return false;
    }
    if (future->cancelled()) {
        log(QStringLiteral("   File download task for post %1 was cancelled.").arg(post_id_));
        ++result_.skipped;
        FileReport report;
        report.post_id = post_id_;
        result_.files << report;
        count_live(FileOutcome::Skipped);
        return true;
    }
    try {
        count_file(future->result());
    } catch (...) {
        count_failed_task(exception_text(std::current_exception()));
    }
    return true;
}

// A file's result into the post's counts, names and retry jobs.
void PostRun::count_file(const FileResult& file) {
    result_.downloaded += file.downloaded;
    result_.skipped += file.skipped;
    result_.files << file.report;
    if (file.failed()) {
        ++result_.failed;
    }
    if (file.kept_original && file.downloaded > 0 && !file.name.isEmpty()) {
        result_.kept_original_names << file.name;
    }
    if (file.status == FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER && file.retry_job) {
        result_.retry_jobs << *file.retry_job;
    }
}

// A file task that ended with an error of its own, not a result: failed.
void PostRun::count_failed_task(const QString& error) {
    log(QStringLiteral("❌ File download task for post %1 resulted in error: %2")
            .arg(post_id_, error));
    ++result_.skipped;
    ++result_.failed;
    FileReport report;
    report.post_id = post_id_;
    report.outcome = FileOutcome::Failed;
    report.reason = QStringLiteral("unexpected error: %1").arg(error);
    report.kind = FailureKind::Unexpected;
    result_.files << report;
    count_live(FileOutcome::Failed);
}

// Files that were already under way when the download was cancelled and got saved still count:
// the summary of a cancelled download names what is on disk. (Files that only ended because of
// the cancel are not counted as skipped.)
void PostRun::count_saved_after_cancel(const std::vector<Future<FileResult>>& in_flight) {
    for (const Future<FileResult>& future : in_flight) {
        if (!future.done() || future.cancelled()) {
            continue;
        }
        try {
            const FileResult& file = future.result();
            result_.downloaded += file.downloaded;
            if (file.downloaded > 0) {
                result_.files << file.report;
            }
            if (file.kept_original && file.downloaded > 0 && !file.name.isEmpty()) {
                result_.kept_original_names << file.name;
            }
        } catch (...) {
            // Its error was its own; it saved nothing.
        }
    }
}

// Clears the file progress display and logs the post's summary line.
WorkerResult PostRun::finish() {
    w_._emit_signal(WorkerEvent::file_progress(QString(), file_progress_absent()));
    if (cancelled()) {
        log(QStringLiteral("   Post %1 processing interrupted/cancelled.").arg(post_id_));
    } else {
        log(QStringLiteral("   Post %1 Summary: Downloaded=%2, Skipped Files=%3")
                .arg(post_id_)
                .arg(result_.downloaded)
                .arg(result_.skipped));
    }
    return std::move(result_);
}

}  // namespace

WorkerResult PostProcessorWorker::process() {
    return PostRun(*this).run();
}
