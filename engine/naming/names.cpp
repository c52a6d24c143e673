/*
 * Turns free text into names for folders and files, finds known names in titles and file names,
 * and reduces HTML to plain text. Word tests and length limits go by code points, so a surrogate
 * pair counts as one character and is not cut in half. Cleaning and whole-word search both rest on
 * is_word_character, so a change there moves what names keep and where matches begin and end. The
 * title functions lower-case the title, pick words or search for aliases, and pass the result
 * through clean_folder_name. For HTML, references are decoded first and tags removed after. No
 * function keeps state between calls.
 */
#include "engine/naming/names.h"

#include <QByteArray>
#include <QChar>
#include <QVector>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/base/option_values.h"

namespace {

// One row of the entity table: the name without its "&", and the UTF-8 text it stands for. Rows
// must be in strcmp order of `name`, because find_named_entity searches them by halves.
struct HtmlEntity {
    const char* name;
    const char* value;
};

#include "engine/naming/html_entities_table.inc"

using CodePoints = QVector<uint>;

const QString UNTITLED_FOLDER = QStringLiteral("untitled_folder");
const QString UNTITLED_FILE = QStringLiteral("untitled_file");
const QString UNCATEGORIZED = QStringLiteral("Uncategorized");

// These code points are non-spacing marks by category, so is_word_character has to exclude them by
// range.
bool is_variation_selector(uint c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_kept_punctuation(uint c) {
    return c == '-' || c == '_' || c == '.' || c == '(' || c == ')';
}

// Cleaning steps shared by folder and file names: keep word characters, white space and
// "-_.()", then trim and collapse white space to single spaces.
CodePoints cleaned_characters(const QString& name) {
    const CodePoints input = name.toUcs4();
    CodePoints out;
    out.reserve(input.size());
    bool pending_space = false;
    for (const uint c : input) {
        if (QChar::isSpace(c)) {
            // White space before the first kept character sets nothing, and a space still pending
            // at the end is never written. That is the whole trim.
            pending_space = !out.isEmpty();
            continue;
        }
        // Path separators such as "/" and "\" are dropped here, so the result is a single path
        // component. Dots pass, so "." and ".." are left to the callers.
        if (!is_word_character(c) && !is_kept_punctuation(c)) {
            // Deleted characters do not end a run of white space: "a / b" is "a b".
            continue;
        }
        if (pending_space) {
            out.append(' ');
            pending_space = false;
        }
        out.append(c);
    }
    return out;
}

QString from_code_points(const CodePoints& cps) {
    return QString::fromUcs4(cps.constData(), cps.size());
}

// Position of a UTF-16 unit as a sort key that follows code-point order.
uint code_point_order_key(ushort unit) {
    // Surrogates stand for code points above U+FFFF but sort below U+E000 as plain units. The two
    // ranges swap places: 0xD800-0xDFFF moves to 0xF800-0xFFFF, and 0xE000-0xFFFF moves to
    // 0xD800-0xF7FF. Thus U+FF21 (key 0xF721) comes before U+1F600 (first unit 0xD83D, key
    // 0xF83D).
    if (unit >= 0xD800) {
        return unit >= 0xE000 ? unit - 0x800u : unit + 0x2000u;
    }
    return unit;
}

// An index outside the text counts as a non-word position, which lets a word touch the start or
// end of the text.
bool is_word_at(const CodePoints& text, int index) {
    return index >= 0 && index < text.size() && is_word_character(text[index]);
}

bool is_boundary(const CodePoints& text, int index) {
    // A boundary lies between a word and a non-word character. A term that begins with "("
    // therefore needs a word character before it to match.
    return is_word_at(text, index - 1) != is_word_at(text, index);
}

bool contains_whole_word_cp(const CodePoints& text, const CodePoints& term) {
    // An empty term matches nothing. The size test also keeps `last` below from going negative.
    if (term.isEmpty() || term.size() > text.size()) {
        return false;
    }
    const int last = text.size() - term.size();
    for (int i = 0; i <= last; ++i) {
        // A hit inside a longer word does not end the search: for "art" in "start art", index 2
        // fails the boundary test and index 6 succeeds.
        if (std::equal(term.cbegin(), term.cend(), text.cbegin() + i) && is_boundary(text, i) &&
            is_boundary(text, i + term.size())) {
            return true;
        }
    }
    return false;
}

// Looks up a name exactly, case included; a trailing ";" is part of the name. Returns a pointer
// into the table, or null when there is no such row.
const HtmlEntity* find_named_entity(const QByteArray& name) {
    const auto* begin = std::begin(HTML_NAMED_ENTITIES);
    const auto* end = std::end(HTML_NAMED_ENTITIES);
    const auto* it =
        std::lower_bound(begin, end, name, [](const HtmlEntity& e, const QByteArray& n) {
            return std::strcmp(e.name, n.constData()) < 0;
        });
    // lower_bound gives the first row not less than the name, which may be a different name, so
    // equality is still checked.
    if (it != end && name == it->name) {
        return it;
    }
    return nullptr;
}

// Code points that a numeric reference may not produce: they are dropped from the text.
bool is_forbidden_reference_target(uint c) {
    // The last test catches the final two code points of each plane, such as 0x1FFFE and 0x1FFFF.
    // Tab, line feed, form feed and carriage return are not in the set and pass through.
    return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) ||
           (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

QString numeric_reference(uint value) {
    if (value == 0) {
        return QString(QChar::ReplacementCharacter);
    }
    // This must come before the forbidden test, which also covers 0x80-0x9F and would drop these
    // values instead of mapping them.
    if (value >= 0x80 && value <= 0x9F) {
        return QString(QChar(static_cast<ushort>(HTML_C1_REPLACEMENTS[value - 0x80])));
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return QString(QChar::ReplacementCharacter);
    }
    if (is_forbidden_reference_target(value)) {
        return QString();
    }
    return QString::fromUcs4(&value, 1);
}

// "&" is among these so that the next reference is read on its own: in "&foo&amp;" the first
// candidate is just "foo".
bool ends_named_reference(QChar c) {
    const ushort u = c.unicode();
    return u == '\t' || u == '\n' || u == '\f' || u == ' ' || u == '<' || u == '&' || u == '#' ||
           u == ';';
}

int hex_digit_value(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

// Decodes the reference that starts with the "&" at `amp`; appends its text to `out` and
// returns the index after it. A "&" that starts no reference is copied as it is.
int decode_reference_at(const QString& text, int amp, QString& out) {
    const int n = text.size();
    int j = amp + 1;
    if (j < n && text[j] == QLatin1Char('#')) {
        ++j;
        const bool hex = j < n && (text[j] == QLatin1Char('x') || text[j] == QLatin1Char('X'));
        if (hex) {
            ++j;
        }
        const int digits_start = j;
        quint64 value = 0;
        for (; j < n; ++j) {
            const int d = hex_digit_value(text[j]);
            // Letters a-f are digits only after "#x"; in a decimal reference they end the number,
            // so "&#65a" gives "A" followed by "a".
            if (d < 0 || (!hex && d > 9)) {
                break;
            }
            // Anything past the last code point is out of range; stop growing there.
            value = std::min<quint64>(value * (hex ? 16 : 10) + d, 0x110000);
        }
        // Without digits only the "&" is consumed. The caller goes on at "#" and copies the rest
        // as plain text.
        if (j == digits_start) {
            out += QLatin1Char('&');
            return amp + 1;
        }
        if (j < n && text[j] == QLatin1Char(';')) {
            ++j;
        }
        out += numeric_reference(static_cast<uint>(value));
        return j;
    }

    // A named reference: up to 32 characters that cannot end it, then an optional ";".
    int count = 0;
    // The limit counts characters, so a surrogate pair advances `j` by two but `count` by one.
    while (j < n && count < 32 && !ends_named_reference(text[j])) {
        j += (text[j].isHighSurrogate() && j + 1 < n && text[j + 1].isLowSurrogate()) ? 2 : 1;
        ++count;
    }
    if (count == 0) {
        out += QLatin1Char('&');
        return amp + 1;
    }
    if (j < n && text[j] == QLatin1Char(';')) {
        ++j;
    }
    // Holds the ";" when there was one, so the first lookup tries the name in its terminated form.
    const QString candidate = text.mid(amp + 1, j - amp - 1);
    int ascii_length = 0;
    while (ascii_length < candidate.size() && candidate[ascii_length].unicode() < 0x80) {
        ++ascii_length;
    }
    // The lookup takes Latin-1 bytes, and toLatin1 would not keep characters outside that set, so
    // only an all-ASCII candidate is tried whole.
    if (ascii_length == candidate.size()) {
        if (const HtmlEntity* e = find_named_entity(candidate.toLatin1())) {
            out += QString::fromUtf8(e->value);
            return j;
        }
    }
    // The legacy names may stand without their semicolon, directly followed by more text
    // ("&copy2024"): take the longest such name that starts the candidate.
    const int longest = std::min(ascii_length, character_count(candidate) - 1);
    // The full candidate has been tried, so this starts one character shorter. For "copy2024" it
    // tries "copy202" first and reaches "copy" at length 4; "2024" is then appended unchanged. The
    // rest cannot hold another "&", since that would have ended the candidate, so returning `j`
    // skips no reference.
    for (int length = longest; length >= 2; --length) {
        if (const HtmlEntity* e = find_named_entity(candidate.left(length).toLatin1())) {
            out += QString::fromUtf8(e->value);
            out += candidate.mid(length);
            return j;
        }
    }
    out += QLatin1Char('&');
    out += candidate;
    return j;
}

// The extension is compared in lower case with its dot, so the sets must hold entries of the form
// ".ext".
bool has_extension_in(const QString& filename, const QSet<QString>& extensions) {
    if (filename.isEmpty()) {
        return false;
    }
    const QString extension = split_extension(filename).extension.toLower();
    return !extension.isEmpty() && extensions.contains(extension);
}

}  // namespace

// Leading dots belong to the base: ".profile" has no extension, while "a.tar.gz" splits into
// "a.tar" and ".gz". Base and extension joined always give the name back, and a name ending in a
// dot has "." as its extension.
NameParts split_extension(const QString& name) {
    int leading_dots = 0;
    while (leading_dots < name.size() && name[leading_dots] == QLatin1Char('.')) {
        ++leading_dots;
    }
    const int last_dot = name.lastIndexOf(QLatin1Char('.'));
    if (last_dot < leading_dots) {
        return {name, QString()};
    }
    return {name.left(last_dot), name.mid(last_dot)};
}

QString text_form(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        return QString();
    }
    return value.toString();
}

// A surrogate without its partner counts as one character. left_characters steps in the same way,
// so the two agree on lengths.
int character_count(const QString& text) {
    int count = 0;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        if (text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            ++i;
        }
        ++count;
    }
    return count;
}

QString left_characters(const QString& text, int count) {
    if (count <= 0) {
        return QString();
    }
    const int n = text.size();
    int i = 0;
    for (int taken = 0; i < n && taken < count; ++taken) {
        i += (text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) ? 2 : 1;
    }
    return text.left(i);
}

// Combining marks count as word characters, so a letter followed by a separate accent stays one
// word and keeps the accent when cleaned.
bool is_word_character(uint c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_';
    }
    if (QChar::isLetterOrNumber(c)) {
        return true;
    }
    const QChar::Category category = QChar::category(c);
    return (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining) &&
           !is_variation_selector(c);
}

