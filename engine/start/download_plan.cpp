#include "engine/start/download_plan.h"

#include "engine/naming/names.h"
#include "engine/session/download_progress.h"
#include "site/addresses.h"
#include "site/cookies.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

namespace {

QString enabled_text(bool on) {
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

QString capitalised(const QString& text) {
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

QString entry_names(const FilterList& entries) {
    QStringList names;
    for (const FilterEntry& entry : entries) {
        names << entry.name;
    }
    return names.join(QStringLiteral(", "));
}

QStringList split_at_commas(const QString& text, bool lower_case) {
    QStringList out;
    for (const QString& piece : text.trimmed().split(QLatin1Char(','))) {
        const QString word = lower_case ? piece.trimmed().toLower() : piece.trimmed();
        if (!word.isEmpty()) {
            out << word;
        }
    }
    return out;
}

StartRefusal refusal(StartRefusalKind kind, std::optional<StartMessage> message,
                     const QString& log_line = QString(), bool restore_idle = false) {
    StartRefusal r;
    r.kind = kind;
    r.message = std::move(message);
    r.log_line = log_line;
    r.restore_idle = restore_idle;
    return r;
}

StartMessage box(StartMessageLevel level, const QString& title, const QString& text) {
    StartMessage m;
    m.level = level;
    m.title = title;
    m.text = text;
    return m;
}

// A whole number in a text field, trimmed; nothing when it is not one.
std::optional<long long> whole_number(const QString& text) {
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<long long>(value) : std::nullopt;
}

bool is_numbering_style(const MangaFilenameStyleChoice& style) {
    return style == MangaFilenameStyle::DateBased ||
           style == MangaFilenameStyle::PostTitleGlobalNumbering;
}

// The name the summary gives each file filter mode (the names of the window's choices).
QString file_filter_summary_name(FileFilterMode mode) {
    switch (mode) {
        case FileFilterMode::Image:
            return QStringLiteral("Images/GIFs");
        case FileFilterMode::Video:
            return QStringLiteral("Videos");
        case FileFilterMode::Archive:
            return QStringLiteral("📦 Only Archives");
        case FileFilterMode::Audio:
            return QStringLiteral("🎧 Only Audio");
        case FileFilterMode::All:
            break;
    }
    return QStringLiteral("All");
}

// Why a folder could not be made, with the path in it: the part of the path that exists but is
// a file (or something else that is no folder), else the folder and the system's reason.
QString folder_error(const QString& path, const QString& reason) {
    QString part = QDir::cleanPath(QDir(path).absolutePath());
    while (!part.isEmpty() && !QFileInfo::exists(part)) {
        const QString parent = QFileInfo(part).path();
        if (parent == part) {
            break;
        }
        part = parent;
    }
    const QFileInfo existing(part);
    if (existing.exists() && !existing.isDir()) {
        return existing.isFile() ? QStringLiteral("'%1' is a file, not a folder").arg(part)
                                 : QStringLiteral("'%1' is not a folder").arg(part);
    }
    return QStringLiteral("'%1': %2").arg(path, reason);
}

// Creates the folder with its parents; an existing folder is no error.
bool create_folder(const QString& path, QString* error) {
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), code);
    if (code) {
        *error = folder_error(path, QString::fromStdString(code.message()));
        return false;
    }
    if (!QFileInfo(path).isDir()) {
        *error = folder_error(path, QStringLiteral("not a folder"));
        return false;
    }
    return true;
}

// Why no file can be saved into the folder, or nothing when one can. A folder that does not
// exist yet is judged by the nearest existing folder above it, where it would be made. Writing is
// tried for real (a temporary file, removed at once): permission bits do not tell, for example,
// a read-only mount or an administrator's account.
std::optional<QString> folder_write_problem(const QString& path) {
    QString part = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo::exists(part)) {
        const QString parent = QFileInfo(part).path();
        if (parent == part) {
            return std::nullopt;
        }
        part = parent;
    }
    const QFileInfo existing(part);
    if (!existing.isDir()) {
        return existing.isFile() ? QStringLiteral("'%1' is a file, not a folder.").arg(part)
                                 : QStringLiteral("'%1' is not a folder.").arg(part);
    }
    QTemporaryFile probe(QDir(part).filePath(QStringLiteral(".tolvex-write-check-XXXXXX")));
    if (!probe.open()) {
        return QStringLiteral("The folder '%1' cannot be written: %2.")
            .arg(part, probe.errorString());
    }
    return std::nullopt;
}

QString cap_warning_text(long long entered) {
    return QStringLiteral(
               "You've entered a thread count (%1) exceeding the maximum of %2.\n"
               "\n"
               "Using an extremely high number of threads can lead to:\n"
               "  - Diminishing returns (no significant speed increase).\n"
               "  - Increased system instability or application crashes.\n"
               "  - Higher chance of being rate-limited or temporarily IP-banned by the server.\n"
               "\n"
               "The thread count has been automatically capped to %2 for stability.")
        .arg(entered)
        .arg(MAX_THREADS);
}

QString advisory_text(long long count) {
    return QStringLiteral(
               "You've set the thread count to %1.\n"
               "\n"
               "While this is within the allowed limit, using a high number of threads "
               "(typically above 40-50) can sometimes lead to:\n"
               "  - Increased errors or failed file downloads.\n"
               "  - Connection issues with the server.\n"
               "  - Higher system resource usage.\n"
               "\n"
               "For most users and connections, 10-30 threads provide a good balance.\n"
               "\n"
               "Do you want to proceed with %1 threads, or would you like to change the value?")
        .arg(count);
}

