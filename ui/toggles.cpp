// The three cycle buttons (skip-word scope, character-filter scope, manga filename style) and
// the availability of the manga-mode controls.
#include "app/downloader_app.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

namespace {

// Builds one tooltip text from UTF-8 literals, with a line break between the parts and none after
// the last. An empty part gives a blank line: {"a", "", "b"} becomes "a\n\nb". The callers rely on
// this to set the explanation apart from the title and from the closing click hint.
QString join_lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* part : parts) {
        out << QString::fromUtf8(part);
    }
    return out.join(QLatin1Char('\n'));
}

// The long name of a style, for the tooltip, which asks for it twice: once for the current style
// and once for the one a click leads to. The button itself has shorter wording from
// manga_style_button_text, so a new style needs an entry in both.
QString manga_style_title(const QString& style) {
    if (text_names(style, MangaFilenameStyle::PostTitle)) {
        return QStringLiteral("Post Title");
    }
    if (text_names(style, MangaFilenameStyle::OriginalName)) {
        return QStringLiteral("Original File Name");
    }
    if (text_names(style, MangaFilenameStyle::PostTitleGlobalNumbering)) {
        return QStringLiteral("Post Title + Global Numbering");
    }
    if (text_names(style, MangaFilenameStyle::DateBased)) {
        return QStringLiteral("Date Based");
    }
    return QStringLiteral("Unknown");
}

}  // namespace

// ---- Skip-word scope ----

QString DownloaderApp::next_skip_scope(const QString& scope) {
    // One step of the cycle Files, Posts, Both and back to Files. It depends on its argument alone
    // and changes nothing; _cycle_skip_scope does the storing. Both has no test of its own because
    // it shares the last return with unrecognised text, so a bad stored value is gone after one
    // click.
    if (text_names(scope, SkipWordsScope::Files)) {
        return option_text(SkipWordsScope::Posts);
    }
    if (text_names(scope, SkipWordsScope::Posts)) {
        return option_text(SkipWordsScope::Both);
    }
    return option_text(SkipWordsScope::Files);  // from "both", and out of an unknown stored value
}

// The label has a separate "Unknown" answer, where the cycle quietly treats unrecognised text as
// the end of the round. A bad stored value therefore shows on the button until the first click
// turns it into Files.
QString DownloaderApp::skip_scope_button_text(const QString& scope) {
    if (text_names(scope, SkipWordsScope::Files)) {
        return QStringLiteral("Scope: Files");
    }
    if (text_names(scope, SkipWordsScope::Posts)) {
        return QStringLiteral("Scope: Posts");
    }
    if (text_names(scope, SkipWordsScope::Both)) {
        return QStringLiteral("Scope: Both");
    }
    return QStringLiteral("Scope: Unknown");
}

// The "Click to cycle to" line at the end of each text is written by hand and must agree with
// next_skip_scope. Changing the order of the cycle means changing these lines as well, unlike in
// manga_style_tooltip, which works out the next name.
QString DownloaderApp::skip_scope_tooltip(const QString& scope) {
    if (text_names(scope, SkipWordsScope::Files)) {
        return join_lines(
            {"Current Skip Scope: Files", "",
             "Skips individual files if their names contain any of the 'Skip with Words'.",
             "Example: Skip words \"WIP, sketch\".", "- File \"art_WIP.jpg\" -> SKIPPED.",
             "- File \"final_art.png\" -> DOWNLOADED (if other conditions met).",
             "Post is still processed for other non-skipped files.", "",
             "Click to cycle to: Posts"});
    }
    if (text_names(scope, SkipWordsScope::Posts)) {
        return join_lines(
            {"Current Skip Scope: Posts", "",
             "Skips entire posts if their titles contain any of the 'Skip with Words'.",
             "All files from a skipped post are ignored.",
             "Example: Skip words \"preview, announcement\".",
             "- Post \"Exciting Announcement!\" -> SKIPPED.",
             "- Post \"Finished Artwork\" -> PROCESSED (if other conditions met).", "",
             "Click to cycle to: Both"});
    }
    if (text_names(scope, SkipWordsScope::Both)) {
        // Commas decide where the lines break. Two neighbouring literals with no comma between
        // them are joined by the compiler into one part, so rule 2 stays one tooltip line although
        // it spans two source lines. An added comma would split the sentence.
        return join_lines(
            {"Current Skip Scope: Both (Posts then Files)", "",
             "1. Checks post title: If title contains a skip word, the entire post is SKIPPED.",
             "2. If post title is OK, then checks individual filenames: If a filename contains "
             "a skip word, only that file is SKIPPED.",
             "Example: Skip words \"WIP, sketch\".",
             "- Post \"Sketches and WIPs\" (title match) -> ENTIRE POST SKIPPED.",
             "- Post \"Art Update\" (title OK) with files:",
             "    - \"character_WIP.jpg\" (file match) -> SKIPPED.",
             "    - \"final_scene.png\" (file OK) -> DOWNLOADED.", "", "Click to cycle to: Files"});
    }
    return join_lines({"Current Skip Scope: Unknown", "",
                       "The skip words scope is in an unknown state. Please cycle or reset.", "",
                       "Click to cycle to: Files"});
}

