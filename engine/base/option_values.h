#pragma once

// The closed option sets of a download and the option values shared by the engine, the window
// and the settings store. The sets are enums; their texts live in one table each below, and
// appear only where the settings store keeps them and where the log lines name them.

#include <QString>

#include <optional>
#include <utility>

// Which files of a post are fetched ("🔗 Only Links" is not a mode of its own: a links-only
// run reads no files at all and runs as All).
enum class FileFilterMode { All, Image, Video, Archive, Audio };

// Where skip words apply.
enum class SkipWordsScope { Files, Posts, Both };

// Where character filters apply.
enum class CharFilterScope { Files, Title, Both, Comments };

// How manga mode names the files.
enum class MangaFilenameStyle { PostTitle, OriginalName, PostTitleGlobalNumbering, DateBased };

// The text of each value. The scopes and the style are stored in the settings by these texts,
// and the log lines name every value by them, so the texts are part of the stored format.
template <typename Set>
struct OptionTexts;

template <>
struct OptionTexts<FileFilterMode> {
    static constexpr std::pair<FileFilterMode, const char*> rows[] = {
        {FileFilterMode::All, "all"},     {FileFilterMode::Image, "image"},
        {FileFilterMode::Video, "video"}, {FileFilterMode::Archive, "archive"},
        {FileFilterMode::Audio, "audio"},
    };
};

template <>
struct OptionTexts<SkipWordsScope> {
    static constexpr std::pair<SkipWordsScope, const char*> rows[] = {
        {SkipWordsScope::Files, "files"},
        {SkipWordsScope::Posts, "posts"},
        {SkipWordsScope::Both, "both"},
    };
};

template <>
struct OptionTexts<CharFilterScope> {
    static constexpr std::pair<CharFilterScope, const char*> rows[] = {
        {CharFilterScope::Title, "title"},
        {CharFilterScope::Files, "files"},
        {CharFilterScope::Both, "both"},
        {CharFilterScope::Comments, "comments"},
    };
};

template <>
struct OptionTexts<MangaFilenameStyle> {
    static constexpr std::pair<MangaFilenameStyle, const char*> rows[] = {
        {MangaFilenameStyle::PostTitle, "post_title"},
        {MangaFilenameStyle::OriginalName, "original_name"},
        {MangaFilenameStyle::DateBased, "date_based"},
        {MangaFilenameStyle::PostTitleGlobalNumbering, "post_title_global_numbering"},
    };
};

template <typename Set>
QString option_text(Set value) {
    for (const auto& [member, text] : OptionTexts<Set>::rows) {
        if (member == value) {
            return QString::fromLatin1(text);
        }
    }
    return QString();
}

// The value a text names exactly; nothing for any other text.
template <typename Set>
std::optional<Set> option_from_text(const QString& text) {
    for (const auto& [member, member_text] : OptionTexts<Set>::rows) {
        if (text == QLatin1String(member_text)) {
            return member;
        }
    }
    return std::nullopt;
}

// Whether a text (a stored value) names `member`.
template <typename Set>
bool text_names(const QString& text, Set member) {
    return option_from_text<Set>(text) == member;
}

// A value of a stored option set as the settings store may hold it: a member of the set, or a
// stored text outside the set. Such a text is used unchanged: the window shows the option's
// unknown state, the download treats it as none of the members (no skip scope applies, no
// style names the files) and the log lines quote it as it stands.
template <typename Set>
class OptionChoice {
  public:
    OptionChoice(Set value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // The member a text names, or the text kept as an unknown value.
    static OptionChoice from_text(const QString& text) {
        OptionChoice choice(Set{});
        choice.value_ = option_from_text<Set>(text);
        if (!choice.value_) {
            choice.unknown_text_ = text;
        }
        return choice;
    }

    // The member; nothing for a text outside the set.
    const std::optional<Set>& value() const { return value_; }
    // The member's text, or the unknown text as it was given.
    QString text() const { return value_ ? option_text(*value_) : unknown_text_; }

    friend bool operator==(const OptionChoice& a, Set b) { return a.value_ == b; }
    friend bool operator!=(const OptionChoice& a, Set b) { return !(a == b); }
    friend bool operator==(const OptionChoice& a, const OptionChoice& b) {
        return a.value_ == b.value_ && a.unknown_text_ == b.unknown_text_;
    }
    friend bool operator!=(const OptionChoice& a, const OptionChoice& b) { return !(a == b); }

  private:
    std::optional<Set> value_;
    QString unknown_text_;
};

using SkipWordsScopeChoice = OptionChoice<SkipWordsScope>;
using CharFilterScopeChoice = OptionChoice<CharFilterScope>;
using MangaFilenameStyleChoice = OptionChoice<MangaFilenameStyle>;

inline const QString MANGA_DATE_PREFIX_DEFAULT = QString();

// Outcome of one file job.
inline const QString FILE_DOWNLOAD_STATUS_SUCCESS = QStringLiteral("success");
inline const QString FILE_DOWNLOAD_STATUS_SKIPPED = QStringLiteral("skipped");
inline const QString FILE_DOWNLOAD_STATUS_FAILED_RETRYABLE_LATER =
    QStringLiteral("failed_retry_later");

// Size limits.
constexpr int MAX_FILENAME_COMPONENT_LENGTH = 150;
constexpr qint64 MIN_SIZE_FOR_MULTIPART_DOWNLOAD = 10485760;  // 10 MiB, strictly more
constexpr int MAX_PARTS_FOR_MULTIPART_DOWNLOAD = 15;