QString manga_page_range_text() {
    return QStringLiteral(
        "You have enabled <b>Manga/Comic Mode</b> and also specified a <b>Page Range</b>.\n"
        "\n"
        "Manga Mode processes posts from oldest to newest across all available pages by "
        "default.\n"
        "If you use a page range, you might miss parts of the manga/comic if it starts before "
        "your 'Start Page' or continues after your 'End Page'.\n"
        "\n"
        "However, if you are certain the content you want is entirely within this page range "
        "(e.g., a short series, or you know the specific pages for a volume), then proceeding "
        "is okay.\n"
        "\n"
        "Do you want to proceed with this page range in Manga Mode?");
}

QString manga_filter_text() {
    return QStringLiteral(
        "Manga Mode is enabled, but 'Filter by Character(s)' is empty.\n"
        "\n"
        "For best results (correct file naming and folder organization if subfolders are on), "
        "please enter the Manga/Series title into the filter field.\n"
        "\n"
        "Proceed without a filter (names might be generic, folder might be less specific)?");
}

// One page field: absent when empty, else a positive whole number or a reason.
struct PageField {
    std::optional<long long> value;
    QString not_a_number_reason;
};

PageField read_page_field(const QString& text, const QString& which) {
    PageField field;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return field;
    }
    field.value = whole_number(trimmed);
    if (!field.value) {
        field.not_a_number_reason = QStringLiteral("%1 page must be a whole number.").arg(which);
    }
    return field;
}

}  // namespace

QString log_separator_line() {
    return QString(40, QLatin1Char('='));
}

QStringList parse_skip_words(const QString& text) {
    return split_at_commas(text, /*lower_case=*/true);
}

QStringList parse_words_to_remove(const QString& text) {
    return split_at_commas(text, /*lower_case=*/false);
}

QStringList finish_summary_lines(int downloaded, int skipped, bool cancelled) {
    return {log_separator_line(),
            QStringLiteral("🏁 Download %1!")
                .arg(cancelled ? QStringLiteral("Cancelled by user") : QStringLiteral("Finished")),
            QStringLiteral("   Summary: Downloaded Files=%1, Skipped Files=%2")
                .arg(downloaded)
                .arg(skipped),
            log_separator_line()};
}

DownloadLaunchMessages download_launch_messages(const DownloadPlan& plan) {
    DownloadLaunchMessages messages;
    messages.before_start << plan.counter_lines << plan.network_lines << plan.summary_lines
                          << plan.launch_line;
    if (!plan.uses_post_pool()) {
        messages.after_start = QStringLiteral("✅ Single download thread (for posts) started.");
    }
    return messages;
}

QStringList download_end_messages(int downloaded, int skipped, bool cancelled,
                                  int pending_retry_files) {
    QStringList messages;
    if (cancelled && pending_retry_files > 0) {
        messages << QStringLiteral(
                        "   Download cancelled, discarding %1 file(s) that were pending retry.")
                        .arg(pending_retry_files);
    }
    messages << finish_summary_lines(downloaded, skipped, cancelled).join(QLatin1Char('\n'));
    return messages;
}

DownloadSessionRequest session_request_for(const DownloadPlan& plan) {
    DownloadSessionRequest request;
    request.shape = plan.shape;
    request.post_workers = plan.post_workers;
    request.options = plan.options;
    return request;
}