// Case matters here; a caller that wants to ignore it must fold both arguments first.
bool contains_whole_word(const QString& text, const QString& term) {
    return contains_whole_word_cp(text.toUcs4(), term.toUcs4());
}

bool code_point_less(const QString& a, const QString& b) {
    const int n = std::min(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        const ushort x = a[i].unicode();
        const ushort y = b[i].unicode();
        if (x != y) {
            return code_point_order_key(x) < code_point_order_key(y);
        }
    }
    // With no difference in the shared part, the shorter string comes first.
    return a.size() < b.size();
}

// Strings that differ only in case are equivalent under this order: neither is less than the
// other.
bool case_insensitive_less(const QString& a, const QString& b) {
    return code_point_less(a.toLower(), b.toLower());
}

QString clean_folder_name(const QString& name) {
    CodePoints cleaned = cleaned_characters(name);
    if (cleaned.isEmpty()) {
        return UNTITLED_FOLDER;
    }
    // The cut comes before the trailing trim because it can leave a dot or a space as the new last
    // character.
    if (cleaned.size() > MAX_FILENAME_COMPONENT_LENGTH) {
        cleaned.resize(MAX_FILENAME_COMPONENT_LENGTH);
    }
    // A name made only of dots is emptied here and becomes the fallback name.
    while (!cleaned.isEmpty() && (cleaned.last() == '.' || cleaned.last() == ' ')) {
        cleaned.removeLast();
    }
    return cleaned.isEmpty() ? UNTITLED_FOLDER : from_code_points(cleaned);
}

