// PostProcessorWorker::process: one post from start to end. It decides whether the post is
// wanted (character filters by scope, skip words, manga mode), which folder its files go to,
// reports the outside links of its text, lists the files to fetch and hands each one to
// _download_single_file on the post's own small thread pool.

#include "engine/post_processor.h"

#include "engine/content_scan.h"
#include "engine/names.h"
#include "engine/post_fields.h"
#include "engine/thread_pool.h"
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
#include <optional>
#include <utility>
#include <vector>

namespace {

// A file the post's file loop skipped before it reached the downloader.
FileReport skipped_file_report(const QString& post_id, const FileEntry& entry) {
    // The report keeps only what is known before a download: the post, the path on the server, the
    // API name and the outcome. Both the duplicate check of step 19 and the character filter of
    // step 21 use it, so every file dropped there still appears in the result's file list.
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

// Gives one line of text for a log message about an attachment that could not be read.
// QJsonDocument takes only an object or an array at its top level, so the simple values are turned
// into text one by one; a string comes back without quotes, and both null and undefined become
// "null".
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
    // Terms are tried in the order match_terms gives them and the first hit ends the search.
    // Callers use the term only for their log line; what they keep is the entry it came from.
    for (const QString& term : match_terms(entry)) {
        if (is_title_match_for_character(text, term)) {
            return term;
        }
    }
    return std::nullopt;
}

// The first term of the entry contained in the file name.
std::optional<QString> filename_match_term(const FilterEntry& entry, const QString& file_name) {
    // File names go through their own test instead of the whole-word one used for titles and
    // comments, so the two helpers must not be swapped.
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
        // An empty word has to be passed over, because every text contains the empty string and
        // one blank entry in the list would reject every post. The test is on plain substrings, so
        // "art" also hits "Party". The word is returned as it stands in the list, for the log.
        if (!word.isEmpty() && lower.contains(word.toLower())) {
            return word;
        }
    }
    return std::nullopt;
}