// Brings label and tooltip in line with skip_words_scope, so the member has to be set first.
// Without a button there is nothing to show and the call does nothing, while the caller still
// stores and reports the scope.
void DownloaderApp::_update_skip_scope_button_text() {
    if (skip_scope_toggle_button == nullptr) {
        return;
    }
    skip_scope_toggle_button->setText(skip_scope_button_text(skip_words_scope));
    skip_scope_toggle_button->setToolTip(skip_scope_tooltip(skip_words_scope));
}

void DownloaderApp::_cycle_skip_scope() {
    // The member changes before anything else because the label, the stored value and the log
    // message below are all taken from it. Starting from Files, all three say Posts.
    skip_words_scope = next_skip_scope(skip_words_scope);
    _update_skip_scope_button_text();
    settings->setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope);
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Skip words scope changed to: '%1'").arg(skip_words_scope));
}

// ---- Character-filter scope ----

QString DownloaderApp::next_char_scope(const QString& scope) {
    // One step of the cycle Files, Title, Both, Comments and back to Files. It has one stop more
    // than the skip-word cycle, so here Both needs its own test and Comments is the one that falls
    // through to the last return.
    if (text_names(scope, CharFilterScope::Files)) {
        return option_text(CharFilterScope::Title);
    }
    if (text_names(scope, CharFilterScope::Title)) {
        return option_text(CharFilterScope::Both);
    }
    if (text_names(scope, CharFilterScope::Both)) {
        return option_text(CharFilterScope::Comments);
    }
    return option_text(
        CharFilterScope::Files);  // from "comments", and out of an unknown stored value
}

// Takes the same scope text that is kept in the settings, so these labels can be reworded without
// touching stored values. Text that names no scope is shown as "Filter: Unknown".
QString DownloaderApp::char_scope_button_text(const QString& scope) {
    if (text_names(scope, CharFilterScope::Files)) {
        return QStringLiteral("Filter: Files");
    }
    if (text_names(scope, CharFilterScope::Title)) {
        return QStringLiteral("Filter: Title");
    }
    if (text_names(scope, CharFilterScope::Both)) {
        return QStringLiteral("Filter: Both");
    }
    if (text_names(scope, CharFilterScope::Comments)) {
        return QStringLiteral("Filter: Comments (Beta)");
    }
    return QStringLiteral("Filter: Unknown");
}

