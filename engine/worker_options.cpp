/*
 * Converts worker options between a typed WorkerOptions object and a map from option name to
 * std::any. visit_options holds one table of names, fields and absence rules, and the name lists,
 * the reader and the writer all walk it, so they agree on names and order. When a map is read, the
 * field's type picks the read_value overload, and problems are gathered as text instead of
 * stopping at the first. Neither conversion creates missing shared objects;
 * fill_absent_shared_state is a separate call.
 */
#include "engine/worker_options.h"

#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace {

// ---------------------------------------------------------------------------------------
// Reading one value out of a std::any
// ---------------------------------------------------------------------------------------

bool is_absent_value(const std::any& value) {
    // A std::any made from std::nullopt or nullptr does hold a value, so has_value() alone would
    // let both through to the readers.
    return !value.has_value() || value.type() == typeid(std::nullopt_t) ||
           value.type() == typeid(std::nullptr_t);
}

// Each reader stores the value into the field and returns an empty text, or returns what was
// expected. Absent values are handled by the caller.

QString read_value(QString& field, const std::any& value) {
    // any_cast matches the stored type exactly and converts nothing, so each accepted form needs
    // its own test. A string literal put into a std::any arrives as const char*.
    if (const auto* text = std::any_cast<QString>(&value)) {
        field = *text;
    } else if (const auto* chars = std::any_cast<const char*>(&value)) {
        field = QString::fromUtf8(*chars);
    } else {
        return QStringLiteral("expected a text");
    }
    return QString();
}

QString read_value(bool& field, const std::any& value) {
    if (const auto* flag = std::any_cast<bool>(&value)) {
        field = *flag;
        return QString();
    }
    return QStringLiteral("expected a truth value");
}

QString read_value(int& field, const std::any& value) {
    // The widest of the three accepted types, so each fits before the range is checked. Other
    // number types, such as short or unsigned, are refused.
    long long number = 0;
    if (const auto* i = std::any_cast<int>(&value)) {
        number = *i;
    } else if (const auto* l = std::any_cast<long>(&value)) {
        number = *l;
    } else if (const auto* ll = std::any_cast<long long>(&value)) {
        number = *ll;
    } else {
        return QStringLiteral("expected a whole number");
    }
    // 3000000000 held in a long long stops here; the cast below would otherwise give a different
    // number. The field is untouched on either error.
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return QStringLiteral("whole number out of range");
    }
    field = static_cast<int>(number);
    return QString();
}

QString read_value(QJsonObject& field, const std::any& value) {
    if (const auto* object = std::any_cast<QJsonObject>(&value)) {
        field = *object;
        return QString();
    }
    return QStringLiteral("expected a post record (QJsonObject)");
}

// A value given either plainly or wrapped in std::optional (an empty optional is absent and
// never reaches here).
template <typename T>
const T* plain_or_optional(const std::any& value) {
    // The result points into the std::any itself, so it lasts only while that value is unchanged.
    // The readers copy from it at once.
    if (const auto* plain = std::any_cast<T>(&value)) {
        return plain;
    }
    if (const auto* wrapped = std::any_cast<std::optional<T>>(&value)) {
        return wrapped->has_value() ? &**wrapped : nullptr;
    }
    return nullptr;
}

QString read_value(FilterList& field, const std::any& value) {
    if (const auto* list = plain_or_optional<FilterList>(value)) {
        field = *list;
        return QString();
    }
    return QStringLiteral("expected a list of filter entries");
}

QString read_value(QStringList& field, const std::any& value) {
    if (const auto* list = plain_or_optional<QStringList>(value)) {
        field = *list;
        return QString();
    }
    return QStringLiteral("expected a list of texts");
}

QString read_value(QSet<QString>& field, const std::any& value) {
    if (const auto* set = plain_or_optional<QSet<QString>>(value)) {
        field = *set;
        return QString();
    }
    return QStringLiteral("expected a set of texts");
}

QString read_value(std::optional<QString>& field, const std::any& value) {
    // A present but empty text gives a filled optional holding an empty QString, which stays
    // distinct from nullopt.
    if (const auto* text = plain_or_optional<QString>(value)) {
        field = *text;
    } else if (const auto* chars = std::any_cast<const char*>(&value)) {
        field = QString::fromUtf8(*chars);
    } else {
        return QStringLiteral("expected a text");
    }
    return QString();
}

// A member of a closed set: the member itself or its text.
QString read_value(FileFilterMode& field, const std::any& value) {
    QString text;
    if (const auto* mode = std::any_cast<FileFilterMode>(&value)) {
        field = *mode;
        return QString();
    }
    // text is a QString, so this calls the plain text reader, which takes QString and const char*.
    // A text that option_from_text does not know falls through to the error.
    if (read_value(text, value).isEmpty()) {
        if (const std::optional<FileFilterMode> mode = option_from_text<FileFilterMode>(text)) {
            field = *mode;
            return QString();
        }
    }
    return QStringLiteral("expected a file filter mode");
}

