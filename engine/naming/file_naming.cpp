/*
 * Turns the names the site gives into names for the disk, in two stages. styled_file_name() picks
 * a name by the manga style and falls back to the cleaned API name where the style lacks what it
 * needs. file_name_on_disk() then takes out the unwanted words and passes the result to
 * safe_disk_file_name(), which makes it usable as one path component and fits its length. Lengths
 * are counted in UTF-8 bytes, while cuts fall between whole characters. The only state is in the
 * numbering counters passed in, so naming one file twice in a numbering style uses up two numbers.
 */
#include "engine/naming/file_naming.h"

#include "engine/naming/names.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace {

const QString UNTITLED_FILE_NAME = QStringLiteral("untitled_file");

}  // namespace

QString name_with_suffix(const QString& name, int n) {
    // The extension carries its own dot, so the format adds none: "page.png" with 2 becomes
    // "page_2.png".
    const NameParts parts = split_extension(name);
    return QStringLiteral("%1_%2%3").arg(parts.base).arg(n).arg(parts.extension);
}

bool cleans_to_something(const QString& text) {
    // The text is walked by code points, not by QChar, so a letter outside the basic plane is
    // judged whole instead of as two surrogate halves.
    for (const uint c : text.toUcs4()) {
        if (QChar::isSpace(c)) {
            continue;
        }
        if (is_word_character(c) || c == '-' || c == '_' || c == '.' || c == '(' || c == ')') {
            return true;
        }
    }
    return false;
}