QString clean_filename(const QString& name) {
    const QString cleaned = from_code_points(cleaned_characters(name));
    if (cleaned.isEmpty()) {
        return UNTITLED_FILE;
    }
    NameParts parts = split_extension(cleaned);
    // The limit covers base and extension together, so the base gives way: ".jpeg" leaves it the
    // limit less 5. When the extension alone fills the limit, the whole name is cut instead and
    // the extension is not kept intact.
    const int room = MAX_FILENAME_COMPONENT_LENGTH - character_count(parts.extension);
    QString result;
    if (character_count(parts.base) > room) {
        result = room > 0 ? left_characters(parts.base, room) + parts.extension
                          : left_characters(cleaned, MAX_FILENAME_COMPONENT_LENGTH);
    } else {
        result = cleaned;
    }
    // "." and ".." name the folder itself or its parent, never a file of their own.
    if (result == QLatin1String(".") || result == QLatin1String("..")) {
        return UNTITLED_FILE;
    }
    return result;
}

// One pass, left to right: decoded text goes to `out` and is not read again, so "&amp;lt;" becomes
// "&lt;" and not "<".
QString decode_html_entities(const QString& text) {
    if (!text.contains(QLatin1Char('&'))) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const int amp = text.indexOf(QLatin1Char('&'), i);
        if (amp < 0) {
            out.append(text.constData() + i, n - i);
            break;
        }
        out.append(text.constData() + i, amp - i);
        // The returned index is always past `amp`, even when nothing was decoded, so the loop
        // moves forward.
        i = decode_reference_at(text, amp, out);
    }
    return out;
}