// Natural sort of API names: runs of digits compare as whole numbers, the other runs as text.
QStringList natural_sort_runs(const QString& name) {
    // Lowering the name first makes the sort ignore case. "Page10.png" gives the runs "page", "10"
    // and ".png".
    const QString lower = name.toLower();
    QStringList runs;
    QString current;
    bool in_digits = false;
    for (const QChar ch : lower) {
        // Only the ASCII digits count as digits here; digits of other scripts stay in the text
        // runs and are compared as text.
        const bool digit = ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
        // A run ends where digits and text change over. As in_digits starts as false, a name that
        // begins with a digit first stores an empty text run: "10a" gives "", "10", "a". That
        // keeps text at the even positions and digits at the odd ones, which natural_sort_less
        // relies on.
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

// Compares two runs of digits by value without turning them into integers, so a run of any length
// works and nothing can overflow. Returns -1, 0 or 1.
int compare_digit_runs(const QString& a, const QString& b) {
    int ia = 0;
    int ib = 0;
    // Leading zeros are passed over, but the last digit stays, so "000" is reduced to "0" and not
    // to an empty run. "007" against "12" leaves "7" and "12".
    while (ia < a.size() - 1 && a[ia] == QLatin1Char('0')) {
        ++ia;
    }
    while (ib < b.size() - 1 && b[ib] == QLatin1Char('0')) {
        ++ib;
    }
    const int la = a.size() - ia;
    const int lb = b.size() - ib;
    // With the leading zeros gone, the longer run is the larger number. Only runs of equal length
    // need the comparison digit by digit below, where text order and number order agree.
    if (la != lb) {
        return la < lb ? -1 : 1;
    }
    const int by_digits = QString::compare(a.mid(ia), b.mid(ib));
    return by_digits < 0 ? -1 : (by_digits > 0 ? 1 : 0);
}

}  // namespace

// Walks both lists of runs side by side and lets the first pair that differs decide: "img2" comes
// before "img10" because 2 is less than 10, although "1" sorts before "2" as text. Equal names
// give false in both directions, as the standard sort algorithms require.
bool natural_sort_less(const QString& a, const QString& b) {
    const QStringList ra = natural_sort_runs(a);
    const QStringList rb = natural_sort_runs(b);
    const int common = std::min(ra.size(), rb.size());
    for (int i = 0; i < common; ++i) {
        // Odd positions hold digits in both names, so a number is never compared with text. Runs
        // of equal value such as "01" and "1" do not decide, and the comparison moves on to the
        // next pair.
        if (i % 2 == 1) {
            const int order = compare_digit_runs(ra[i], rb[i]);
            if (order != 0) {
                return order < 0;
            }
        } else if (ra[i] != rb[i]) {
            return code_point_less(ra[i], rb[i]);
        }
    }
    // All shared runs are equal, so the name with fewer runs comes first: "page" before "page1".
    // "a01" and "a1" have the same number of runs and count as equal, which leaves their order to
    // the stable sort.
    return ra.size() < rb.size();
}

// Packs its arguments and the worker's options into one request for download_single_file. It runs
// on several threads of the post's pool at once, so it is const and builds its request locally.
// Either counter may be null, depending on the filename style chosen in step 21.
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

// There are three kinds of result. An empty one means that the post did not start, was read only
// for its links or had no file to fetch. The value "rejected" is returned when a filter, a skip
// word or a pause check turns the post away before its files are listed. From step 19 on, "result"
// collects what happened to each file.
WorkerResult PostProcessorWorker::process() {
    const QJsonObject& post = opts_.post_data;
    const QString raw_post_id = post_id_text(post);

    // 1. A paused or cancelled download does not start the post.
    if (_check_pause(QStringLiteral("Post processing for ID %1")
                         .arg(raw_post_id.isEmpty() ? QStringLiteral("N/A") : raw_post_id)) ||
        check_cancel()) {
        return {};
    }

    // 2. The filters are read once for the whole post.
    const FilterList filters = _get_current_character_filters();
    // An empty list does not mean that nothing matches: it turns character filtering off. Every
    // file is then a candidate in step 21, and the folder name comes from the title in step 11.
    const bool have_filters = !filters.isEmpty();
    const CharFilterScopeChoice& scope = opts_.char_filter_scope;

    // 3. Headers, fields and the opening line.
    const QString typed = typed_host(opts_.api_url_input);
    // The Referer names the host of the typed address, even where a fallback host is used for the
    // request itself. The same set of headers goes with the comment request and with each file.
    const RequestHeaders headers = {
        {QStringLiteral("User-Agent"), QStringLiteral("Mozilla/5.0")},
        {QStringLiteral("Referer"), QStringLiteral("https://%1/").arg(typed)},
        {QStringLiteral("Accept"), QStringLiteral("*/*")},
    };
    // The placeholder is for log lines, reports and the thread names of the pool. The comment
    // request in step 6 uses raw_post_id instead, so the placeholder is not sent to the site as if
    // it were an ID.
    const QString post_id = raw_post_id.isEmpty() ? QStringLiteral("unknown_id") : raw_post_id;
    QString title = post_field_text(post.value(QLatin1String("title")));
    // The replacement title is treated like a real one from here on: filters and skip words are
    // tested against it and folders are named after it. A skip word "untitled" therefore rejects
    // every post without a title.
    if (title.isEmpty()) {
        title = QStringLiteral("untitled_post");
    }
    // The shortened title is for log lines only. Matching, events and folder names use the full
    // title.
    const QString title50 = left_characters(title, 50);
    const QJsonValue main_file_value = post.value(QLatin1String("file"));
    const QJsonValue attachments_value = post.value(QLatin1String("attachments"));
    // A missing field counts as an empty list and gives no warning. A field that is present but
    // holds something else, JSON null included, is reported in step 10.
    const bool attachments_are_list =
        attachments_value.isUndefined() || attachments_value.isArray();
    const QJsonArray attachments =
        attachments_value.isArray() ? attachments_value.toArray() : QJsonArray();
    const QString content = post_field_text(post.value(QLatin1String("content")));

    logger(QStringLiteral("\n--- Processing Post %1 ('%2...') (Thread: %3) ---")
               .arg(post_id, title50, current_thread_name()));

    const std::optional<PostFileRef> main_file = post_file_ref(main_file_value);
    // This counts raw entries, before invalid, nameless or duplicate ones are sorted out. A main
    // file with three attachments gives 4, even if one of the attachments turns out to be unusable
    // in step 14.
    const int potential_files = attachments.size() + (main_file ? 1 : 0);
    const WorkerResult rejected{0, potential_files, {}, {}};

    // These hold the filter entry that made the post a candidate. Title and Both can set only
    // title_entry; Comments sets file_match_entry or comment_entry, never both; Files sets none of
    // them and leaves the decision to the single files in step 21.
    std::optional<FilterEntry> title_entry;
    std::optional<FilterEntry> file_match_entry;
    std::optional<FilterEntry> comment_entry;

    // 4. The title scope.
    if (have_filters && (scope == CharFilterScope::Title || scope == CharFilterScope::Both)) {
        if (_check_pause(QStringLiteral("Character title filter for post %1").arg(post_id))) {
            return rejected;
        }
        for (const FilterEntry& entry : filters) {
            if (check_cancel()) {
                break;
            }
            if (const std::optional<QString> term = title_match_term(entry, title)) {
                // The first matching entry in list order wins, and later its name becomes the
                // folder name. If the title names two characters, the order of the filters decides
                // whose folder receives the files.
                title_entry = entry;
                logger(QStringLiteral("   Post title matches char filter term '%1' (from "
                                      "group/name '%2', Scope: %3). Post is candidate.")
                           .arg(*term, entry.name, scope.text()));
                break;
            }
        }
    }

    // 5. The comments scope, phase 1: the post's file names.
    if (have_filters && scope == CharFilterScope::Comments) {
        logger(QStringLiteral("   [Char Scope: Comments] Phase 1: Checking post files for matches "
                              "before comments for post ID '%1'.")
                   .arg(post_id));
        if (_check_pause(QStringLiteral("File check (comments scope) for post %1").arg(post_id))) {
            return rejected;
        }
        QList<PostFileRef> files_to_check;
        if (main_file) {
            files_to_check << *main_file;
        }
        for (const QJsonValue& attachment : attachments) {
            // Attachments that give no file reference are passed over silently here; step 14
            // reports them if the post gets that far.
            if (const std::optional<PostFileRef> ref = post_file_ref(attachment)) {
                files_to_check << *ref;
            }
        }
        for (const PostFileRef& file : files_to_check) {
            // The break in the inner loop leaves only the list of filters, so the match has to be
            // tested again here to stop going through the files.
            if (check_cancel() || file_match_entry) {
                break;
            }
            for (const FilterEntry& entry : filters) {
                if (const std::optional<QString> term = filename_match_term(entry, file.api_name)) {
                    // One matching name qualifies the whole post. With a filter for Alice, a post
                    // holding "alice.png" and "sketch.png" has both fetched, and both go to the
                    // folder of that entry.
                    file_match_entry = entry;
                    logger(QStringLiteral("     Match Found (File in Comments Scope): File '%1' "
                                          "matches char filter term '%2' (from group/name '%3'). "
                                          "Post is candidate.")
                               .arg(file.api_name, *term, entry.name));
                    break;
                }
            }
        }
        logger(QStringLiteral("   [Char Scope: Comments] Phase 1 Result: "
                              "post_is_candidate_by_file_char_match_in_comment_scope = %1")
                   .arg(truth_text(file_match_entry.has_value())));

        // 6. Phase 2: the comments, only when no file name matched.
        if (file_match_entry) {
            logger(QStringLiteral("   [Char Scope: Comments] Phase 2: Skipped comment check for "
                                  "post ID '%1' because a file match already made it a "
                                  "candidate.")
                       .arg(post_id));
        } else {
            if (_check_pause(QStringLiteral("Comment check for post %1").arg(post_id))) {
                return rejected;
            }
            logger(QStringLiteral("   [Char Scope: Comments] Phase 2: No file match found. "
                                  "Checking post comments for post ID '%1'.")
                       .arg(post_id));
            // An error while comments are read must not end the worker. It is logged, and the post
            // goes on to step 7 with whatever match was found before it: none means that the post
            // is rejected there, while a match already stored still counts.
            try {
                QString api_host = typed;
                if (!is_site_host(api_host)) {
                    logger(QStringLiteral("⚠️ Unrecognized domain '%1' for comment API. "
                                          "Defaulting based on service.")
                               .arg(api_host));
                    // The fallback host is chosen by the post's service and serves only this
                    // request. Step 14 works out the host of the files for itself.
                    api_host = site_host_or_fallback(api_host, opts_.service);
                }
                const std::optional<net::CookieMap> cookies = prepare_cookies_for_request(
                    opts_.use_cookie, opts_.cookie_text, opts_.selected_cookie_file,
                    opts_.app_base_dir, log_callback());
                const ApiResult comments = fetch_post_comments(
                    api_host, opts_.service, opts_.user_id, raw_post_id, headers, log_callback(),
                    opts_.cancellation_event, opts_.pause_event, cookies, opts_.network.get());
                // A failed request is treated like a post without matching comments: comment_entry
                // stays empty and step 7 skips the post. The last branch takes everything that is
                // not a filled list, an empty array as well as a value of another type.
                if (!comments.ok()) {
                    logger(
                        QStringLiteral("   ⚠️ Error fetching or processing comments for post "
                                       "%1: %2")
                            .arg(post_id, *comments.error));
                } else if (comments.value.isArray() && !comments.value.toArray().isEmpty()) {
                    const QJsonArray list = comments.value.toArray();
                    logger(QStringLiteral("     Fetched %1 comments for post %2.")
                               .arg(list.size())
                               .arg(post_id));
                    for (const QJsonValue& comment : list) {
                        if (check_cancel() || comment_entry) {
                            break;
                        }
                        // For a comment that is not a JSON object, toObject() gives an empty
                        // object, so the lookup finds no content instead of failing.
                        const QString raw =
                            post_field_text(comment.toObject().value(QLatin1String("content")));
                        if (raw.isEmpty()) {
                            continue;
                        }
                        // Tags are removed before matching, so a name that stands only inside a
                        // tag, for example in an attribute, does not count. A comment made up of
                        // nothing but tags is blank afterwards and is passed over.
                        const QString text = strip_html_tags(raw);
                        if (text.trimmed().isEmpty()) {
                            continue;
                        }
                        for (const FilterEntry& entry : filters) {
                            // Comments are running text, so they get the whole-word test used for
                            // titles and not the one for file names.
                            if (const std::optional<QString> term = title_match_term(entry, text)) {
                                comment_entry = entry;
                                logger(QStringLiteral("     Match Found (Comment in Comments "
                                                      "Scope): Comment in post %1 matches char "
                                                      "filter term '%2' (from group/name '%3'). "
                                                      "Post is candidate.")
                                           .arg(post_id, *term, entry.name));
                                logger(QStringLiteral("       Matching comment (first 100 "
                                                      "chars): '%1...'")
                                           .arg(left_characters(text, 100)));
                                break;
                            }
                        }
                    }
                } else {
                    logger(QStringLiteral("     No comments found or fetched for post %1 to "
                                          "check against character filters.")
                               .arg(post_id));
                }
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                logger(QStringLiteral("   ❌ Unexpected error during comment processing for post "
                                      "%1: %2")
                           .arg(post_id, exception_text(error)));
                logger(short_trace(QStringLiteral("process (comments)"), error));
            }
            logger(QStringLiteral("   [Char Scope: Comments] Phase 2 Result: "
                                  "post_is_candidate_by_comment_char_match = %1")
                       .arg(truth_text(comment_entry.has_value())));
        }
    }

    // 7. The post-level character decision.
    if (have_filters) {
        // Only Title and Comments can be settled for the whole post here. In the Files scope each
        // file is judged in step 21, and in the Both scope a post without a title match may still
        // hold files whose own names match.
        if (scope == CharFilterScope::Title && !title_entry) {
            logger(QStringLiteral("   -> Skip Post (Scope: Title - No Char Match): Title '%1' "
                                  "does not match character filters.")
                       .arg(title50));
            _emit_signal(EVENT_MISSED_CHARACTER_POST, title,
                         QStringLiteral("No title match for character filter"));
            return rejected;
        }
        if (scope == CharFilterScope::Comments && !file_match_entry && !comment_entry) {
            logger(QStringLiteral("   -> Skip Post (Scope: Comments - No Char Match in Comments): "
                                  "Post ID '%1', Title '%2...'")
                       .arg(post_id, title50));
            // Only the single-threaded run reports this case to the missed-character log.
            if (opts_.emitter.is_signal_object()) {
                _emit_signal(EVENT_MISSED_CHARACTER_POST, title,
                             QStringLiteral("No character match in files or comments (Comments "
                                            "scope)"));
            }
            return rejected;
        }
    }

    // 8. Skip words on the title.
    if (!opts_.skip_words_list.isEmpty() && (opts_.skip_words_scope == SkipWordsScope::Posts ||
                                             opts_.skip_words_scope == SkipWordsScope::Both)) {
        if (_check_pause(QStringLiteral("Skip words (post title) for post %1").arg(post_id))) {
            return rejected;
        }
        // A hit returns before step 13, so the outside links of such a post are not reported
        // either, not even in the mode that extracts only links.
        if (const std::optional<QString> word = first_skip_word_in(opts_.skip_words_list, title)) {
            logger(QStringLiteral("   -> Skip Post (Keyword in Title '%1'): '%2...'. Scope: %3")
                       .arg(*word, title50, opts_.skip_words_scope.text()));
            return rejected;
        }
    }

    // 9. Manga mode needs the title to match in the title and both scopes.
    if (!opts_.extract_links_only && opts_.manga_mode_active && have_filters &&
        (scope == CharFilterScope::Title || scope == CharFilterScope::Both) && !title_entry) {
        logger(QStringLiteral("   -> Skip Post (Manga Mode with Title/Both Scope - No Title Char "
                              "Match): Title '%1' doesn't match filters.")
                   .arg(title50));
        _emit_signal(EVENT_MISSED_CHARACTER_POST, title,
                     QStringLiteral("Manga Mode: No title match for character filter "
                                    "(Title/Both scope)"));
        return rejected;
    }

    // 10. Attachments that are not a list count as none.
    if (!attachments_are_list) {
        // The check comes after the filters, so a post that was rejected anyway gives no warning.
        // Processing goes on with the main file alone.
        logger(QStringLiteral("⚠️ Corrupt attachment data for post %1 (expected list, got %2). "
                              "Skipping attachments.")
                   .arg(post_id, json_type_name(attachments_value)));
    }

    // 11. Base folder names.
    QStringList base_folder_names;
    if (!opts_.extract_links_only && opts_.use_subfolders) {
        if (_check_pause(QStringLiteral("Subfolder determination for post %1").arg(post_id))) {
            return rejected;
        }
        // The entry that made the post a candidate also names its folder. With filters set but no
        // such entry, as in the Files scope, the list stays empty and each file takes the folder
        // of the entry it matches in step 21.
        std::optional<FilterEntry> chosen;
        QString reason;
        if (scope == CharFilterScope::Comments && file_match_entry) {
            chosen = file_match_entry;
            reason = QStringLiteral("Matched char filter in filename (Comments scope)");
        } else if (scope == CharFilterScope::Comments && comment_entry) {
            chosen = comment_entry;
            reason = QStringLiteral(
                "Matched char filter in comments (Comments scope, no file "
                "match)");
        } else if ((scope == CharFilterScope::Title || scope == CharFilterScope::Both) &&
                   title_entry) {
            chosen = title_entry;
            reason = QStringLiteral("Matched char filter in title");
        }
        if (chosen) {
            base_folder_names << clean_folder_name(chosen->name);
            logger(QStringLiteral("   Base folder name(s) for post content (%1): %2")
                       .arg(reason, base_folder_names.join(QStringLiteral(", "))));
        } else if (!have_filters) {
            // Known names found in the title come first; only when there are none is a name taken
            // from the title itself. Several names may result: step 12 tests each of them against
            // the skip words, but step 21 uses only the first as the folder.
            base_folder_names =
                match_folders_from_title(title, opts_.known_names, opts_.unwanted_keywords);
            if (base_folder_names.isEmpty()) {
                base_folder_names << extract_folder_name_from_title(title, opts_.unwanted_keywords);
            }
            logger(QStringLiteral("   Base folder name(s) for post content (Generic title parsing "
                                  "- no char filters): %1")
                       .arg(base_folder_names.join(QStringLiteral(", "))));
        }
    }

    // 12. Skip words on folder names, whatever their scope.
    if (!opts_.extract_links_only && opts_.use_subfolders && !opts_.skip_words_list.isEmpty()) {
        if (_check_pause(QStringLiteral("Folder keyword skip check for post %1").arg(post_id))) {
            return rejected;
        }
        // One hit rejects the whole post, even on a folder name that would not have been used.
        // Names of filter entries are tested as well: the skip word "ali" drops a post whose
        // folder would be "Alice". With an empty list of folders this step has no effect.
        for (const QString& folder : base_folder_names) {
            if (folder.isEmpty()) {
                continue;
            }
            if (const std::optional<QString> word =
                    first_skip_word_in(opts_.skip_words_list, folder)) {
                logger(QStringLiteral("   -> Skip Post (Folder Keyword): Potential folder '%1' "
                                      "contains '%2'.")
                           .arg(folder, *word));
                return rejected;
            }
        }
    }

    // 13. Outside links.
    if ((opts_.show_external_links || opts_.extract_links_only) && !content.isEmpty()) {
        if (_check_pause(QStringLiteral("External link extraction for post %1").arg(post_id))) {
            return rejected;
        }
        scan_external_links(
            content, title,
            [this](const QString& post_title, const QString& text, const QString& url,
                   const QString& platform) {
                _emit_signal(EVENT_EXTERNAL_LINK, post_title, text, url, platform);
            },
            log_callback());
    }
    if (opts_.extract_links_only) {
        logger(QStringLiteral("   Extract Links Only mode: Finished processing post %1 for links.")
                   .arg(post_id));
        // The empty result counts no file as skipped, because in this mode the files were never
        // meant to be fetched.
        return {};
    }

    // 14. The post's own files.
    const QString file_host = site_host_or_fallback(typed, opts_.service);
    QList<FileEntry> files;
    auto add_own_file = [&](const PostFileRef& ref) {
        FileEntry entry;
        entry.url = file_address(file_host, ref.path);
        entry.name = ref.api_name;
        entry._original_name_for_log = ref.api_name;
        // This is the flag that the thumbnails mode of step 16 filters on. It depends only on the
        // name looking like that of an image; images found in the text get false instead.
        entry._is_thumbnail = is_image(ref.api_name);
        files << entry;
    };
    // Takes off all leading slashes for the log: "//data/a.png" becomes "data/a.png", and a path
    // of slashes alone becomes empty.
    auto trimmed_path = [](const QString& path) {
        int start = 0;
        while (start < path.size() && path[start] == QLatin1Char('/')) {
            ++start;
        }
        return path.mid(start);
    };
    if (main_file) {
        // A file without a name cannot be listed, as the name serves later for filtering, for
        // sorting and for finding duplicates. It is logged and left out, and is not counted in the
        // result.
        if (main_file->api_name.isEmpty()) {
            logger(
                QStringLiteral("   ⚠️ Skipping main file for post %1: Missing name (Path: %2)")
                    .arg(post_id, trimmed_path(main_file->path)));
        } else {
            add_own_file(*main_file);
        }
    }
    for (int i = 0; i < attachments.size(); ++i) {
        // Log lines count attachments from 1. The index handed to the downloader in step 21 starts
        // at 0 and runs over the list without duplicates, so the two numbers do not correspond.
        const int index = i + 1;
        const std::optional<PostFileRef> ref = post_file_ref(attachments[i]);
        if (!ref) {
            logger(QStringLiteral("   ⚠️ Skipping invalid attachment %1 for post %2: %3")
                       .arg(index)
                       .arg(post_id, left_characters(compact_json_text(attachments[i]), 100)));
        } else if (ref->api_name.isEmpty()) {
            logger(
                QStringLiteral("   ⚠️ Skipping attachment %1 for post %2: Missing name (Path: "
                               "%3)")
                    .arg(index)
                    .arg(post_id, trimmed_path(ref->path)));
        } else {
            add_own_file(*ref);
        }
    }

    // 15. Images that only the text names.
    if (opts_.scan_content_for_images && !content.isEmpty()) {
        // The addresses listed so far go to the scan, so this step has to follow step 14;
        // otherwise an image that is both attached and shown in the text could not be recognised
        // as already listed.
        QStringList known_urls;
        for (const FileEntry& entry : files) {
            known_urls << entry.url;
        }
        const QList<ContentImage> images =
            scan_content_images(content, post_id, opts_.api_url_input, known_urls,
                                opts_.cancellation_event.get(), log_callback());
        for (const ContentImage& image : images) {
            FileEntry entry;
            entry.url = image.url;
            entry.name = image.file_name;
            entry._original_name_for_log = image.file_name;
            entry._is_thumbnail = false;
            entry._from_content_scan = true;
            files << entry;
        }
    }

    // 16. Thumbnails only.
    if (opts_.download_thumbnails) {
        QList<FileEntry> kept;
        // With both options on, only images found in the text remain: three attached images and
        // one from the text leave one file. If the text gives none, the post ends here, and the
        // attached images are not used in their place.
        if (opts_.scan_content_for_images) {
            logger(QStringLiteral("   Mode: 'Download Thumbnails Only' + 'Scan Content for Images' "
                                  "active. Prioritizing images from content scan for post %1.")
                       .arg(post_id));
            std::copy_if(files.begin(), files.end(), std::back_inserter(kept),
                         [](const FileEntry& e) { return e._from_content_scan; });
            if (kept.isEmpty()) {
                logger(QStringLiteral("   -> No images found via content scan for post %1 in "
                                      "this combined mode.")
                           .arg(post_id));
                return {};
            }
        } else {
            logger(QStringLiteral("   Mode: 'Download Thumbnails Only' active. Filtering for API "
                                  "thumbnails for post %1.")
                       .arg(post_id));
            std::copy_if(files.begin(), files.end(), std::back_inserter(kept),
                         [](const FileEntry& e) { return e._is_thumbnail; });
            if (kept.isEmpty()) {
                logger(QStringLiteral("   -> No API image thumbnails found for post %1 in "
                                      "thumbnail-only mode.")
                           .arg(post_id));
                return {};
            }
        }
        files = kept;
    }

    // 17. The date-based style numbers files in the natural order of their names.
    if (opts_.manga_mode_active && opts_.manga_filename_style == MangaFilenameStyle::DateBased) {
        // "2.png" comes before "10.png". The sort has to run before the loop of step 21, which
        // takes its file indexes from this order. Being stable, it leaves files with equal names
        // in listing order, so the first one listed is also the one step 19 keeps.
        std::stable_sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) {
            return natural_sort_less(a.api_name(), b.api_name());
        });
        logger(QStringLiteral("   Manga Date Mode: Sorted %1 files within post %2 by original name "
                              "for sequential numbering.")
                   .arg(files.size())
                   .arg(post_id));
    }

    // 18.
    if (files.isEmpty()) {
        logger(QStringLiteral("   No files found to download for post %1.").arg(post_id));
        return {};
    }

    // 19. The same API name twice in one post is fetched once.
    WorkerResult result;
    QList<FileEntry> unique_files;
    QSet<QString> seen_names;
    for (const FileEntry& entry : files) {
        const QString name = entry.api_name();
        // The first entry with a name wins. The post's own files were listed before the images
        // from the text, so an attachment is preferred to an image of the same name found there.
        // The comparison is exact: "A.png" and "a.png" are both kept.
        if (seen_names.contains(name)) {
            logger(QStringLiteral("   -> Skip Duplicate Original Name (within post %1): '%2' "
                                  "already processed/listed for this post.")
                       .arg(post_id, name));
            ++result.skipped;
            result.files << skipped_file_report(post_id, entry);
            continue;
        }
        seen_names.insert(name);
        unique_files << entry;
    }
    if (unique_files.isEmpty()) {
        logger(QStringLiteral("   All files for post %1 were duplicate original names or skipped "
                              "earlier.")
                   .arg(post_id));
        return result;
    }

    // 20.
    const int n = unique_files.size();
    logger(QStringLiteral("   Identified %1 unique original file(s) for potential download from "
                          "post %2.")
               .arg(n)
               .arg(post_id));

    // 21. Per-file decision and dispatch on the post's own pool.
    CounterCellPtr date_counter;
    CounterCellPtr global_counter;
    if (opts_.manga_mode_active && opts_.manga_filename_style == MangaFilenameStyle::DateBased) {
        date_counter = opts_.manga_date_file_counter_ref;
    } else if (opts_.manga_mode_active &&
               opts_.manga_filename_style == MangaFilenameStyle::PostTitleGlobalNumbering) {
        // Global numbering falls back to the date counter when it has no counter of its own.
        global_counter = opts_.manga_global_file_counter_ref ? opts_.manga_global_file_counter_ref
                                                             : opts_.manga_date_file_counter_ref;
    }

    // Files go to the pool a few at a time: a post with a million attachments must not hold a
    // waiting task (with its copies of the entry, folder and headers) for each of them at once.
    const int file_threads = std::max(1, opts_.num_file_threads);
    const std::size_t in_flight_limit =
        static_cast<std::size_t>(FILE_TASKS_QUEUED_PER_THREAD) * file_threads;
    ThreadPool pool(file_threads, QStringLiteral("P%1File_").arg(post_id));
    AsCompleted<FileResult> completed;
    // AsCompleted hands out only the next finished task. This second list makes it possible to
    // reach all the others, to cancel them and to look through them after a cancel. Each task must
    // therefore be entered in both.
    std::vector<Future<FileResult>> in_flight;  // submitted and not yet gathered

    // 22. Gathers the next finished task, in completion order. False once cancellation is seen:
    // the tasks that have not started are cancelled, and nothing more is counted.
    auto gather_next = [&]() -> bool {
        const std::optional<Future<FileResult>> future = completed.next();
        if (!future) {
            return true;
        }
        // The task leaves the list before it is counted, so that the last loop over in_flight
        // cannot count it a second time. The search has to succeed, since erasing the end position
        // is undefined; it does because each task is added to both lists.
        in_flight.erase(std::find(in_flight.begin(), in_flight.end(), *future));
        if (check_cancel()) {
            for (const Future<FileResult>& pending : in_flight) {
                pending.cancel();
            }
            in_flight.push_back(*future);  // counted below with the others still under way
            return false;
        }
        if (future->cancelled()) {
            logger(QStringLiteral("   File download task for post %1 was cancelled.").arg(post_id));
            ++result.skipped;
            return true;
        }
        try {
            // An exception thrown inside the task comes out again at this call, which is why it
            // stands within the try block.
            const FileResult& file = future->result();
            result.downloaded += file.downloaded;
            result.skipped += file.skipped;
            result.files << file.report;
            if (file.failed()) {
                ++result.failed;
            }
            if (file.kept_original && file.downloaded > 0 && !file.name.isEmpty()) {
                result.kept_original_names << file.name;
            }
            // A job for a later attempt is passed on only when the status asks for it and the
            // downloader supplied one. Other failures show up in the counts and reports alone.
            if (file.status == FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER && file.retry_job) {
                result.retry_jobs << *file.retry_job;
            }
        } catch (...) {
            const QString error = exception_text(std::current_exception());
            logger(QStringLiteral("❌ File download task for post %1 resulted in error: %2")
                       .arg(post_id, error));
            // A task that threw counts once as skipped and once as failed. The two numbers
            // overlap, so they must not be added up to get a total of files.
            ++result.skipped;
            ++result.failed;
            // The finished task does not tell which entry it was for, so this report carries only
            // the post, the outcome and the reason.
            FileReport report;
            report.post_id = post_id;
            report.outcome = FileOutcome::Failed;
            report.reason = QStringLiteral("unexpected error: %1").arg(error);
            result.files << report;
        }
        return true;
    };

    bool gathering = true;
    for (int i = 0; i < n && gathering; ++i) {
        const FileEntry& entry = unique_files[i];
        const QString file_name = entry.api_name();
        if (_check_pause(
                QStringLiteral("File processing loop for post %1, file %2").arg(post_id).arg(i)) ||
            check_cancel()) {
            // Leaving here does not clear "gathering". The tasks already submitted still pass
            // through gather_next in the second part of step 22, and that is where a cancel is
            // noticed for them.
            break;
        }

        // b. The character filter of the file.
        bool candidate = false;
        std::optional<FilterEntry> matched;
        // Sets candidate and matched in the enclosing loop, from the first filter in list order
        // that the file name matches. The label only goes into the log line.
        auto match_by_name = [&](const QString& scope_label) {
            for (const FilterEntry& filter : filters) {
                if (const std::optional<QString> term = filename_match_term(filter, file_name)) {
                    candidate = true;
                    matched = filter;
                    logger(QStringLiteral("   File '%1' matches char filter term '%2' (from '%3'). "
                                          "Scope: %4.")
                               .arg(file_name, *term, filter.name, scope_label));
                    return;
                }
            }
        };
        // Step 7 has made sure that the Title and Comments scopes have their entry by now, so
        // those branches accept each file and settle which entry names its folder. Only Files and
        // Both can drop single files here.
        if (!have_filters) {
            candidate = true;
        } else if (scope == CharFilterScope::Files) {
            match_by_name(QStringLiteral("Files"));
        } else if (scope == CharFilterScope::Title) {
            if (title_entry) {
                candidate = true;
                matched = title_entry;
                logger(QStringLiteral("   File '%1' is candidate because post title matched. "
                                      "Scope: Title.")
                           .arg(file_name));
            }
        } else if (scope == CharFilterScope::Both) {
            // A title match takes precedence over the file's own name. If the title matched Alice,
            // "bob.png" goes to Alice's folder even when there is a filter for Bob.
            if (title_entry) {
                candidate = true;
                matched = title_entry;
                logger(QStringLiteral("   File '%1' is candidate because post title matched. "
                                      "Scope: Both (Title part).")
                           .arg(file_name));
            } else {
                match_by_name(QStringLiteral("Both (File part)"));
            }
        } else if (scope == CharFilterScope::Comments) {
            if (file_match_entry) {
                candidate = true;
                matched = file_match_entry;
                logger(QStringLiteral("   File '%1' is candidate because a file in this post "
                                      "matched char filter (Overall Scope: Comments).")
                           .arg(file_name));
            } else if (comment_entry) {
                candidate = true;
                matched = comment_entry;
                logger(QStringLiteral("   File '%1' is candidate because post comments matched "
                                      "char filter (Overall Scope: Comments).")
                           .arg(file_name));
            }
        }
        if (!candidate) {
            logger(QStringLiteral("   -> Skip File (Char Filter Scope '%1'): '%2' no match.")
                       .arg(scope.text(), file_name));
            ++result.skipped;
            result.files << skipped_file_report(post_id, entry);
            continue;
        }

        // c. The target folder.
        QString folder = opts_.download_root;
        if (opts_.use_subfolders) {
            QString subfolder;
            // The first source that applies names the folder. A custom name counts only when the
            // typed address pointed at a single post, and it then overrides the character folders.
            // Names taken from the title are used when no filters are set. If no source applies,
            // the file stays in the download root.
            if (opts_.target_post_id_from_initial_url && opts_.custom_folder_name &&
                !opts_.custom_folder_name->isEmpty()) {
                subfolder = *opts_.custom_folder_name;
            } else if (matched) {
                subfolder = clean_folder_name(matched->name);
            } else if (title_entry) {
                subfolder = clean_folder_name(title_entry->name);
            } else if (!base_folder_names.isEmpty()) {
                subfolder = base_folder_names.first();
            }
            if (!subfolder.isEmpty()) {
                folder = QDir(folder).filePath(subfolder);
            }
        }
        // The folder of the post goes inside the character folder, if there is one. With the root
        // "/d", the entry "Alice" and the title "Day 1", and if cleaning leaves the names as they
        // are, the result is "/d/Alice/Day 1"; without subfolders it is "/d/Day 1".
        if (opts_.use_post_subfolders) {
            folder = QDir(folder).filePath(clean_folder_name(title));
        }

        // d-e. Hand the file to the pool once there is room among the tasks in flight.
        while (gathering && completed.remaining() >= in_flight_limit) {
            gathering = gather_next();
        }
        if (!gathering) {
            break;
        }
        // The task may run after this pass of the loop has ended, when folder is gone and i has
        // moved on, so the values are captured as copies. Only the worker itself is held by
        // pointer, which means that process() must not return before the pool has finished.
        in_flight.push_back(pool.submit(
            [this, entry, folder, headers, post_id, title, i, n, date_counter, global_counter]() {
                return _download_single_file(entry, folder, headers, post_id,
                                             opts_.skip_current_file_flag, title, i, n,
                                             date_counter, std::nullopt, global_counter);
            }));
        completed.add(in_flight.back());
    }

    // 22. Gather the rest in completion order.
    while (gathering && completed.remaining() > 0) {
        gathering = gather_next();
    }
    // This has to come before the loop below, which counts only tasks that are done, and before
    // the return, because the tasks still use this worker.
    pool.shutdown(true);
    if (!gathering) {
        // Files that were already under way when the download was cancelled and got saved still
        // count: the summary of a cancelled download names what is on disk. (Files that only
        // ended because of the cancel are not counted as skipped.)
        for (const Future<FileResult>& future : in_flight) {
            if (!future.done() || future.cancelled()) {
                continue;
            }
            try {
                const FileResult& file = future.result();
                // Only the number of saved files and the original names kept are taken over from
                // these tasks. Their reports, skip and failure counts and retry jobs stay out of
                // the result.
                result.downloaded += file.downloaded;
                if (file.kept_original && file.downloaded > 0 && !file.name.isEmpty()) {
                    result.kept_original_names << file.name;
                }
            } catch (...) {
                // Its error was its own; it saved nothing.
            }
        }
    }

    // 23. Clear the file progress display.
    _emit_signal(EVENT_FILE_PROGRESS, QString(), file_progress_absent());

    // 24.
    if (check_cancel()) {
        logger(QStringLiteral("   Post %1 processing interrupted/cancelled.").arg(post_id));
    } else {
        logger(QStringLiteral("   Post %1 Summary: Downloaded=%2, Skipped Files=%3")
                   .arg(post_id)
                   .arg(result.downloaded)
                   .arg(result.skipped));
    }
    return result;
}