// As with the skip-word tooltips, the last line of each text names the next scope by hand and has
// to follow next_char_scope.
QString DownloaderApp::char_scope_tooltip(const QString& scope) {
    if (text_names(scope, CharFilterScope::Files)) {
        return join_lines(
            {"Current Scope: Files", "",
             "Filters individual files by name. A post is kept if any file matches.",
             "Only matching files from that post are downloaded.",
             "Example: Filter 'Tifa'. File 'Tifa_artwork.jpg' matches and is downloaded.",
             "Folder Naming: Uses character from matching filename.", "",
             "Click to cycle to: Title"});
    }
    if (text_names(scope, CharFilterScope::Title)) {
        return join_lines(
            {"Current Scope: Title", "",
             "Filters entire posts by their title. All files from a matching post are "
             "downloaded.",
             "Example: Filter 'Aerith'. Post titled 'Aerith's Garden' matches; all its files "
             "are downloaded.",
             "Folder Naming: Uses character from matching post title.", "",
             "Click to cycle to: Both"});
    }
    if (text_names(scope, CharFilterScope::Both)) {
        return join_lines(
            {"Current Scope: Both (Title then Files)", "",
             "1. Checks post title: If matches, all files from post are downloaded.",
             "2. If title doesn't match, checks filenames: If any file matches, only that file "
             "is downloaded.",
             "Example: Filter 'Cloud'.",
             " - Post 'Cloud Strife' (title match) -> all files downloaded.",
             " - Post 'Bike Chase' with 'Cloud_fenrir.jpg' (file match) -> only "
             "'Cloud_fenrir.jpg' downloaded.",
             "Folder Naming: Prioritizes title match, then file match.", "",
             "Click to cycle to: Comments"});
    }
    if (text_names(scope, CharFilterScope::Comments)) {
        // This text differs from the one for Both in what a file match brings: there just the
        // matching file, here the whole post. Keep that distinction when rewording either of them.
        return join_lines(
            {"Current Scope: Comments (Beta - Files first, then Comments as fallback)", "",
             "1. Checks filenames: If any file in the post matches the filter, the entire post "
             "is downloaded. Comments are NOT checked for this filter term.",
             "2. If no file matches, THEN checks post comments: If a comment matches, the "
             "entire post is downloaded.",
             "Example: Filter 'Barret'.",
             " - Post A: Files 'Barret_gunarm.jpg', 'other.png'. File 'Barret_gunarm.jpg' "
             "matches. All files from Post A downloaded. Comments not checked for 'Barret'.",
             " - Post B: Files 'dyne.jpg', 'weapon.gif'. Comments: '...a drawing of Barret "
             "Wallace...'. No file match for 'Barret'. Comment matches. All files from Post B "
             "downloaded.",
             "Folder Naming: Prioritizes character from file match, then from comment match.", "",
             "Click to cycle to: Files"});
    }
    // Reached when the text names none of the four scopes. The promised step to Files is what
    // next_char_scope returns for such text.
    return join_lines({"Current Scope: Unknown", "",
                       "The character filter scope is in an unknown state. Please cycle or "
                       "reset.",
                       "", "Click to cycle to: Files"});
}

// Shows the current char_filter_scope on the button, if there is one; call it after the member has
// changed.
void DownloaderApp::_update_char_filter_scope_button_text() {
    if (char_filter_scope_toggle_button == nullptr) {
        return;
    }
    char_filter_scope_toggle_button->setText(char_scope_button_text(char_filter_scope));
    char_filter_scope_toggle_button->setToolTip(char_scope_tooltip(char_filter_scope));
}

void DownloaderApp::_cycle_char_filter_scope() {
    // Same order as for the skip-word scope: first the member, then the button, the stored value
    // and the message that read it. The settings object is used without a test, so it must exist
    // before a click can arrive.
    char_filter_scope = next_char_scope(char_filter_scope);
    _update_char_filter_scope_button_text();
    settings->setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope);
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Character filter scope changed to: '%1'").arg(char_filter_scope));
}

// ---- Manga filename style ----

QString DownloaderApp::next_manga_style(const QString& style) {
    // One step of the cycle PostTitle, OriginalName, PostTitleGlobalNumbering, DateBased and back
    // to PostTitle. The tooltip calls this too, to name the style that a click will bring, so the
    // hint follows any change of order made here.
    if (text_names(style, MangaFilenameStyle::PostTitle)) {
        return option_text(MangaFilenameStyle::OriginalName);
    }
    if (text_names(style, MangaFilenameStyle::OriginalName)) {
        return option_text(MangaFilenameStyle::PostTitleGlobalNumbering);
    }
    if (text_names(style, MangaFilenameStyle::PostTitleGlobalNumbering)) {
        return option_text(MangaFilenameStyle::DateBased);
    }
    return option_text(
        MangaFilenameStyle::PostTitle);  // from "date_based", and out of an unknown stored value
}