bool filter_entry_is_known(const FilterEntry& entry, const FilterList& known,
                           bool validation_needed) {
    for (const KnownNameEntry& k : known) {
        if (k.name.compare(entry.name, Qt::CaseInsensitive) == 0) {
            return true;
        }
        if (!entry.is_group || !validation_needed) {
            continue;
        }
        for (const QString& alias : entry.aliases) {
            if (alias.compare(k.name, Qt::CaseInsensitive) == 0 ||
                k.aliases.contains(alias, Qt::CaseInsensitive)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// One start, step by step. The checks and questions run in the order of `kChecks`; each either
// lets the start go on (nothing) or refuses it. Each check reads what the checks before it
// settled (the address, whether it is a single post, the filters) from the members below, so a
// check can move in the list as long as what it reads is settled before it. Once every check has
// passed, the plan is built from the settled values; building asks nothing and refuses nothing.
class StartPlanner {
  public:
    StartPlanner(const DownloadStartInputs& in, DownloadStartQuestions& questions)
        : in_(in), questions_(questions) {}

    DownloadStartResult run();

  private:
    using Check = std::optional<StartRefusal> (StartPlanner::*)();
    static const Check kChecks[];

    // ---- The checks and questions ----
    std::optional<StartRefusal> check_not_busy();
    std::optional<StartRefusal> check_thread_count();
    std::optional<StartRefusal> apply_thread_limits();
    std::optional<StartRefusal> check_address_and_folder_fields();
    std::optional<StartRefusal> check_folder_usable();
    std::optional<StartRefusal> offer_to_create_folder();
    std::optional<StartRefusal> note_start_time();
    std::optional<StartRefusal> check_page_range();
    std::optional<StartRefusal> confirm_manga_page_range();
    std::optional<StartRefusal> read_filters_and_offer_new_names();
    std::optional<StartRefusal> check_manga_without_filter();
    std::optional<StartRefusal> check_cookie_source();
    std::optional<StartRefusal> create_agreed_folder();

    // ---- Building the plan ----
    void read_custom_folder();
    void read_word_lists_and_cookies();
    void choose_threads(DownloadPlan& plan) const;
    void set_views_and_counters(DownloadPlan& plan) const;
    QStringList summary_lines(const DownloadPlan& plan) const;
    QString launch_line(const DownloadPlan& plan) const;
    DownloadThreadOptions thread_options(const DownloadPlan& plan) const;

    void add_known_names(const FilterList& chosen);

    bool archive_mode() const {
        return !in_.links_only && in_.filter_mode == FileFilterMode::Archive;
    }
    bool audio_mode() const { return !in_.links_only && in_.filter_mode == FileFilterMode::Audio; }
    bool show_links() const {
        return in_.show_external_links && !in_.links_only && !archive_mode();
    }
    QString manga_date_prefix() const;

    const DownloadStartInputs& in_;
    DownloadStartQuestions& questions_;
    DownloadStartResult result_;

    // Settled by the checks.
    long long thread_count_ = 1;
    QString address_;
    QString output_dir_;
    PostInfo info_;
    bool single_post_ = false;
    bool manga_ = false;  // the manga tick, for a creator only
    QDateTime started_at_;
    std::optional<int> start_page_;
    std::optional<int> end_page_;
    FilterList known_;
    FilterList filters_;
    // The user agreed to a new download folder: it is made once every other check has passed,
    // so that a start refused later leaves nothing behind.
    bool folder_to_create_ = false;
    // Lines that say the download goes ahead despite a warning: logged once nothing can refuse
    // the start any more.
    QStringList proceeding_lines_;

    // Settled while the plan is built.
    std::optional<QString> custom_folder_;
    QStringList skip_words_;
    QStringList remove_words_;
    QString cookie_text_;
    std::optional<QString> cookie_file_;
};

// Every check that can refuse on what was entered runs before the first question, so a start
// that cannot go ahead never asks anything first.
const StartPlanner::Check StartPlanner::kChecks[] = {
    &StartPlanner::check_not_busy,
    &StartPlanner::check_thread_count,
    &StartPlanner::check_address_and_folder_fields,
    &StartPlanner::check_folder_usable,
    &StartPlanner::check_page_range,
    &StartPlanner::check_cookie_source,
    // The questions and notices.
    &StartPlanner::apply_thread_limits,
    &StartPlanner::offer_to_create_folder,
    &StartPlanner::note_start_time,
    &StartPlanner::confirm_manga_page_range,
    &StartPlanner::read_filters_and_offer_new_names,
    &StartPlanner::check_manga_without_filter,
    // Last: nothing is created before every check and question has passed.
    &StartPlanner::create_agreed_folder,
};

DownloadStartResult StartPlanner::run() {
    known_ = in_.known_names;
    for (const Check check : kChecks) {
        if (std::optional<StartRefusal> refused = (this->*check)()) {
            result_.plan.reset();
            result_.refusal = std::move(refused);
            return result_;
        }
    }
    for (const QString& line : proceeding_lines_) {
        questions_.log(line);
    }

    read_custom_folder();
    read_word_lists_and_cookies();

    DownloadPlan plan;
    plan.single_post = single_post_;
    plan.links_only = in_.links_only;
    plan.archive_mode = archive_mode();
    plan.manga_mode = manga_;
    plan.filters = filters_;
    set_views_and_counters(plan);
    choose_threads(plan);
    plan.summary_lines = summary_lines(plan);
    plan.launch_line = launch_line(plan);
    plan.options = thread_options(plan);
    // The download's network: its proxies and speed limit, said before the summary.
    net::DownloadNetwork::Options network;
    network.proxy = in_.proxy;
    network.limit_rate = in_.limit_rate;
    plan.options.run.network = std::make_shared<net::DownloadNetwork>(network);
    if (!in_.proxy.uses_environment_only()) {
        plan.network_lines << QStringLiteral("🌐 %1").arg(in_.proxy.describe());
    }
    if (in_.limit_rate > 0) {
        plan.network_lines << QStringLiteral("🌐 Speed limit: %1/s for the whole download.")
                                  .arg(format_byte_count(in_.limit_rate));
    }

    result_.plan = std::move(plan);
    return result_;
}

// A download is running already.
std::optional<StartRefusal> StartPlanner::check_not_busy() {
    if (!in_.download_active) {
        return std::nullopt;
    }
    return refusal(StartRefusalKind::Busy, box(StartMessageLevel::Warning, QStringLiteral("Busy"),
                                               QStringLiteral("A download is already running.")));
}

// The thread count: a whole number, at least 1; checked even when multithreading is off.
std::optional<StartRefusal> StartPlanner::check_thread_count() {
    const std::optional<long long> entered = in_.thread_count
                                                 ? std::optional<long long>(*in_.thread_count)
                                                 : whole_number(in_.thread_count_text);
    if (!entered) {
        return refusal(StartRefusalKind::InvalidThreadCount,
                       box(StartMessageLevel::Critical, QStringLiteral("Thread Count Error"),
                           QStringLiteral("Invalid number of threads. Please enter a positive "
                                          "number.")),
                       QString(), /*restore_idle=*/true);
    }
    thread_count_ = std::max(1LL, *entered);
    return std::nullopt;
}

// The limits, only when several threads are asked for: above the maximum the count is capped
// (with a notice), above the soft threshold the user may go back and change it.
std::optional<StartRefusal> StartPlanner::apply_thread_limits() {
    if (!in_.use_multithreading) {
        return std::nullopt;
    }
    if (thread_count_ > MAX_THREADS) {
        questions_.notify(box(StartMessageLevel::Warning,
                              QStringLiteral("High Thread Count Warning"),
                              cap_warning_text(thread_count_)));
        questions_.log(QStringLiteral("⚠️ User attempted %1 threads, capped to %2.")
                           .arg(thread_count_)
                           .arg(MAX_THREADS));
        thread_count_ = MAX_THREADS;
        result_.capped_thread_count = MAX_THREADS;
    }
    if (thread_count_ <= SOFT_WARNING_THREAD_THRESHOLD) {
        return std::nullopt;
    }
    StartQuestion q;
    q.kind = StartQuestionKind::ThreadCountAdvisory;
    q.message = box(StartMessageLevel::Question, QStringLiteral("Thread Count Advisory"),
                    advisory_text(thread_count_));
    q.accept_text = QStringLiteral("Proceed Anyway");
    q.reject_text = QStringLiteral("Change Thread Value");
    if (questions_.confirm(q)) {
        return std::nullopt;
    }
    StartRefusal r =
        refusal(StartRefusalKind::ThreadCountToChange, std::nullopt,
                QStringLiteral("ℹ️ User opted to change thread count from %1 after advisory.")
                    .arg(thread_count_));
    r.focus_thread_count = true;
    return r;
}

// The address (required, a creator or post of a site) and the folder (required unless only
// links are wanted). Settles the address, the folder, the post and whether manga mode holds.
std::optional<StartRefusal> StartPlanner::check_address_and_folder_fields() {
    address_ = in_.address.trimmed();
    output_dir_ = in_.output_dir.trimmed();
    if (address_.isEmpty()) {
        return refusal(StartRefusalKind::MissingAddress,
                       box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                           QStringLiteral("URL is required.")));
    }
    if (!in_.links_only && output_dir_.isEmpty()) {
        return refusal(
            StartRefusalKind::MissingFolder,
            box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                QStringLiteral("Download Directory is required when not in 'Only Links' mode.")));
    }
    // A post address cut before its post id would otherwise run as the creator's whole feed.
    if (is_post_address_without_id(address_)) {
        return refusal(StartRefusalKind::InvalidAddress,
                       box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                           QStringLiteral("This post address has no post id: %1\n\n%2")
                               .arg(address_, accepted_address_forms())));
    }
    info_ = extract_post_info(address_);
    if (!info_.service || !info_.user_id) {
        return refusal(StartRefusalKind::InvalidAddress,
                       box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                           QStringLiteral("Invalid or unsupported URL format.\n\n%1")
                               .arg(accepted_address_forms())));
    }
    single_post_ = info_.post_id.has_value();
    manga_ = in_.manga_mode && !single_post_;
    return std::nullopt;
}

