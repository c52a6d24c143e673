/*
 * Turns the raw inputs of a download start into either a complete plan or a refusal, and words the
 * log lines around a download. plan_download_start runs its checks in a fixed order and returns at
 * the first refusal; dialogs, log lines and new known names go through the questions object. Once
 * the last question is answered it fills the plan: run shape, thread counts, summary lines and
 * option set. download_launch_messages and session_request_for then read that plan, and
 * download_end_messages words the end of the run.
 */
#include "engine/download_plan.h"

#include "engine/names.h"
#include "site/addresses.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

namespace {

QString enabled_text(bool on) {
    return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled");
}

// Only the first character changes; the rest keeps its case, and an empty text comes back as it
// is.
QString capitalised(const QString& text) {
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

// Groups appear by name alone; their aliases are not listed.
QString entry_names(const FilterList& entries) {
    QStringList names;
    for (const FilterEntry& entry : entries) {
        names << entry.name;
    }
    return names.join(QStringLiteral(", "));
}

// Blank pieces are dropped, while order and repeats are kept: " a,, B ," gives "a" and "B", or "a"
// and "b" with lower_case set.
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

// In this file a refusal carries either a message or a log line, not both. A failed check brings a
// message; a declined question brings only a log line, because the user has just answered a
// dialog.
StartRefusal refusal(StartRefusalKind kind, std::optional<StartMessage> message,
                     const QString& log_line = QString(), bool restore_idle = false) {
    StartRefusal r;
    r.kind = kind;
    r.message = std::move(message);
    r.log_line = log_line;
    r.restore_idle = restore_idle;
    return r;
}

// Fields not set here keep their defaults, so a message whose text contains markup must have
// rich_text switched on by its caller.
StartMessage box(StartMessageLevel level, const QString& title, const QString& text) {
    StartMessage m;
    m.level = level;
    m.title = title;
    m.text = text;
    return m;
}

// A whole number in a text field, trimmed; nothing when it is not one.
std::optional<long long> whole_number(const QString& text) {
    // The text "3.5", an empty text and a number beyond long long all fail. Zero and negative
    // numbers succeed, so each caller checks its own range. The wide type lets a value too large
    // for int reach those checks and get a fitting message.
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<long long>(value) : std::nullopt;
}

// These two styles number files across posts; plan_download_start uses this to keep a creator
// download on one thread.
bool is_numbering_style(const MangaFilenameStyleChoice& style) {
    return style == MangaFilenameStyle::DateBased ||
           style == MangaFilenameStyle::PostTitleGlobalNumbering;
}

// The name the summary gives each file filter mode (the names of the window's choices).
QString file_filter_summary_name(FileFilterMode mode) {
    // Without a default case, a compiler that warns about unhandled enumerators points here when a
    // mode is added. Until it gets a name, such a mode is shown as "All".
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

// Creates the folder with its parents; an existing folder is no error.
bool create_folder(const QString& path, QString* error) {
    // The error_code overload reports file system failures through code instead of throwing.
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), code);
    if (code) {
        *error = QString::fromStdString(code.message());
        return false;
    }
    // Looks at the file system once more, so that true means a directory really stands at the
    // path. *error is written only when the function returns false.
    if (!QFileInfo(path).isDir()) {
        *error = QStringLiteral("'%1' is not a folder").arg(path);
        return false;
    }
    return true;
}

// The first arg call fills %1. The second fills %2 in both places, because arg replaces every
// occurrence of the lowest marker left.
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

// %1 stands in the text twice and one arg call fills both.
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
    // Three states: no value and no reason means the field was left empty, a value means a whole
    // number of either sign, and a reason means the text was no number. Range checks are left to
    // the caller.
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

// Lower-cased here, whereas the words to remove from file names keep the case they were typed in.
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
    // This is the order of the log: counter notes, then the framed summary, then the launch line.
    messages.before_start << plan.counter_lines << plan.summary_lines << plan.launch_line;
    // With a post pool nothing follows the start, as the launch line has already named the
    // workers.
    if (!plan.uses_post_pool()) {
        messages.after_start = QStringLiteral("✅ Single download thread (for posts) started.");
    }
    return messages;
}