// Short names that fit on a button: global numbering is "Title+G.Num" here and "Post Title +
// Global Numbering" in the tooltip.
QString DownloaderApp::manga_style_button_text(const QString& style) {
    if (text_names(style, MangaFilenameStyle::PostTitle)) {
        return QStringLiteral("Name: Post Title");
    }
    if (text_names(style, MangaFilenameStyle::OriginalName)) {
        return QStringLiteral("Name: Original File");
    }
    if (text_names(style, MangaFilenameStyle::PostTitleGlobalNumbering)) {
        return QStringLiteral("Name: Title+G.Num");
    }
    if (text_names(style, MangaFilenameStyle::DateBased)) {
        return QStringLiteral("Name: Date Based");
    }
    return QStringLiteral("Name: Unknown Style");
}

QString DownloaderApp::manga_style_tooltip(const QString& style) {
    // Holds the middle of the tooltip, between the title line and the click hint. In each branch
    // it starts with an empty part, so it begins with a line break, and together with the break
    // after the title that leaves one blank line.
    QString body;
    if (text_names(style, MangaFilenameStyle::PostTitle)) {
        body = join_lines(
            {"", "When Manga/Comic Mode is active for a creator feed:",
             "- The *first* file in a post is named after the post's title (e.g., "
             "\"MyMangaChapter1.jpg\").",
             "- Any *subsequent* files within the *same post* will retain their original "
             "filenames (e.g., \"page_02.png\", \"bonus_art.jpg\").",
             "- This is generally recommended for better organization of sequential content.",
             "- Example: Post \"Chapter 1: The Beginning\" with files \"001.jpg\", \"002.jpg\".",
             "  Downloads as: \"Chapter 1 The Beginning.jpg\", \"002.jpg\"."});
    } else if (text_names(style, MangaFilenameStyle::OriginalName)) {
        body = join_lines(
            {"", "When Manga/Comic Mode is active for a creator feed:",
             "- *All* files in a post will attempt to keep their original filenames as provided "
             "by the site (e.g., \"001.jpg\", \"page_02.png\").",
             "- An optional prefix can be entered in the field next to this button (e.g., "
             "'MySeries_001.jpg').",
             "- If original names are inconsistent, using \"Post Title\" style is often better.",
             "- Example: Post \"Chapter 1: The Beginning\" with files \"001.jpg\", \"002.jpg\".",
             "  Downloads as: \"001.jpg\", \"002.jpg\"."});
    } else if (text_names(style, MangaFilenameStyle::PostTitleGlobalNumbering)) {
        // The example shows that the number runs on across posts: two files of the first post take
        // 001 and 002, and the next post starts at 003 instead of 001.
        body = join_lines(
            {"", "When Manga/Comic Mode is active for a creator feed:",
             "- All files across all posts in the current download session are named "
             "sequentially using the post's title as a prefix.",
             "- Example: Post 'Chapter 1' (2 files) -> 'Chapter 1_001.jpg', "
             "'Chapter 1_002.png'.",
             "           Next Post 'Chapter 2' (1 file) -> 'Chapter 2_003.jpg'.",
             "- Multithreading for post processing is automatically disabled for this style."});
    } else if (text_names(style, MangaFilenameStyle::DateBased)) {
        body = join_lines(
            {"", "When Manga/Comic Mode is active for a creator feed:",
             "- Files will be named sequentially (001.ext, 002.ext, ...) based on post "
             "publication order.",
             "- An optional prefix can be entered in the field next to this button (e.g., "
             "'MySeries_001.jpg').",
             "- To ensure correct numbering, multithreading for post processing is "
             "automatically disabled when this style is active."});
    } else {
        body = join_lines(
            {"", "The manga filename style is in an unknown state. Please cycle or reset."});
    }
    // For DateBased the result opens with "Manga Filename Style: Date Based", then a blank line,
    // the body, another blank line and "Click to change to: Post Title". For unknown text the
    // title reads "Unknown" and the hint again names Post Title, which matches the reset in
    // _toggle_manga_filename_style.
    return QStringLiteral("Manga Filename Style: ") + manga_style_title(style) + QLatin1Char('\n') +
           body + QStringLiteral("\n\nClick to change to: ") +
           manga_style_title(next_manga_style(style));
}

void DownloaderApp::_update_manga_filename_style_button_text() {
    if (manga_rename_toggle_button == nullptr) {
        return;
    }
    manga_rename_toggle_button->setText(manga_style_button_text(manga_filename_style));
    manga_rename_toggle_button->setToolTip(manga_style_tooltip(manga_filename_style));
}