// The download folder can take files: a path that is (or runs through) a file is no folder, and
// an existing folder, or the nearest existing one above a folder still to be made, must let a
// file be written in it. Refused before any question, naming the path checked.
std::optional<StartRefusal> StartPlanner::check_folder_usable() {
    if (in_.links_only) {
        return std::nullopt;
    }
    if (const std::optional<QString> problem = folder_write_problem(output_dir_)) {
        return refusal(
            StartRefusalKind::FolderUnusable,
            box(StartMessageLevel::Critical, QStringLiteral("Directory Error"), *problem),
            QStringLiteral("❌ Download not started: %1").arg(*problem));
    }
    return std::nullopt;
}

// A download folder that does not exist yet: created when the user agrees.
std::optional<StartRefusal> StartPlanner::offer_to_create_folder() {
    if (in_.links_only || QFileInfo(output_dir_).isDir()) {
        return std::nullopt;
    }
    StartQuestion q;
    q.kind = StartQuestionKind::CreateFolder;
    q.message =
        box(StartMessageLevel::Question, QStringLiteral("Create Directory?"),
            QStringLiteral("The directory '%1' does not exist.\nCreate it now?").arg(output_dir_));
    if (!questions_.confirm(q)) {
        return refusal(StartRefusalKind::FolderDeclined, std::nullopt,
                       QStringLiteral("❌ Download cancelled: Output directory does not exist "
                                      "and was not created."));
    }
    folder_to_create_ = true;
    return std::nullopt;
}

// The folder the user agreed to, made now that nothing can refuse the start any more.
std::optional<StartRefusal> StartPlanner::create_agreed_folder() {
    if (!folder_to_create_) {
        return std::nullopt;
    }
    QString error;
    if (!create_folder(output_dir_, &error)) {
        return refusal(StartRefusalKind::FolderNotCreated,
                       box(StartMessageLevel::Critical, QStringLiteral("Directory Error"),
                           QStringLiteral("Could not create directory: %1").arg(error)));
    }
    questions_.log(QStringLiteral("ℹ️ Created directory: %1").arg(output_dir_));
    return std::nullopt;
}