QString strip_html_tags(const QString& html) {
    if (html.isEmpty()) {
        return QString();
    }
    // Decoding first means that markup written as references, such as "&lt;b&gt;", is removed like
    // a literal tag.
    const QString text = decode_html_entities(html);
    QString out;
    out.reserve(text.size());
    const int n = text.size();
    int i = 0;
    while (i < n) {
        if (text[i] != QLatin1Char('<')) {
            out += text[i];
            ++i;
            continue;
        }
        int j = i + 1;
        // A tag must close on its own line; a "<" whose ">" comes after a line feed is kept as
        // text.
        while (j < n && text[j] != QLatin1Char('>') && text[j] != QLatin1Char('\n')) {
            ++j;
        }
        if (j < n && text[j] == QLatin1Char('>')) {
            i = j + 1;  // the whole tag goes
            continue;
        }
        // No ">" on this line: no "<" before the line break can close either, so the stretch
        // stays as it is (this keeps the scan linear on long lines full of "<").
        out.append(text.constData() + i, j - i);
        i = j;
    }
    return out.trimmed();
}

// Returns the first title word, in lower case and cleaned, that is not an unwanted keyword. With
// "the" unwanted, "The Red-Haired One" gives "red-haired". When each word is unwanted, the whole
// title is cleaned and used, with its own case. Keywords must be in lower case to take effect.
QString extract_folder_name_from_title(const QString& title,
                                       const QSet<QString>& unwanted_keywords) {
    if (title.isEmpty()) {
        return UNCATEGORIZED;
    }
    const CodePoints lower = title.toLower().toUcs4();
    const int n = lower.size();
    int i = 0;
    while (i < n) {
        if (!is_word_character(lower[i])) {
            ++i;
            continue;
        }
        // A title word starts at a word character and runs over word characters and hyphens;
        // hyphens at its end are cut back.
        int end = i;
        int last_word_char = i;
        while (end < n && (is_word_character(lower[end]) || lower[end] == '-')) {
            if (lower[end] != '-') {
                last_word_char = end;
            }
            ++end;
        }
        // Ends at the last word character, so "abc--" yields "abc"; the scan then resumes at
        // `end`, past the hyphens.
        const QString word = QString::fromUcs4(lower.constData() + i, last_word_char - i + 1);
        const QString cleaned = clean_folder_name(word);
        if (!cleaned.isEmpty() && !unwanted_keywords.contains(cleaned.toLower())) {
            return cleaned;
        }
        i = end;
    }
    const QString whole = clean_folder_name(title);
    return whole.isEmpty() ? UNCATEGORIZED : whole;
}