// Words are removed as plain substrings, not as whole words: "art" also shortens "party" to "py".
// For "My_Cool-Art.v2.png" without "cool", the base goes from "My_-Art.v2" to "My Art v2", and
// ".png" is put back untouched.
QString remove_words_from_file_name(const QString& name, const QStringList& words) {
    static const QRegularExpression separators(QStringLiteral("[_.\\s-]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const NameParts parts = split_extension(name);
    QString base = parts.base;
    for (const QString& word : words) {
        if (!word.isEmpty()) {
            base.remove(word, Qt::CaseInsensitive);
        }
    }
    base.replace(separators, QStringLiteral(" "));
    base.replace(spaces, QStringLiteral(" "));
    base = base.trimmed();
    // A base that shrank to the bare extension text counts as lost too: "art_png.png" without
    // "art" would leave "png.png", so the full old name is returned, separators included.
    if (!base.isEmpty() && base != parts.extension.mid(1)) {
        return base + parts.extension;
    }
    return name;
}

QString file_name_on_disk(const QString& name, const QStringList& words_to_remove) {
    // With no words the removal is skipped as a whole, because it would still rewrite separators:
    // "a_b.png" would become "a b.png".
    if (words_to_remove.isEmpty()) {
        return safe_disk_file_name(name);
    }
    return safe_disk_file_name(remove_words_from_file_name(name, words_to_remove));
}

// Takes the prefix as the user wrote it and cleans it here. Number 7 with prefix "Vol" and ".jpg"
// gives "Vol 007.jpg", without a prefix "007.jpg"; 1234 is padded no further and keeps its four
// digits.
QString date_based_file_name(const QString& manga_date_prefix, qint64 number, const QString& ext) {
    const QString prefix = manga_name_prefix_on_disk(manga_date_prefix);
    const QString number_text = QString::number(number).rightJustified(3, QLatin1Char('0'));
    return prefix.isEmpty() ? number_text + ext : prefix + QLatin1Char(' ') + number_text + ext;
}

StyledFileName styled_file_name(const FileNameInputs& in) {
    StyledFileName out;
    // Returns a copy of `out`, so flags and log lines have to be set before this is called.
    auto done = [&out](const QString& name) {
        out.name = name;
        return out;
    };
    const QString clean_api_name = clean_filename(in.api_name);
    // Taken from the cleaned API name, so a style that replaces the base still keeps the file's
    // own extension.
    const QString ext = split_extension(clean_api_name).extension;
    const QString prefix = in.manga_date_prefix.trimmed();
    auto number_text = [](qint64 number) {
        return QString::number(number).rightJustified(3, QLatin1Char('0'));
    };
    auto counter_text = [](const CounterCellPtr& counter) {
        return counter ? QStringLiteral("CounterCell(next=%1)").arg(counter->peek())
                       : QStringLiteral("absent");
    };
    // Leaves before the styles are looked at, so no counter moves outside manga mode.
    if (!in.manga_mode_active) {
        return done(clean_api_name);
    }
    const MangaFilenameStyleChoice& style = in.manga_filename_style;
    if (style == MangaFilenameStyle::OriginalName) {
        // Set ahead of the prefix checks, so it holds for the prefixed name, the bare name and the
        // fallback with a warning alike.
        out.kept_original = true;
        if (prefix.isEmpty()) {
            return done(clean_api_name);
        }
        if (cleans_to_something(prefix)) {
            return done(clean_filename(prefix) + QLatin1Char(' ') + clean_api_name);
        }
        out.log_lines
            << (QStringLiteral(
                    "⚠️ Manga Original Name Mode: Provided prefix '%1' was empty after "
                    "cleaning. Using original name only.")
                    .arg(in.manga_date_prefix));
        return done(clean_api_name);
    }
    if (style == MangaFilenameStyle::PostTitle) {
        const QString title = in.post_title.trimmed();
        if (title.isEmpty()) {
            out.log_lines
                << (QStringLiteral(
                        "⚠️ Manga mode (Post Title Style): Post title missing for post %1. "
                        "Using cleaned original filename '%2'.")
                        .arg(in.post_id, clean_api_name));
            return done(clean_api_name);
        }
        const QString base = clean_filename(title);
        // The first file, index 0, has the bare title and the later ones carry their index: three
        // files of "Finale" become "Finale.jpg", "Finale_1.jpg" and "Finale_2.jpg".
        if (in.num_files_in_this_post > 1 && in.file_index_in_post > 0) {
            return done(QStringLiteral("%1_%2%3").arg(base).arg(in.file_index_in_post).arg(ext));
        }
        return done(base + ext);
    }
    if (style == MangaFilenameStyle::DateBased) {
        // Checked before a number is taken, as the pointer may be null. `date_numbered` stays
        // false on this way out, so the caller can tell that no number was used.
        if (!in.manga_date_file_counter_ref) {
            out.log_lines
                << (QStringLiteral(
                        "⚠️ Manga Date Mode: Counter ref not provided or malformed for "
                        "'%1'. Using original. Ref: %2")
                        .arg(in.api_name, counter_text(in.manga_date_file_counter_ref)));
            out.log_lines
                << (QStringLiteral(
                        "⚠️ Manga mode (Date Based Style Fallback): Using cleaned original "
                        "filename '%1' for post %2.")
                        .arg(clean_api_name, in.post_id));
            return done(clean_api_name);
        }
        const qint64 number = in.manga_date_file_counter_ref->take_next();
        // Only the warning is decided here: a blank prefix is an ordinary choice and passes
        // without one. date_based_file_name() judges the prefix again and leaves an unusable one
        // out of the name.
        if (!prefix.isEmpty() && !cleans_to_something(prefix)) {
            out.log_lines << (QStringLiteral(
                                  "⚠️ Manga Date Mode: Provided prefix '%1' was empty after "
                                  "cleaning. Using number only.")
                                  .arg(in.manga_date_prefix));
        }
        out.date_numbered = true;
        return done(date_based_file_name(in.manga_date_prefix, number, ext));
    }
    if (style == MangaFilenameStyle::PostTitleGlobalNumbering) {
        if (!in.manga_global_file_counter_ref) {
            out.log_lines << (QStringLiteral(
                                  "⚠️ Manga Title+GlobalNum Mode: Counter ref not provided or "
                                  "malformed for '%1'. Using original. Ref: %2")
                                  .arg(in.api_name,
                                       counter_text(in.manga_global_file_counter_ref)));
            return done(clean_api_name);
        }
        const QString title = in.post_title.trimmed();
        // A blank title needs no warning in this style, since the number already tells the files
        // apart: number 12 gives "post_012.png".
        const QString clean_title =
            clean_filename(title.isEmpty() ? QStringLiteral("post") : title);
        return done(QStringLiteral("%1_%2%3").arg(
            clean_title, number_text(in.manga_global_file_counter_ref->take_next()), ext));
    }
    // Reached when the style equals none of the four above; the file still gets a usable name.
    out.log_lines << (QStringLiteral(
                          "⚠️ Manga mode: Unknown filename style '%1'. Defaulting to original "
                          "filename for '%2'.")
                          .arg(style.text(), in.api_name));
    return done(clean_api_name);
}

namespace {

// The longest start of `text` whose UTF-8 form fits `budget` bytes, cut at a grapheme boundary
// so that no character is split and no letter loses its combining marks.
QString cut_to_bytes(const QString& text, int budget) {
    // `cut` is the last boundary accepted and `bytes` the UTF-8 size of the text before it. With
    // "aéb" and a budget of 3, "a" brings the sum to 1 and "é" to 3, "b" would make it 4, so "aé"
    // is returned.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int cut = 0;
    int bytes = 0;
    int position = 0;
    while ((position = finder.toNextBoundary()) > 0) {
        // Code points the boundary finder's tables do not know may get a boundary between the
        // two halves of their surrogate pair: a cut there would split the character (and the
        // halves, counted alone, would not add up to its UTF-8 size).
        if (position < text.size() && text.at(position).isLowSurrogate() &&
            text.at(position - 1).isHighSurrogate()) {
            // `cut` stays where it was, so the next piece holds both halves of the pair and is
            // measured as one character.
            continue;
        }
        const int piece = text.midRef(cut, position - cut).toUtf8().size();
        // The first piece that does not fit ends the loop, even if a later one were smaller, so
        // the result is a true start of the text. It is empty when the very first character
        // exceeds the budget.
        if (bytes + piece > budget) {
            break;
        }
        bytes += piece;
        cut = position;
    }
    return text.left(cut);
}

}  // namespace

QString manga_name_prefix_on_disk(const QString& prefix) {
    const QString trimmed = prefix.trimmed();
    // Usability is judged on the text before cleaning; the date style relies on the empty result
    // to leave out both the prefix and the space behind it.
    if (trimmed.isEmpty() || !cleans_to_something(trimmed)) {
        return QString();
    }
    return clean_filename(trimmed);
}

QString fit_name_to_byte_limit(const QString& name, int max_bytes) {
    if (name.toUtf8().size() <= max_bytes) {
        return name;
    }
    const NameParts parts = split_extension(name);
    // What the extension leaves for the base: "longname.png" at 10 bytes has 10 - 4 = 6 left and
    // becomes "longna.png".
    const int budget = max_bytes - parts.extension.toUtf8().size();
    if (budget < 1) {
        // An extension that long is no extension worth keeping.
        return cut_to_bytes(name, max_bytes).trimmed();
    }
    // A cut may fall right behind a space, which would then stand before the extension; trimming
    // only shortens, so the limit still holds.
    return cut_to_bytes(parts.base, budget).trimmed() + parts.extension;
}

QString safe_disk_file_name(const QString& name) {
    QString safe = name;
    // An empty name also has as many dots as characters (none), hence the separate test for it.
    const bool only_dots = !safe.isEmpty() && safe.count(QLatin1Char('.')) == safe.size();
    // Only names that cannot be one path component are cleaned; others keep their characters as
    // the earlier stages left them.
    if (safe.isEmpty() || only_dots || safe.contains(QLatin1Char('/')) || safe.contains(QChar(0)) ||
        safe.contains(QLatin1Char('\\'))) {
        safe = clean_filename(safe);
        if (safe.isEmpty() || safe.count(QLatin1Char('.')) == safe.size()) {
            safe = UNTITLED_FILE_NAME;
        }
    }
    // With these constants the limit is 255 - 15 = 240 bytes, so "_12345" and ".part" behind it
    // reach 251 at most.
    const int limit = FILE_SYSTEM_NAME_MAX_BYTES - FILE_NAME_RESERVED_BYTES;
    safe = fit_name_to_byte_limit(safe, limit);
    // Cutting and trimming can leave nothing before the extension, for instance when the first
    // character needs more bytes than the extension leaves free.
    if (safe.isEmpty() || split_extension(safe).base.isEmpty()) {
        // The placeholder base makes the name longer again: it is fitted once more (an
        // extension that leaves no room for it is cut together with it).
        safe = fit_name_to_byte_limit(UNTITLED_FILE_NAME + split_extension(safe).extension, limit);
    }
    return safe;
}

QString fit_folder_path_to_filesystem(const QString& folder) {
    // The leading "/" of an absolute path yields an empty first component, which passes unchanged
    // and brings the slash back when the parts are joined.
    QStringList components = folder.split(QLatin1Char('/'));
    bool changed = false;
    for (QString& component : components) {
        // Folders may use the full 255 bytes, as no room is set aside here for a suffix or
        // ".part".
        if (component.toUtf8().size() > FILE_SYSTEM_NAME_MAX_BYTES) {
            // Folder names have no extension to keep: the whole name is cut.
            component = cut_to_bytes(component, FILE_SYSTEM_NAME_MAX_BYTES).trimmed();
            changed = true;
        }
    }
    return changed ? components.join(QLatin1Char('/')) : folder;
}