void DownloaderApp::_toggle_manga_filename_style() {
    // An unknown style is handled apart so that the log can warn about it. The style it ends on,
    // PostTitle, is also what next_manga_style would give. In that case two messages appear: this
    // warning and the usual change notice at the end.
    if (!option_from_text<MangaFilenameStyle>(manga_filename_style)) {
        // Sent before the member is overwritten, since the message quotes the bad value. Both
        // texts go into a single arg call, which fills the two places in one pass, so a "%2"
        // inside the bad value is left as it is.
        Q_EMIT log_signal(
            QStringLiteral("⚠️ Unknown current manga filename style: %1. Resetting to default "
                           "('%2').")
                .arg(manga_filename_style, option_text(MangaFilenameStyle::PostTitle)));
        manga_filename_style = option_text(MangaFilenameStyle::PostTitle);
    } else {
        manga_filename_style = next_manga_style(manga_filename_style);
    }
    settings->setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style);
    // Writes the style out at once, whereas the two scope handlers leave the moment of writing to
    // QSettings.
    settings->sync();
    _update_manga_filename_style_button_text();
    // The style decides whether the prefix field and the multipart button are shown, so the layout
    // rules run again with the new style already in place. A missing checkbox counts as unticked.
    update_ui_for_manga_mode(manga_mode_checkbox != nullptr && manga_mode_checkbox->isChecked());
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Manga filename style changed to: '%1'").arg(manga_filename_style));
}

// ---- Manga-mode availability ----

void DownloaderApp::update_ui_for_manga_mode(bool checked) {
    // Without a link field the address is judged as empty text. Address and filter mode are read
    // once here and used for the rest of the run.
    const AddressKind address =
        _address_kind(link_input != nullptr ? link_input->text() : QString());
    const bool creator = address == AddressKind::Creator;
    const FilterModeKind mode = _selected_filter_mode_kind();
    const bool ordinary = mode == FilterModeKind::Ordinary;

    if (manga_mode_checkbox != nullptr) {
        manga_mode_checkbox->setEnabled(creator);
        // The test for a ticked box also ends the recursion: the nested run finds the box already
        // clear, skips this block and carries on to the end. The outer run then continues and
        // applies the same state again.
        if (!creator && manga_mode_checkbox->isChecked()) {
            // Unticking runs this handler again through the box's signal.
            manga_mode_checkbox->setChecked(false);
            checked = false;
        }
    }
    // The address has to be a creator's even if the caller passes true, so a tick alone never
    // turns the mode on. The decisions below use this value and not the raw argument.
    const bool manga_on = creator && checked;

    if (manga_rename_toggle_button != nullptr) {
        manga_rename_toggle_button->setVisible(manga_on && ordinary);
    }
    // Called once the box has its final state, since it gets no argument and has to rely on what
    // the window holds.
    update_page_range_enabled_state();
    _apply_character_filter_rule(mode);

    // The prefix field belongs to the two styles whose tooltips offer a prefix. With manga mode on
    // and the Ordinary filter, DateBased gives true and PostTitle gives false; any other filter
    // mode gives false whatever the style.
    const bool prefix_visible =
        manga_on && ordinary &&
        (text_names(manga_filename_style, MangaFilenameStyle::DateBased) ||
         text_names(manga_filename_style, MangaFilenameStyle::OriginalName));
    if (manga_date_prefix_input != nullptr) {
        manga_date_prefix_input->setVisible(prefix_visible);
        // A hidden field is also emptied, so a prefix the user can no longer see does not linger.
        // It is not remembered: going from DateBased to PostTitle and on to OriginalName brings
        // the field back blank.
        if (!prefix_visible) {
            manga_date_prefix_input->clear();
        }
    }
    // Gives way to the prefix field: under the Ordinary filter exactly one of the two is shown,
    // and under other filters neither. With manga mode off and the Ordinary filter, this button is
    // the visible one.
    if (multipart_toggle_button != nullptr) {
        multipart_toggle_button->setVisible(!prefix_visible && ordinary);
    }
    // Comes last, when the checkbox has its final state. Because _toggle_manga_filename_style ends
    // up here too, a change of style reaches the multithreading controls without a call of its
    // own.
    _update_multithreading_for_date_mode();
}