// The discard note appears only for a cancelled run that still had files waiting; a finished run
// says nothing about them, whatever the count.
QStringList download_end_messages(int downloaded, int skipped, bool cancelled,
                                  int pending_retry_files) {
    QStringList messages;
    if (cancelled && pending_retry_files > 0) {
        messages << QStringLiteral(
                        "   Download cancelled, discarding %1 file(s) that were pending retry.")
                        .arg(pending_retry_files);
    }
    // The four summary lines are joined into one list entry, so the frame and its contents stay
    // together as a single message.
    messages << finish_summary_lines(downloaded, skipped, cancelled).join(QLatin1Char('\n'));
    return messages;
}

// The options are copied, so the plan stays usable afterwards. Plan and request then share the one
// dynamic filter holder, which is held by pointer.
DownloadSessionRequest session_request_for(const DownloadPlan& plan,
                                           WorkerEventQueuePtr event_queue) {
    DownloadSessionRequest request;
    request.shape = plan.shape;
    request.post_workers = plan.post_workers;
    request.options = plan.options;
    request.event_queue = std::move(event_queue);
    return request;
}

// Names are compared without regard to case. Aliases count only for a group and only when
// validation_needed is set. For example, a group "Red" with the alias "Crimson" is known when an
// entry "Scarlet" lists "crimson", although the two names differ.
bool filter_entry_is_known(const FilterEntry& entry, const FilterList& known,
                           bool validation_needed) {
    for (const KnownNameEntry& k : known) {
        if (k.name.compare(entry.name, Qt::CaseInsensitive) == 0) {
            return true;
        }
        // Moves on instead of returning, because a later known entry may still match by name.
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

// The result holds a plan or a refusal, never both. Effects of earlier steps are not undone by a
// later refusal: a folder created in step 8 stays, and so do the names added in step 13.
DownloadStartResult plan_download_start(const DownloadStartInputs& in,
                                        DownloadStartQuestions& questions) {
    DownloadStartResult result;
    // Ends the start with the given refusal. It returns a copy of result, so a capped thread count
    // noted in step 3 still reaches the caller when a later step refuses.
    auto stop = [&](StartRefusal r) {
        result.plan.reset();
        result.refusal = std::move(r);
        return result;
    };

    // 1. Busy.
    if (in.download_active) {
        return stop(
            refusal(StartRefusalKind::Busy, box(StartMessageLevel::Warning, QStringLiteral("Busy"),
                                                QStringLiteral("A download is already running."))));
    }

    // 2. Thread count: a whole number, at least 1; checked even when multithreading is off.
    const std::optional<long long> entered = whole_number(in.thread_count_text);
    if (!entered) {
        return stop(refusal(
            StartRefusalKind::InvalidThreadCount,
            box(StartMessageLevel::Critical, QStringLiteral("Thread Count Error"),
                QStringLiteral("Invalid number of threads. Please enter a positive number.")),
            QString(), /*restore_idle=*/true));
    }
    // Zero and negative numbers are raised to 1 without a message: "0" and "-4" both give 1. Only
    // text that is no whole number is refused.
    long long thread_count = std::max(1LL, *entered);

    // 3. Limits, only when several threads are asked for.
    if (in.use_multithreading) {
        if (thread_count > MAX_THREADS) {
            // The cap is a notice, not a question, and the start goes on with the reduced count.
            // That count still has to pass the advisory test below.
            questions.notify(box(StartMessageLevel::Warning,
                                 QStringLiteral("High Thread Count Warning"),
                                 cap_warning_text(thread_count)));
            questions.log(QStringLiteral("⚠️ User attempted %1 threads, capped to %2.")
                              .arg(thread_count)
                              .arg(MAX_THREADS));
            thread_count = MAX_THREADS;
            // Lets the caller learn the reduced value, since the text it passed in is left as it
            // was.
            result.capped_thread_count = MAX_THREADS;
        }
        if (thread_count > SOFT_WARNING_THREAD_THRESHOLD) {
            StartQuestion q;
            q.kind = StartQuestionKind::ThreadCountAdvisory;
            q.message = box(StartMessageLevel::Question, QStringLiteral("Thread Count Advisory"),
                            advisory_text(thread_count));
            q.accept_text = QStringLiteral("Proceed Anyway");
            q.reject_text = QStringLiteral("Change Thread Value");
            if (!questions.confirm(q)) {
                StartRefusal r =
                    refusal(StartRefusalKind::ThreadCountToChange, std::nullopt,
                            QStringLiteral(
                                "ℹ️ User opted to change thread count from %1 after advisory.")
                                .arg(thread_count));
                // Set on this refusal only. The other checks either show a message or concern
                // another field.
                r.focus_thread_count = true;
                return stop(std::move(r));
            }
        }
    }

    // 4-7. Address and folder.
    const QString address = in.address.trimmed();
    const QString output_dir = in.output_dir.trimmed();
    if (address.isEmpty()) {
        return stop(refusal(StartRefusalKind::MissingAddress,
                            box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                                QStringLiteral("URL is required."))));
    }
    // Extracting links writes no files, so that mode needs no folder and also skips the creation
    // step below.
    if (!in.links_only && output_dir.isEmpty()) {
        return stop(refusal(
            StartRefusalKind::MissingFolder,
            box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                QStringLiteral("Download Directory is required when not in 'Only Links' mode."))));
    }
    const PostInfo info = extract_post_info(address);
    // Service and user are both required from here on: the option set at the end dereferences them
    // without another test.
    if (!info.service || !info.user_id) {
        return stop(refusal(StartRefusalKind::InvalidAddress,
                            box(StartMessageLevel::Critical, QStringLiteral("Input Error"),
                                QStringLiteral("Invalid or unsupported URL format."))));
    }
    // The post id alone decides between one post and a creator feed, and with it manga mode, the
    // page range, the custom folder and the thread layout.
    const bool single_post = info.post_id.has_value();

    // 8. A folder that does not exist yet.
    if (!in.links_only && !QFileInfo(output_dir).isDir()) {
        // A path that names an existing plain file also gets here, because the test asks for a
        // directory. create_folder then fails and the start ends with FolderNotCreated.
        StartQuestion q;
        q.kind = StartQuestionKind::CreateFolder;
        q.message = box(
            StartMessageLevel::Question, QStringLiteral("Create Directory?"),
            QStringLiteral("The directory '%1' does not exist.\nCreate it now?").arg(output_dir));
        if (!questions.confirm(q)) {
            return stop(refusal(StartRefusalKind::FolderDeclined, std::nullopt,
                                QStringLiteral("❌ Download cancelled: Output directory does not "
                                               "exist and was not created.")));
        }
        QString error;
        if (!create_folder(output_dir, &error)) {
            return stop(refusal(StartRefusalKind::FolderNotCreated,
                                box(StartMessageLevel::Critical, QStringLiteral("Directory Error"),
                                    QStringLiteral("Could not create directory: %1").arg(error))));
        }
        questions.log(QStringLiteral("ℹ️ Created directory: %1").arg(output_dir));
    }

    // 9. The head of the summary.
    const bool archive_mode = !in.links_only && in.filter_mode == FileFilterMode::Archive;
    // Like archive mode this is false when only links are wanted, whatever filter is set. It
    // affects nothing but the wording of the pool's launch line.
    const bool audio_mode = !in.links_only && in.filter_mode == FileFilterMode::Audio;
    const QString mode_name = in.links_only  ? QStringLiteral("Link Extraction")
                              : archive_mode ? QStringLiteral("Archive Download")
                                             : QStringLiteral("Download");
    // A time given in the inputs replaces the clock, which makes the summary text repeatable.
    const QDateTime now = in.now.value_or(QDateTime::currentDateTime());
    QStringList summary;
    summary << log_separator_line()
            << QStringLiteral("🚀 Starting %1 @ %2")
                   .arg(mode_name, now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
            << QStringLiteral("   URL: %1").arg(address);

    // 10. Manga mode and its date prefix.
    const bool manga = in.manga_mode && !single_post;
    // Only two styles take a prefix. For the others it is emptied here, so text left in the field
    // reaches neither the summary nor the options.
    const QString date_prefix =
        manga && (in.manga_filename_style == MangaFilenameStyle::DateBased ||
                  in.manga_filename_style == MangaFilenameStyle::OriginalName)
            ? in.manga_date_prefix.trimmed()
            : QString();
    if (!date_prefix.isEmpty()) {
        summary << QStringLiteral("     ↳ Manga Date Prefix: '%1'").arg(date_prefix);
    }

    // 11. Page range, for a creator only.
    std::optional<int> start_page;
    std::optional<int> end_page;
    // For a single post the fields are not even read, so invalid text in them does no harm and
    // both limits stay absent.
    if (!single_post) {
        const PageField start = read_page_field(in.start_page_text, QStringLiteral("Start"));
        const PageField end = read_page_field(in.end_page_text, QStringLiteral("End"));
        // The first matching reason wins, and "not a number" is tested for both fields before any
        // range. With "0" as start and "x" as end, the message is therefore that the end page must
        // be a whole number.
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
            // This test guards the casts to int below: without it a page such as 3000000000 would
            // pass the other checks and be narrowed to a different number.
            reason = QStringLiteral("Page number is too large.");
        }
        if (!reason.isEmpty()) {
            return stop(refusal(StartRefusalKind::InvalidPageRange,
                                box(StartMessageLevel::Critical, QStringLiteral("Page Range Error"),
                                    QStringLiteral("Invalid page range: %1").arg(reason)),
                                QString(), /*restore_idle=*/true));
        }
        if (start.value) {
            start_page = static_cast<int>(*start.value);
        }
        if (end.value) {
            end_page = static_cast<int>(*end.value);
        }
        // Asked only when both ends are given; a start or an end alone passes without a question.
        if (manga && start_page && end_page) {
            StartQuestion q;
            q.kind = StartQuestionKind::MangaPageRange;
            q.message =
                box(StartMessageLevel::Warning, QStringLiteral("Manga Mode & Page Range Warning"),
                    manga_page_range_text());
            // The text has <b> tags, which plain text mode would show literally.
            q.message.rich_text = true;
            q.accept_text = QStringLiteral("Proceed Anyway");
            q.reject_text = QStringLiteral("Cancel Download");
            if (!questions.confirm(q)) {
                return stop(refusal(StartRefusalKind::MangaPageRangeDeclined, std::nullopt,
                                    QStringLiteral("❌ Download cancelled by user due to Manga "
                                                   "Mode & Page Range warning."),
                                    /*restore_idle=*/true));
            }
        }
    }

    // 13. Character filters, and the offer to add new names to the known list.
    const bool validation_needed = (in.use_subfolders || manga) && !in.links_only;
    // A working copy: names added below go into it and on to the plan's options, while the list in
    // the inputs stays as it is.
    FilterList known = in.known_names;
    const FilterList filters = _parse_character_filters(in.character_filter_text.trimmed());
    if (!filters.isEmpty()) {
        // For links the filters are only logged. No names are offered for the known list.
        if (in.links_only) {
            questions.log(QStringLiteral("ℹ️ Using character filters for link extraction: %1")
                              .arg(entry_names(filters)));
        } else {
            questions.log(QStringLiteral("ℹ️ Using character filters for matching: %1")
                              .arg(entry_names(filters)));
            FilterList candidates;
            for (const FilterEntry& entry : filters) {
                const bool entry_known = filter_entry_is_known(entry, known, validation_needed);
                if (entry_known && entry.is_group) {
                    questions.log(
                        QStringLiteral("ℹ️ An alias from group '%1' is already known. "
                                       "Group will not be prompted for Known.txt "
                                       "addition.")
                            .arg(entry.name));
                }
                // Names are offered only when subfolders are on and manga mode is off. In manga
                // mode an unknown name is just logged. With neither subfolders nor manga mode
                // validation_needed is false, so unknown names pass without a word.
                if (validation_needed && !manga && !entry_known) {
                    // Entries that differ only in case are offered once, in the spelling that came
                    // first.
                    const bool collected = std::any_of(
                        candidates.cbegin(), candidates.cend(), [&](const FilterEntry& c) {
                            return c.name.compare(entry.name, Qt::CaseInsensitive) == 0;
                        });
                    if (!collected) {
                        candidates << entry;
                    }
                } else if (manga && validation_needed && !entry_known) {
                    questions.log(QStringLiteral("ℹ️ Manga Mode: Using filter '%1' for this "
                                                 "session without adding to Known Names.")
                                      .arg(entry.name));
                }
            }
            if (!candidates.isEmpty()) {
                // The answer affects the known list only. Unless the start is cancelled, every
                // filter typed in stays in use for this download, including names that were not
                // added.
                const NewNamesChoice choice = questions.offer_new_names(candidates);
                if (choice.outcome == NewNamesChoice::Outcome::CancelStart) {
                    return stop(refusal(StartRefusalKind::NewNamesCancelled, std::nullopt,
                                        QStringLiteral("❌ Download cancelled by user at new name "
                                                       "confirmation stage."),
                                        /*restore_idle=*/true));
                }
                // Choosing to add but selecting nothing is treated like declining and ends in the
                // same log line.
                if (choice.outcome == NewNamesChoice::Outcome::Add && !choice.chosen.isEmpty()) {
                    questions.log(QStringLiteral(
                                      "ℹ️ User chose to add %1 new entry/entries to Known.txt.")
                                      .arg(choice.chosen.size()));
                    int added = 0;
                    // A name for which no stored entry comes back is neither put into the working
                    // copy nor counted.
                    auto add = [&](const QString& name, bool is_group, const QStringList& aliases) {
                        if (std::optional<KnownNameEntry> stored =
                                questions.add_known_name(name, is_group, aliases)) {
                            known << *stored;
                            ++added;
                        }
                    };
                    for (const FilterEntry& entry : choice.chosen) {
                        // Such a group is split up: each alias becomes an entry of its own with
                        // itself as the only alias, and the group's name is not added. An unset
                        // flag counts as false, which adds the group as one entry.
                        if (entry.components_are_distinct_for_known_txt.value_or(false)) {
                            questions.log(QStringLiteral("   Processing group '%1' to add its "
                                                         "components individually to Known.txt.")
                                              .arg(entry.name));
                            for (const QString& alias : entry.aliases) {
                                add(alias, false, {alias});
                            }
                        } else {
                            add(entry.name, entry.is_group, entry.aliases);
                        }
                    }
                    // Sorting and the notification happen once after all additions, and not at all
                    // when nothing was stored.
                    if (added > 0) {
                        sort_known_names(known);
                        questions.known_names_added();
                    }
                } else {
                    questions.log(QStringLiteral(
                        "ℹ️ User chose not to add new names to Known.txt for this session."));
                }
            }
        }
    }

    // 14. Manga mode without a filter.
    if (manga && filters.isEmpty() && !in.links_only) {
        // The test looks at the parsed filters and not at the typed text, so input that yields no
        // entry counts as having no filter too.
        StartQuestion q;
        q.kind = StartQuestionKind::MangaWithoutFilter;
        q.message = box(StartMessageLevel::Warning, QStringLiteral("Manga Mode Filter Warning"),
                        manga_filter_text());
        q.accept_text = QStringLiteral("Proceed Anyway");
        q.reject_text = QStringLiteral("Cancel Download");
        if (!questions.confirm(q)) {
            return stop(
                refusal(StartRefusalKind::MangaFilterDeclined, std::nullopt,
                        QStringLiteral("❌ Download cancelled due to Manga Mode filter warning.")));
        }
        questions.log(
            QStringLiteral("⚠️ Proceeding with Manga Mode without a specific title "
                           "filter."));
    }

    // 15. Custom folder of a single post.
    std::optional<QString> custom_folder;
    // The field counts only while it is shown, so text left in a hidden field is ignored. Blank
    // text leaves custom_folder absent instead of setting an empty name.
    if (in.use_subfolders && single_post && in.custom_folder_shown && !in.links_only) {
        const QString typed = in.custom_folder_text.trimmed();
        if (!typed.isEmpty()) {
            custom_folder = clean_folder_name(typed);
        }
    }

    // No step below asks or refuses, so every choice the plan rests on has been made by now.
    DownloadPlan plan;
    plan.single_post = single_post;
    plan.links_only = in.links_only;
    plan.archive_mode = archive_mode;
    plan.manga_mode = manga;
    plan.filters = filters;

    // 16. What the emptied views start with.
    if (in.links_only) {
        plan.view_banner = QStringLiteral("🔗 Extracting Links...");
    } else if (archive_mode) {
        plan.view_banner = QStringLiteral("📦 Downloading Archives Only...");
    }
    // Links-only and archive mode switch the header off whatever the setting says.
    const bool show_links = in.show_external_links && !in.links_only && !archive_mode;
    plan.external_links_header = show_links;

    // 17. The manga counters are made by the download itself.
    if (manga && !in.links_only) {
        if (in.manga_filename_style == MangaFilenameStyle::DateBased) {
            plan.counter_lines << QStringLiteral(
                "ℹ️ Manga Date Mode: File counter will be initialized by the download thread.");
        } else if (in.manga_filename_style == MangaFilenameStyle::PostTitleGlobalNumbering) {
            plan.counter_lines << QStringLiteral(
                "ℹ️ Manga Title+GlobalNum Mode: File counter will be initialized by the "
                "download thread (starts at 1).");
        }
    }

    // 18. Threads: posts on a pool, or files of one post in parallel. The numbering styles
    // count files across posts in order, which only one thread can do.
    const int count = static_cast<int>(thread_count);
    plan.numbering_style_enforced =
        !single_post && manga && is_numbering_style(in.manga_filename_style);
    // count is read only where multithreading is on, and there step 3 has already limited it to
    // MAX_THREADS, so the cast to int loses nothing. An entered 5 becomes up to 5 parallel files
    // for a single post, but up to 5 post workers for a creator. Values not set in a branch keep
    // the plan's defaults.
    if (single_post) {
        plan.shape = DownloadRunShape::SinglePost;
        if (in.use_multithreading) {
            plan.file_threads = std::clamp(count, 1, MAX_FILE_THREADS_PER_POST_OR_WORKER);
        }
    } else if (plan.numbering_style_enforced || !in.use_multithreading) {
        plan.shape = DownloadRunShape::BackendThread;
    } else {
        plan.shape = DownloadRunShape::PostPool;
        plan.post_workers = std::clamp(count, 1, MAX_THREADS);
    }

    // 19. The rest of the summary.
    const bool skip_zip = archive_mode ? false : in.skip_zip;
    // Archive mode clears both skip switches, since they would otherwise exclude the very files
    // the mode is meant to fetch.
    const bool skip_rar = archive_mode ? false : in.skip_rar;
    const QStringList skip_words = parse_skip_words(in.skip_words_text);
    const QStringList remove_words = parse_words_to_remove(in.remove_from_filename_text);
    // With cookies switched off, text and file are both dropped here, so leftovers in those fields
    // do not reach the options.
    QString cookie_text = in.use_cookie ? in.cookie_text.trimmed() : QString();
    const std::optional<QString> cookie_file = in.use_cookie ? in.cookie_file : std::nullopt;
    if (cookie_file) {
        // The file wins; its path is never taken for cookie text.
        cookie_text.clear();
    }

    if (!in.links_only) {
        summary << QStringLiteral("   Save Location: %1").arg(output_dir);
    }
    if (single_post) {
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
        // Start 3 and end 7 give "From 3 to 7", start 3 alone "From 3", and end 7 alone "Up to 7".
        QString range = QStringLiteral("All");
        if (start_page && end_page) {
            range = QStringLiteral("From %1 to %2").arg(*start_page).arg(*end_page);
        } else if (start_page) {
            range = QStringLiteral("From %1").arg(*start_page);
        } else if (end_page) {
            range = QStringLiteral("Up to %1").arg(*end_page);
        }
        summary << (manga ? QStringLiteral("   Page Range: %1 (Manga Mode - Oldest Posts "
                                           "Processed First within range)")
                                .arg(range)
                          : QStringLiteral("   Page Range: %1").arg(range));
    }
    if (!in.links_only) {
        summary << QStringLiteral("   Subfolders: %1").arg(enabled_text(in.use_subfolders));
        if (in.use_subfolders && custom_folder) {
            summary << QStringLiteral("   Custom Folder (Post): '%1'").arg(*custom_folder);
        }
        // With neither filters nor subfolders no line about naming appears, as there is no folder
        // to name.
        if (!filters.isEmpty()) {
            summary << QStringLiteral("   Character Filters: %1").arg(entry_names(filters))
                    << QStringLiteral("     ↳ Char Filter Scope: %1")
                           .arg(capitalised(in.char_filter_scope.text()));
        } else if (in.use_subfolders) {
            summary << QStringLiteral("   Folder Naming: Automatic (based on title/known names)");
        }
        // The same mode is shown twice: under the name the window uses, and as the option text
        // handed to the download.
        summary << QStringLiteral("   File Type Filter: %1 (Backend processing as: %2)")
                       .arg(file_filter_summary_name(in.filter_mode), option_text(in.filter_mode));
        QStringList archives;
        if (skip_zip) {
            archives << QStringLiteral(".zip");
        }
        if (skip_rar) {
            archives << QStringLiteral(".rar");
        }
        // Archive mode is tested first: it has cleared both switches, so the list is empty and
        // would otherwise read as a plain "None" without saying why.
        summary << QStringLiteral("   Skip Archives: %1")
                       .arg(archive_mode         ? QStringLiteral("None (Archive Mode)")
                            : archives.isEmpty() ? QStringLiteral("None")
                                                 : archives.join(QStringLiteral(", ")));
        summary
            << QStringLiteral("   Skip Words (posts/files): %1")
                   .arg(skip_words.isEmpty() ? QStringLiteral("None")
                                             : skip_words.join(QStringLiteral(", ")))
            << QStringLiteral("   Skip Words Scope: %1")
                   .arg(capitalised(in.skip_words_scope.text()))
            << QStringLiteral("   Remove Words from Filename: %1")
                   .arg(remove_words.isEmpty() ? QStringLiteral("None")
                                               : remove_words.join(QStringLiteral(", ")))
            << QStringLiteral("   Compress Images: %1").arg(enabled_text(in.compress_images))
            << QStringLiteral("   Thumbnails Only: %1").arg(enabled_text(in.download_thumbnails))
            << QStringLiteral("   Scan Post Content for Images: %1")
                   .arg(enabled_text(in.scan_content_for_images));
    } else {
        summary << QStringLiteral("   Mode: Extracting Links Only");
    }
    // Shows the effective setting and not the raw input, so it reads "Disabled" in links-only and
    // archive mode.
    summary << QStringLiteral("   Show External Links: %1").arg(enabled_text(show_links));
    if (manga) {
        summary << QStringLiteral("   Manga Mode (File Renaming by Post Title): Enabled")
                << QStringLiteral("     ↳ Manga Filename Style: %1")
                       .arg(in.manga_filename_style == MangaFilenameStyle::PostTitle
                                ? QStringLiteral("Post Title Based")
                                : QStringLiteral("Original File Name"));
        if (!filters.isEmpty()) {
            summary << QStringLiteral("     ↳ Manga Character Filter (for naming/folder): %1")
                           .arg(entry_names(filters));
        }
        summary << QStringLiteral(
            "     ↳ Manga Duplicates: Will be renamed with numeric suffix if names clash (e.g., "
            "_1, _2).");
    }
    summary << QStringLiteral("   Use Cookie ('cookies.txt'): %1").arg(enabled_text(in.use_cookie));
    // Only the length of the cookie text is logged, because the text itself would put the user's
    // session into the log.
    if (in.use_cookie && !cookie_text.isEmpty()) {
        summary << QStringLiteral("     ↳ Cookie Text Provided: Yes (length: %1)")
                       .arg(character_count(cookie_text));
    } else if (in.use_cookie && cookie_file) {
        // Reached when a file was chosen, since that cleared the text above. The folder part of
        // its path is left out of the log.
        summary << QStringLiteral("     ↳ Cookie File Selected: %1")
                       .arg(QFileInfo(*cookie_file).fileName());
    }
    // Tells the user why one thread is used even though several may have been asked for.
    if (plan.numbering_style_enforced) {
        summary << QStringLiteral("   Threading: Single-threaded (posts) - Enforced by Manga %1")
                       .arg(in.manga_filename_style == MangaFilenameStyle::DateBased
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
    plan.summary_lines = summary;

    // 22. The launch line.
    if (plan.uses_post_pool()) {
        const QString mode_word = in.links_only  ? QStringLiteral("link extraction")
                                  : archive_mode ? QStringLiteral("archive download")
                                  : audio_mode   ? QStringLiteral("audio download")
                                                 : QStringLiteral("download");
        plan.launch_line =
            QStringLiteral("   Initializing multi-threaded %1 with %2 post workers...")
                .arg(mode_word)
                .arg(plan.post_workers);
    } else {
        // The single-threaded line tells only links from downloads; archive and audio modes are
        // named in the pool's line alone.
        plan.launch_line = QStringLiteral("   Initializing single-threaded %1...")
                               .arg(in.links_only ? QStringLiteral("link extraction")
                                                  : QStringLiteral("download"));
    }

    // The option set of the download.
    DownloadThreadOptions& t = plan.options;
    t.api_url_input = address;
    t.output_dir = output_dir;
    // Includes the names stored during this start, already sorted, so the download knows them
    // without reading the list again.
    t.known_names_copy = known;
    t.filter_character_list = filters;
    // Made anew for each start with the same filters as the fixed list, so two plans never share a
    // holder.
    t.dynamic_character_filter_holder = std::make_shared<DynamicFilterHolder>(filters);
    t.filter_mode = in.filter_mode;
    t.skip_zip = skip_zip;
    t.skip_rar = skip_rar;
    t.use_subfolders = in.use_subfolders;
    t.use_post_subfolders = in.use_post_subfolders;
    t.custom_folder_name = custom_folder;
    t.compress_images = in.compress_images;
    t.download_thumbnails = in.download_thumbnails;
    // Both values were checked right after the address was parsed; a start without them does not
    // get this far.
    t.service = *info.service;
    t.user_id = *info.user_id;
    t.downloaded_files = in.downloaded_files;
    t.downloaded_file_hashes = in.downloaded_file_hashes;
    t.downloaded_files_lock = in.downloaded_files_lock;
    t.downloaded_file_hashes_lock = in.downloaded_file_hashes_lock;
    t.skip_words_list = skip_words;
    t.skip_words_scope = in.skip_words_scope;
    t.show_external_links = in.show_external_links;
    t.extract_links_only = in.links_only;
    // The count from step 18, or the plan's default for a creator feed and for a single post
    // without multithreading.
    t.num_file_threads_for_worker = plan.file_threads;
    t.start_page = start_page;
    t.end_page = end_page;
    // Present exactly when plan.single_post is true, as both come from the same parsed address.
    t.target_post_id_from_initial_url = info.post_id;
    t.manga_mode_active = manga;
    t.unwanted_keywords = default_unwanted_keywords();
    t.manga_filename_style = in.manga_filename_style;
    t.char_filter_scope = in.char_filter_scope;
    t.remove_from_filename_words_list = remove_words;
    t.manga_date_prefix = date_prefix;
    t.allow_multipart_download = in.allow_multipart_download;
    t.selected_cookie_file = cookie_file;
    // An empty folder text becomes an absent value, so that it is not taken for a path.
    t.app_base_dir =
        in.app_base_dir.isEmpty() ? std::nullopt : std::optional<QString>(in.app_base_dir);
    t.use_cookie = in.use_cookie;
    t.scan_content_for_images = in.scan_content_for_images;
    // Empty when cookies are off or a cookie file was chosen, so the options never carry both a
    // file and a text.
    t.cookie_text = cookie_text;

    // The plan is handed over last; the reference t must not be used after this.
    result.plan = std::move(plan);
    return result;
}