// A cookie source the user chose must give cookies: a missing or unreadable file, or one (or a
// text) with no usable cookie, stops the start with one message instead of an error line on
// every request.
std::optional<StartRefusal> StartPlanner::check_cookie_source() {
    if (!in_.use_cookie) {
        return std::nullopt;
    }
    QStringList lines;
    const std::optional<QString> file = in_.cookie_file;
    const QString text = file ? QString() : in_.cookie_text.trimmed();
    const std::optional<net::CookieMap> cookies = prepare_cookies_for_request(
        true, text, file,
        in_.app_base_dir.isEmpty() ? std::nullopt : std::optional(in_.app_base_dir),
        [&lines](const QString& line) { lines << line.trimmed(); });
    if (cookies && !cookies->isEmpty()) {
        return std::nullopt;
    }
    QString source;
    if (!text.isEmpty()) {
        source = QStringLiteral("the cookie text");
    } else if (file && !file->isEmpty()) {
        source = QStringLiteral("the cookie file '%1'").arg(*file);
    } else {
        source = QStringLiteral("'%1' in the application folder").arg(DEFAULT_COOKIE_FILE_NAME);
        if (!in_.app_base_dir.isEmpty()) {
            source += QStringLiteral(" (%1)").arg(QDir::toNativeSeparators(in_.app_base_dir));
        }
    }
    // Why: the loader's last line (the file not found, not readable, not text), or that it held
    // no cookie.
    QString why = lines.isEmpty() ? QString() : lines.last();
    why.remove(QRegularExpression(QStringLiteral("^[^A-Za-z']+")));
    if (!text.isEmpty()) {
        why = QStringLiteral("no name=value pair in it");
    } else if (why.isEmpty() || why.startsWith(QLatin1String("Loaded "))) {
        why = QStringLiteral("no cookie line in the Netscape format in it");
    }
    return refusal(
        StartRefusalKind::CookiesUnusable,
        box(StartMessageLevel::Critical, QStringLiteral("Cookie Error"),
            QStringLiteral("'Use Cookie' is ticked, but %1 gives no cookies:\n%2\n\nChoose a "
                           "cookie file in the Netscape format, type the cookies, or untick "
                           "'Use Cookie'.")
                .arg(source, why)),
        QStringLiteral("❌ Download not started: %1 gives no cookies (%2).").arg(source, why));
}

// The time the summary names.
std::optional<StartRefusal> StartPlanner::note_start_time() {
    started_at_ = in_.now.value_or(QDateTime::currentDateTime());
    return std::nullopt;
}

// The page range, for a creator only: positive whole numbers, start not after end.
std::optional<StartRefusal> StartPlanner::check_page_range() {
    if (single_post_) {
        return std::nullopt;
    }
    PageField start;
    PageField end;
    if (in_.pages) {
        start.value = in_.pages->start;
        end.value = in_.pages->end;
    } else {
        start = read_page_field(in_.start_page_text, QStringLiteral("Start"));
        end = read_page_field(in_.end_page_text, QStringLiteral("End"));
    }
    QString reason;
    if (!start.not_a_number_reason.isEmpty()) {
        reason = start.not_a_number_reason;
    } else if (!end.not_a_number_reason.isEmpty()) {
        reason = end.not_a_number_reason;
    } else if (start.value && *start.value <= 0) {
        reason = QStringLiteral("Start page must be positive.");
    } else if (end.value && *end.value <= 0) {
        reason = QStringLiteral("End page must be positive.");
    } else if (start.value && end.value && *start.value > *end.value) {
        reason = QStringLiteral("Start page cannot be greater than end page.");
    } else if ((start.value && *start.value > INT_MAX) || (end.value && *end.value > INT_MAX)) {
        reason = QStringLiteral("Page number is too large.");
    }
    if (!reason.isEmpty()) {
        return refusal(StartRefusalKind::InvalidPageRange,
                       box(StartMessageLevel::Critical, QStringLiteral("Page Range Error"),
                           QStringLiteral("Invalid page range: %1").arg(reason)),
                       QString(), /*restore_idle=*/true);
    }
    if (start.value) {
        start_page_ = static_cast<int>(*start.value);
    }
    if (end.value) {
        end_page_ = static_cast<int>(*end.value);
    }
    return std::nullopt;
}

// In manga mode a range of both pages is confirmed: the numbering then starts in the middle.
std::optional<StartRefusal> StartPlanner::confirm_manga_page_range() {
    if (single_post_ || !manga_ || !start_page_ || !end_page_) {
        return std::nullopt;
    }
    StartQuestion q;
    q.kind = StartQuestionKind::MangaPageRange;
    q.message = box(StartMessageLevel::Warning, QStringLiteral("Manga Mode & Page Range Warning"),
                    manga_page_range_text());
    q.message.rich_text = true;
    q.accept_text = QStringLiteral("Proceed Anyway");
    q.reject_text = QStringLiteral("Cancel Download");
    if (questions_.confirm(q)) {
        return std::nullopt;
    }
    return refusal(StartRefusalKind::MangaPageRangeDeclined, std::nullopt,
                   QStringLiteral("❌ Download cancelled by user due to Manga Mode & Page Range "
                                  "warning."),
                   /*restore_idle=*/true);
}

// The character filters, and the offer to add the names that are not known yet to the known
// list (not in manga mode, and only when folder names are validated).
std::optional<StartRefusal> StartPlanner::read_filters_and_offer_new_names() {
    filters_ = _parse_character_filters(in_.character_filter_text.trimmed());
    if (filters_.isEmpty()) {
        return std::nullopt;
    }
    if (in_.links_only) {
        questions_.log(QStringLiteral("ℹ️ Using character filters for link extraction: %1")
                           .arg(entry_names(filters_)));
        return std::nullopt;
    }
    questions_.log(QStringLiteral("ℹ️ Using character filters for matching: %1")
                       .arg(entry_names(filters_)));
    const bool validation_needed = in_.use_subfolders || manga_;
    FilterList candidates;
    for (const FilterEntry& entry : filters_) {
        const bool entry_known = filter_entry_is_known(entry, known_, validation_needed);
        if (entry_known && entry.is_group) {
            questions_.log(QStringLiteral("ℹ️ An alias from group '%1' is already known. "
                                          "Group will not be prompted for Known.txt addition.")
                               .arg(entry.name));
        }
        if (validation_needed && !manga_ && !entry_known) {
            const bool collected =
                std::any_of(candidates.cbegin(), candidates.cend(), [&](const FilterEntry& c) {
                    return c.name.compare(entry.name, Qt::CaseInsensitive) == 0;
                });
            if (!collected) {
                candidates << entry;
            }
        } else if (manga_ && validation_needed && !entry_known) {
            questions_.log(QStringLiteral("ℹ️ Manga Mode: Using filter '%1' for this session "
                                          "without adding to Known Names.")
                               .arg(entry.name));
        }
    }
    if (candidates.isEmpty()) {
        return std::nullopt;
    }
    const NewNamesChoice choice = questions_.offer_new_names(candidates);
    if (choice.outcome == NewNamesChoice::Outcome::CancelStart) {
        return refusal(StartRefusalKind::NewNamesCancelled, std::nullopt,
                       QStringLiteral("❌ Download cancelled by user at new name confirmation "
                                      "stage."),
                       /*restore_idle=*/true);
    }
    if (choice.outcome == NewNamesChoice::Outcome::Add && !choice.chosen.isEmpty()) {
        add_known_names(choice.chosen);
    } else {
        questions_.log(QStringLiteral(
            "ℹ️ User chose not to add new names to Known.txt for this session."));
    }
    return std::nullopt;
}