// Returns the cleaned folder names of the entries with an alias in the title as a whole word, case
// ignored. The entry's name is not searched for itself, so an entry without aliases never matches.
QStringList match_folders_from_title(const QString& title,
                                     const QList<KnownNameEntry>& names_to_match,
                                     const QSet<QString>& unwanted_keywords) {
    if (title.isEmpty() || names_to_match.isEmpty()) {
        return {};
    }
    const CodePoints lower_title = title.toLower().toUcs4();
    QSet<QString> found;
    for (const KnownNameEntry& entry : names_to_match) {
        if (entry.name.isEmpty() || entry.aliases.isEmpty()) {
            continue;
        }
        for (const QString& alias : entry.aliases) {
            const QString lower_alias = alias.toLower();
            if (lower_alias.isEmpty() ||
                !contains_whole_word_cp(lower_title, lower_alias.toUcs4())) {
                continue;
            }
            const QString folder = clean_folder_name(entry.name);
            if (!unwanted_keywords.contains(folder.toLower())) {
                // Entries whose names clean to the same text, such as "A/B" and "AB", share one
                // folder in the result.
                found.insert(folder);
            }
            // One matching alias settles the entry, even when its folder is unwanted: further
            // aliases would lead to the same folder.
            break;
        }
    }
    QStringList result(found.cbegin(), found.cend());
    // QSet has no fixed order, so sorting makes the result the same from run to run.
    std::sort(result.begin(), result.end(), code_point_less);
    return result;
}

bool is_title_match_for_character(const QString& post_title, const QString& character_name) {
    if (post_title.isEmpty() || character_name.isEmpty()) {
        return false;
    }
    const QString name = character_name.trimmed();
    if (name.isEmpty()) {
        return false;
    }
    // Both sides are case-folded because the search compares exactly. "Ann" is found in "Ann at
    // sea" but not in "Joanna".
    return contains_whole_word(post_title.toCaseFolded(), name.toCaseFolded());
}

bool is_filename_match_for_character(const QString& filename, const QString& character_name) {
    if (filename.isEmpty() || character_name.isEmpty()) {
        return false;
    }
    const QString name = character_name.trimmed().toLower();
    if (name.isEmpty()) {
        return false;
    }
    // Unlike the title test, this accepts the name anywhere, even inside a longer word: "Ann"
    // matches "joanna_01.jpg".
    return filename.toLower().contains(name);
}

bool is_image(const QString& filename) {
    return has_extension_in(filename, IMAGE_EXTENSIONS);
}

bool is_video(const QString& filename) {
    return has_extension_in(filename, VIDEO_EXTENSIONS);
}

bool is_archive(const QString& filename) {
    return has_extension_in(filename, ARCHIVE_EXTENSIONS);
}

bool is_audio(const QString& filename) {
    return has_extension_in(filename, AUDIO_EXTENSIONS);
}

// A plain suffix test, so a file named just ".zip" counts here, although split_extension sees no
// extension in it.
bool is_zip(const QString& filename) {
    return !filename.isEmpty() && filename.toLower().endsWith(QLatin1String(".zip"));
}

bool is_rar(const QString& filename) {
    return !filename.isEmpty() && filename.toLower().endsWith(QLatin1String(".rar"));
}