// A stored choice: the member, the choice, or its text (kept even outside the set).
template <typename Set>
QString read_value(OptionChoice<Set>& field, const std::any& value) {
    QString text;
    if (const auto* member = std::any_cast<Set>(&value)) {
        field = *member;
    } else if (const auto* choice = std::any_cast<OptionChoice<Set>>(&value)) {
        field = *choice;
    } else if (read_value(text, value).isEmpty()) {
        field = OptionChoice<Set>::from_text(text);
    } else {
        return QStringLiteral("expected a member of the option's set or its text");
    }
    return QString();
}

template <typename T>
QString read_value(std::shared_ptr<T>& field, const std::any& value) {
    // The element type must match exactly: a shared_ptr to a derived class is refused although it
    // would convert. The copy shares ownership, so the options and the map refer to the same
    // object.
    if (const auto* pointer = std::any_cast<std::shared_ptr<T>>(&value)) {
        field = *pointer;
        return QString();
    }
    return QStringLiteral("expected a shared object of the option's kind");
}

QString read_value(WorkerEmitter& field, const std::any& value) {
    if (const auto* emitter = std::any_cast<WorkerEmitter>(&value)) {
        field = *emitter;
    } else if (const auto* queue = std::any_cast<WorkerEventQueuePtr>(&value)) {
        field = WorkerEmitter(*queue);
    } else if (const auto* post_signals = std::any_cast<PostProcessorSignals*>(&value)) {
        // any_cast does not see base classes, so this pointer type needs its own test. Pointers to
        // other QObject classes must be cast to QObject* before they are stored.
        field = WorkerEmitter(static_cast<QObject*>(*post_signals));
    } else if (const auto* object = std::any_cast<QObject*>(&value)) {
        field = WorkerEmitter(*object);
    } else {
        return QStringLiteral("expected a queue or a signal object");
    }
    return QString();
}

// ---------------------------------------------------------------------------------------
// The field table
// ---------------------------------------------------------------------------------------

enum class Absent { allowed, refused };

// Calls visit(name, field, absent_rule) for every option, in the fixed order.
template <typename Options, typename Visitor>
void visit_options(Options& o, Visitor&& visit) {
    // Options is a template parameter so that one table serves a const object when writing and a
    // changeable one when reading. The absence rule concerns a key that is present with an absent
    // value; whether the key must be there at all depends on the row's position.
    const Absent a = Absent::allowed;
    const Absent r = Absent::refused;
    // The first REQUIRED_WORKER_OPTION_COUNT rows are the required options. Adding, moving or
    // removing a row among them shifts that border, so the constant has to be kept in step.
    visit("post_data", o.post_data, r);
    visit("download_root", o.download_root, r);
    visit("known_names", o.known_names, r);
    visit("filter_character_list", o.filter_character_list, a);
    visit("emitter", o.emitter, a);  // an absent emitter is refused by the worker itself
    visit("unwanted_keywords", o.unwanted_keywords, a);
    visit("filter_mode", o.filter_mode, r);
    visit("skip_zip", o.skip_zip, r);
    visit("skip_rar", o.skip_rar, r);
    visit("use_subfolders", o.use_subfolders, r);
    visit("use_post_subfolders", o.use_post_subfolders, r);
    visit("target_post_id_from_initial_url", o.target_post_id_from_initial_url, a);
    visit("custom_folder_name", o.custom_folder_name, a);
    visit("compress_images", o.compress_images, r);
    visit("download_thumbnails", o.download_thumbnails, r);
    visit("service", o.service, r);
    visit("user_id", o.user_id, r);
    visit("pause_event", o.pause_event, a);
    visit("api_url_input", o.api_url_input, r);
    visit("cancellation_event", o.cancellation_event, r);
    visit("downloaded_files", o.downloaded_files, a);
    visit("downloaded_file_hashes", o.downloaded_file_hashes, a);
    visit("downloaded_files_lock", o.downloaded_files_lock, a);
    visit("downloaded_file_hashes_lock", o.downloaded_file_hashes_lock, a);
    visit("dynamic_character_filter_holder", o.dynamic_character_filter_holder, a);
    visit("skip_words_list", o.skip_words_list, a);
    visit("skip_words_scope", o.skip_words_scope, r);
    visit("show_external_links", o.show_external_links, r);
    visit("extract_links_only", o.extract_links_only, r);
    visit("num_file_threads", o.num_file_threads, r);
    visit("skip_current_file_flag", o.skip_current_file_flag, a);
    visit("manga_mode_active", o.manga_mode_active, r);
    visit("manga_filename_style", o.manga_filename_style, r);
    visit("char_filter_scope", o.char_filter_scope, r);
    visit("remove_from_filename_words_list", o.remove_from_filename_words_list, a);
    visit("allow_multipart_download", o.allow_multipart_download, r);
    visit("cookie_text", o.cookie_text, r);
    visit("use_cookie", o.use_cookie, r);
    visit("selected_cookie_file", o.selected_cookie_file, a);
    visit("app_base_dir", o.app_base_dir, a);
    visit("manga_date_prefix", o.manga_date_prefix, r);
    visit("manga_date_file_counter_ref", o.manga_date_file_counter_ref, a);
    visit("scan_content_for_images", o.scan_content_for_images, r);
    visit("manga_global_file_counter_ref", o.manga_global_file_counter_ref, a);
}