// A plain group joins the known names as its members, any other entry as itself.
void StartPlanner::add_known_names(const FilterList& chosen) {
    questions_.log(QStringLiteral("ℹ️ User chose to add %1 new entry/entries to Known.txt.")
                       .arg(chosen.size()));
    int added = 0;
    auto add = [&](const QString& name, bool is_group, const QStringList& aliases) {
        if (std::optional<KnownNameEntry> stored =
                questions_.add_known_name(name, is_group, aliases)) {
            known_ << *stored;
            ++added;
        }
    };
    for (const FilterEntry& entry : chosen) {
        if (entry.components_are_distinct_for_known_txt.value_or(false)) {
            questions_.log(QStringLiteral("   Processing group '%1' to add its components "
                                          "individually to Known.txt.")
                               .arg(entry.name));
            for (const QString& alias : entry.aliases) {
                add(alias, false, {alias});
            }
        } else {
            add(entry.name, entry.is_group, entry.aliases);
        }
    }
    if (added > 0) {
        sort_known_names(known_);
        questions_.known_names_added();
    }
}

// Manga mode without a character filter names files and folders generically: confirmed.
std::optional<StartRefusal> StartPlanner::check_manga_without_filter() {
    if (!manga_ || !filters_.isEmpty() || in_.links_only) {
        return std::nullopt;
    }
    StartQuestion q;
    q.kind = StartQuestionKind::MangaWithoutFilter;
    q.message = box(StartMessageLevel::Warning, QStringLiteral("Manga Mode Filter Warning"),
                    manga_filter_text());
    q.accept_text = QStringLiteral("Proceed Anyway");
    q.reject_text = QStringLiteral("Cancel Download");
    if (!questions_.confirm(q)) {
        return refusal(StartRefusalKind::MangaFilterDeclined, std::nullopt,
                       QStringLiteral("❌ Download cancelled due to Manga Mode filter warning."));
    }
    proceeding_lines_ << QStringLiteral(
        "⚠️ Proceeding with Manga Mode without a specific title filter.");
    return std::nullopt;
}

// The custom folder of a single post, cleaned; only while its field is shown.
void StartPlanner::read_custom_folder() {
    if (in_.use_subfolders && single_post_ && in_.custom_folder_shown && !in_.links_only) {
        const QString typed = in_.custom_folder_text.trimmed();
        if (!typed.isEmpty()) {
            custom_folder_ = clean_folder_name(typed);
        }
    }
}

// Skip words, words to remove and the cookies (a chosen file wins over typed text).
void StartPlanner::read_word_lists_and_cookies() {
    skip_words_ = in_.skip_words ? *in_.skip_words : parse_skip_words(in_.skip_words_text);
    remove_words_ = in_.words_to_remove ? *in_.words_to_remove
                                        : parse_words_to_remove(in_.remove_from_filename_text);
    cookie_text_ = in_.use_cookie ? in_.cookie_text.trimmed() : QString();
    cookie_file_ = in_.use_cookie ? in_.cookie_file : std::nullopt;
    if (cookie_file_) {
        // The file wins; its path is never taken for cookie text.
        cookie_text_.clear();
    }
}

// The date prefix counts in the manga styles that put a date or the original name first.
QString StartPlanner::manga_date_prefix() const {
    return manga_ && (in_.manga_filename_style == MangaFilenameStyle::DateBased ||
                      in_.manga_filename_style == MangaFilenameStyle::OriginalName)
               ? in_.manga_date_prefix.trimmed()
               : QString();
}

// What the emptied views start with, and the lines about the manga counters, which the
// download makes itself.
void StartPlanner::set_views_and_counters(DownloadPlan& plan) const {
    if (in_.links_only) {
        plan.view_banner = QStringLiteral("🔗 Extracting Links...");
    } else if (archive_mode()) {
        plan.view_banner = QStringLiteral("📦 Downloading Archives Only...");
    }
    plan.external_links_header = show_links();
    if (manga_ && !in_.links_only) {
        if (in_.manga_filename_style == MangaFilenameStyle::DateBased) {
            plan.counter_lines << QStringLiteral(
                "ℹ️ Manga Date Mode: File counter will be initialized by the download thread.");
        } else if (in_.manga_filename_style == MangaFilenameStyle::PostTitleGlobalNumbering) {
            plan.counter_lines << QStringLiteral(
                "ℹ️ Manga Title+GlobalNum Mode: File counter will be initialized by the "
                "download thread (starts at 1).");
        }
    }
}

// Threads: posts on a pool, or files of one post in parallel. The numbering styles count files
// across posts in order, which only one thread can do.
void StartPlanner::choose_threads(DownloadPlan& plan) const {
    const int count = static_cast<int>(thread_count_);
    plan.numbering_style_enforced =
        !single_post_ && manga_ && is_numbering_style(in_.manga_filename_style);
    if (single_post_) {
        plan.shape = DownloadRunShape::SinglePost;
        if (in_.use_multithreading) {
            plan.file_threads = std::clamp(count, 1, MAX_FILE_THREADS_PER_POST_OR_WORKER);
        }
    } else if (plan.numbering_style_enforced || !in_.use_multithreading) {
        plan.shape = DownloadRunShape::BackendThread;
    } else {
        plan.shape = DownloadRunShape::PostPool;
        plan.post_workers = std::clamp(count, 1, MAX_THREADS);
    }
}

// The summary block, separators included.
QStringList StartPlanner::summary_lines(const DownloadPlan& plan) const {
    const bool archives_only = archive_mode();
    const QString mode_name = in_.links_only  ? QStringLiteral("Link Extraction")
                              : archives_only ? QStringLiteral("Archive Download")
                                              : QStringLiteral("Download");
    QStringList summary;
    summary << log_separator_line()
            << QStringLiteral("🚀 Starting %1 @ %2")
                   .arg(mode_name, started_at_.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
            << QStringLiteral("   URL: %1").arg(address_);
    const QString date_prefix = manga_date_prefix();
    if (!date_prefix.isEmpty()) {
        summary << QStringLiteral("     ↳ Manga Date Prefix: '%1'").arg(date_prefix);
    }

    if (!in_.links_only) {
        summary << QStringLiteral("   Save Location: %1").arg(output_dir_);
    }
    if (single_post_) {
        summary << QStringLiteral("   Mode: Single Post")
                << QStringLiteral("     ↳ File Downloads: Up to %1 concurrent file(s)")
                       .arg(plan.file_threads);
    } else {
        summary
            << QStringLiteral("   Mode: Creator Feed")
            << QStringLiteral("   Post Processing: %1")
                   .arg(plan.post_workers > 1
                            ? QStringLiteral("Multi-threaded (%1 workers)").arg(plan.post_workers)
                            : QStringLiteral("Single-threaded (1 worker)"))
            << QStringLiteral("     ↳ File Downloads per Worker: Up to %1 concurrent file(s)")
                   .arg(plan.file_threads);
        QString range = QStringLiteral("All");
        if (start_page_ && end_page_) {
            range = QStringLiteral("From %1 to %2").arg(*start_page_).arg(*end_page_);
        } else if (start_page_) {
            range = QStringLiteral("From %1").arg(*start_page_);
        } else if (end_page_) {
            range = QStringLiteral("Up to %1").arg(*end_page_);
        }
        summary << (manga_ ? QStringLiteral("   Page Range: %1 (Manga Mode - Oldest Posts "
                                            "Processed First within range)")
                                 .arg(range)
                           : QStringLiteral("   Page Range: %1").arg(range));
    }

    if (!in_.links_only) {
        summary << QStringLiteral("   Subfolders: %1").arg(enabled_text(in_.use_subfolders));
        if (in_.use_subfolders && custom_folder_) {
            summary << QStringLiteral("   Custom Folder (Post): '%1'").arg(*custom_folder_);
        }
        if (!filters_.isEmpty()) {
            summary << QStringLiteral("   Character Filters: %1").arg(entry_names(filters_))
                    << QStringLiteral("     ↳ Char Filter Scope: %1")
                           .arg(capitalised(in_.char_filter_scope.text()));
        } else if (in_.use_subfolders) {
            summary << QStringLiteral("   Folder Naming: Automatic (based on title/known names)");
        }
        summary << QStringLiteral("   File Type Filter: %1 (Backend processing as: %2)")
                       .arg(file_filter_summary_name(in_.filter_mode),
                            option_text(in_.filter_mode));
        QStringList archives;
        if (!archives_only && in_.skip_zip) {
            archives << QStringLiteral(".zip");
        }
        if (!archives_only && in_.skip_rar) {
            archives << QStringLiteral(".rar");
        }
        summary << QStringLiteral("   Skip Archives: %1")
                       .arg(archives_only        ? QStringLiteral("None (Archive Mode)")
                            : archives.isEmpty() ? QStringLiteral("None")
                                                 : archives.join(QStringLiteral(", ")));
        summary
            << QStringLiteral("   Skip Words (posts/files): %1")
                   .arg(skip_words_.isEmpty() ? QStringLiteral("None")
                                              : skip_words_.join(QStringLiteral(", ")))
            << QStringLiteral("   Skip Words Scope: %1")
                   .arg(capitalised(in_.skip_words_scope.text()))
            << QStringLiteral("   Remove Words from Filename: %1")
                   .arg(remove_words_.isEmpty() ? QStringLiteral("None")
                                                : remove_words_.join(QStringLiteral(", ")))
            << QStringLiteral("   Compress Images: %1").arg(enabled_text(in_.compress_images))
            << QStringLiteral("   Thumbnails Only: %1").arg(enabled_text(in_.download_thumbnails))
            << QStringLiteral("   Scan Post Content for Images: %1")
                   .arg(enabled_text(in_.scan_content_for_images));
    } else {
        summary << QStringLiteral("   Mode: Extracting Links Only");
    }
    summary << QStringLiteral("   Show External Links: %1").arg(enabled_text(show_links()));

    if (manga_) {
        summary << QStringLiteral("   Manga Mode (File Renaming by Post Title): Enabled")
                << QStringLiteral("     ↳ Manga Filename Style: %1")
                       .arg(in_.manga_filename_style == MangaFilenameStyle::PostTitle
                                ? QStringLiteral("Post Title Based")
                                : QStringLiteral("Original File Name"));
        if (!filters_.isEmpty()) {
            summary << QStringLiteral("     ↳ Manga Character Filter (for naming/folder): %1")
                           .arg(entry_names(filters_));
        }
        summary << QStringLiteral(
            "     ↳ Manga Duplicates: Will be renamed with numeric suffix if names clash (e.g., "
            "_1, _2).");
    }

    summary
        << QStringLiteral("   Use Cookie ('cookies.txt'): %1").arg(enabled_text(in_.use_cookie));
    if (in_.use_cookie && !cookie_text_.isEmpty()) {
        summary << QStringLiteral("     ↳ Cookie Text Provided: Yes (length: %1)")
                       .arg(character_count(cookie_text_));
    } else if (in_.use_cookie && cookie_file_) {
        summary << QStringLiteral("     ↳ Cookie File Selected: %1")
                       .arg(QFileInfo(*cookie_file_).fileName());
    }

    if (plan.numbering_style_enforced) {
        summary << QStringLiteral("   Threading: Single-threaded (posts) - Enforced by Manga %1")
                       .arg(in_.manga_filename_style == MangaFilenameStyle::DateBased
                                ? QStringLiteral("Date Mode")
                                : QStringLiteral("Title+GlobalNum Mode"));
    } else {
        summary << QStringLiteral("   Threading: %1")
                       .arg(plan.uses_post_pool() ? QStringLiteral("Multi-threaded (posts)")
                                                  : QStringLiteral("Single-threaded (posts)"));
    }
    if (plan.uses_post_pool()) {
        summary << QStringLiteral("   Number of Post Worker Threads: %1").arg(plan.post_workers);
    }
    summary << log_separator_line();
    return summary;
}

// "   Initializing ..." logged right before the download is launched.
QString StartPlanner::launch_line(const DownloadPlan& plan) const {
    if (plan.uses_post_pool()) {
        const QString mode_word = in_.links_only   ? QStringLiteral("link extraction")
                                  : archive_mode() ? QStringLiteral("archive download")
                                  : audio_mode()   ? QStringLiteral("audio download")
                                                   : QStringLiteral("download");
        return QStringLiteral("   Initializing multi-threaded %1 with %2 post workers...")
            .arg(mode_word)
            .arg(plan.post_workers);
    }
    return QStringLiteral("   Initializing single-threaded %1...")
        .arg(in_.links_only ? QStringLiteral("link extraction") : QStringLiteral("download"));
}

// The option set of the download: its settings, built here once, and the objects it shares
// with earlier downloads into the same folder.
DownloadThreadOptions StartPlanner::thread_options(const DownloadPlan& plan) const {
    DownloadSettings t;
    t.api_url_input = address_;
    t.output_dir = output_dir_;
    t.known_names = known_;
    t.filter_character_list = filters_;
    t.filter_mode = in_.filter_mode;
    // Archive mode fetches archives, so none is skipped.
    t.skip_zip = archive_mode() ? false : in_.skip_zip;
    t.skip_rar = archive_mode() ? false : in_.skip_rar;
    t.use_subfolders = in_.use_subfolders;
    t.use_post_subfolders = in_.use_post_subfolders;
    t.custom_folder_name = custom_folder_;
    t.compress_images = in_.compress_images;
    t.download_thumbnails = in_.download_thumbnails;
    t.service = *info_.service;
    t.user_id = *info_.user_id;
    t.skip_words_list = skip_words_;
    t.skip_words_scope = in_.skip_words_scope;
    t.show_external_links = in_.show_external_links;
    t.extract_links_only = in_.links_only;
    t.num_file_threads = plan.file_threads;
    t.start_page = start_page_;
    t.end_page = end_page_;
    t.target_post_id_from_initial_url = info_.post_id;
    t.manga_mode_active = manga_;
    t.unwanted_keywords = default_unwanted_keywords();
    t.manga_filename_style = in_.manga_filename_style;
    t.char_filter_scope = in_.char_filter_scope;
    t.remove_from_filename_words_list = remove_words_;
    t.manga_date_prefix = manga_date_prefix();
    t.allow_multipart_download = in_.allow_multipart_download;
    t.selected_cookie_file = cookie_file_;
    t.app_base_dir =
        in_.app_base_dir.isEmpty() ? std::nullopt : std::optional<QString>(in_.app_base_dir);
    t.use_cookie = in_.use_cookie;
    t.scan_content_for_images = in_.scan_content_for_images;
    t.cookie_text = cookie_text_;
    t.use_archive = in_.use_archive && !in_.links_only;
    t.only_new_posts = in_.only_new_posts;
    t.keep_file_reports = in_.keep_file_reports;

    DownloadThreadOptions options;
    options.settings = share_settings(std::move(t));
    options.run.saved_files = in_.saved_files;
    options.run.dynamic_character_filter_holder = std::make_shared<DynamicFilterHolder>(filters_);
    return options;
}

}  // namespace

DownloadStartResult plan_download_start(const DownloadStartInputs& in,
                                        DownloadStartQuestions& questions) {
    return StartPlanner(in, questions).run();
}