QStringList collect_names() {
    QStringList names;
    WorkerOptions options;
    visit_options(
        options, [&names](const char* name, auto&, Absent) { names << QString::fromLatin1(name); });
    return names;
}

// Whether a field holds its absent value (for the map form).
template <typename T>
bool holds_absent(const std::optional<T>& field) {
    return !field.has_value();
}
template <typename T>
bool holds_absent(const std::shared_ptr<T>& field) {
    return !field;
}
bool holds_absent(const WorkerEmitter& field) {
    return field.is_absent();
}
template <typename T>
bool holds_absent(const T&) {
    // Chosen only when no more specific overload fits, so an empty list, zero or false is written
    // to the map as a value. A new nullable field type needs its own overload.
    return false;
}

}  // namespace

const QStringList& worker_option_names() {
    static const QStringList names = collect_names();
    return names;
}

const QStringList& required_worker_option_names() {
    static const QStringList names = worker_option_names().mid(0, REQUIRED_WORKER_OPTION_COUNT);
    return names;
}

const QStringList& optional_worker_option_names() {
    // Starts where the required list stops, so the two lists share no position and together keep
    // the full order.
    static const QStringList names = worker_option_names().mid(REQUIRED_WORKER_OPTION_COUNT);
    return names;
}

void WorkerOptions::fill_absent_shared_state() {
    // Only null members are replaced, so objects handed in by the caller stay shared with it.
    // Other absent options, such as pause_event, are left as they are.
    if (!downloaded_files) {
        downloaded_files = make_shared_text_set();
    }
    if (!downloaded_file_hashes) {
        downloaded_file_hashes = make_shared_text_set();
    }
    if (!downloaded_files_lock) {
        downloaded_files_lock = make_shared_mutex();
    }
    if (!downloaded_file_hashes_lock) {
        downloaded_file_hashes_lock = make_shared_mutex();
    }
    if (!cancellation_event) {
        cancellation_event = std::make_shared<EventFlag>();
    }
}

WorkerOptionsBuild worker_options_from_map(const OptionMap& map) {
    WorkerOptionsBuild build;
    WorkerOptions options;
    int index = 0;
    visit_options(options, [&](const char* raw_name, auto& field, Absent absent_rule) {
        // index rises on every row, before any early return. With a count of 3, rows 0, 1 and 2
        // would be required and row 3 the first optional one.
        const bool required = index++ < REQUIRED_WORKER_OPTION_COUNT;
        const QString name = QString::fromLatin1(raw_name);
        const auto found = map.find(name);
        if (found == map.end()) {
            if (required) {
                build.missing << name;
            }
            return;  // an optional option keeps its default
        }
        const std::any& value = found->second;
        // An absent value differs from a missing key: here an allowed option is reset to Field(),
        // while a missing key keeps the default from WorkerOptions.
        if (is_absent_value(value)) {
            if (absent_rule == Absent::refused) {
                build.wrong_types << name + QStringLiteral(": must not be absent");
            } else {
                using Field = std::decay_t<decltype(field)>;
                // The lambda is compiled for every field type, refused ones included, so a type
                // without a default constructor would break the build without this check.
                if constexpr (std::is_default_constructible_v<Field>) {
                    field = Field();
                }
            }
            return;
        }
        const QString problem = read_value(field, value);
        if (!problem.isEmpty()) {
            // Gives a line such as "cancellation_event: expected a shared object of the option's
            // kind".
            build.wrong_types << name + QStringLiteral(": ") + problem;
        }
    });
    // Values were read into a local object, so a half-read set never reaches the caller. One
    // problem is enough to leave build.options as it was created.
    if (build.missing.isEmpty() && build.wrong_types.isEmpty()) {
        build.options = std::move(options);
    }
    return build;
}

OptionMap worker_options_to_map(const WorkerOptions& options) {
    OptionMap map;
    visit_options(options, [&map](const char* name, const auto& field, Absent) {
        // operator[] creates the key even when the field is absent, leaving an empty std::any.
        // Reading the map back then finds an absent value, not a missing option.
        std::any& slot = map[QString::fromLatin1(name)];
        if (!holds_absent(field)) {
            // The copy keeps the field's exact type, which is what the any_cast tests in
            // read_value match against.
            slot = field;
        }
    });
    return map;
}
