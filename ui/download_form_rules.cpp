// The interlocked options of the download form and its cycle buttons. Every handler derives
// widget states from the current states of other widgets, so calling one twice for one change
// does no harm.
#include "ui/download_form.h"

#include "site/addresses.h"
#include "ui/cycle_button.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QStandardPaths>

namespace {

// Used wherever the cookie field switches to typed text, in _update_cookie_input_visibility and
// _handle_cookie_text_manual_change. While a cookie file is chosen the placeholder is emptied
// instead, so this text also shows which of the two sources is in force.
const QString kCookiePlaceholder = QStringLiteral("Cookie string (if no cookies.txt)");

// Puts a newline between the parts and none after the last, so {"a", "b"} gives "a\nb" and a
// caller that appends more has to add its own break. The parts are read as UTF-8, so non-ASCII
// characters in the literals survive.
QString join_lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* part : parts) {
        out << QString::fromUtf8(part);
    }
    return out.join(QLatin1Char('\n'));
}

// Gives the readable name for a stored style text. manga_style_tooltip calls it for the current
// style and for the following one. Only the current one can come out as "Unknown", because
// next_manga_style returns one of the four named styles whatever it is given.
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

// Feeds only the "Click to change to" line of the tooltip. The click itself asks the button's
// next(), so this order has to agree with the row order in manga_style_rows: PostTitle,
// OriginalName, PostTitleGlobalNumbering, DateBased, then PostTitle again. If one is reordered
// alone, the tooltip announces a style that the click does not select.
QString next_manga_style(const QString& style) {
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

}  // namespace

// ---- Classification ----

DownloadForm::AddressKind DownloadForm::_address_kind(const QString& text) const {
    // Spaces around a pasted address are ignored, and a field holding only spaces counts as Empty.
    // Empty is kept apart from Creator because the page range and manga mode are offered for
    // Creator alone, so both are off until something is typed.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return AddressKind::Empty;
    }
    // Text that is not a site address at all counts as a creator address.
    return extract_post_info(trimmed).post_id.has_value() ? AddressKind::SinglePost
                                                          : AddressKind::Creator;
}

// A null button stands for "nothing selected" and counts as Ordinary. That lets
// _selected_filter_mode_kind pass on the result of checkedButton() without a test of its own.
DownloadForm::FilterModeKind DownloadForm::_filter_mode_kind_of(const QAbstractButton* button) {
    if (button == nullptr) {
        return FilterModeKind::Ordinary;
    }
    // The special modes are recognised by the button's text.
    const QString text = button->text();
    // The comparison is exact, emoji and space included. A radio button whose caption is changed
    // without changing the literal here falls through to Ordinary, and the widgets for its special
    // mode are then no longer hidden or locked.
    if (text == QStringLiteral("🔗 Only Links")) {
        return FilterModeKind::OnlyLinks;
    }
    if (text == QStringLiteral("📦 Only Archives")) {
        return FilterModeKind::OnlyArchives;
    }
    if (text == QStringLiteral("🎧 Only Audio")) {
        return FilterModeKind::OnlyAudio;
    }
    return FilterModeKind::Ordinary;
}

// Reads the live selection, so rules that are not started by a filter change still see the current
// mode. Before the button group exists the answer is Ordinary.
DownloadForm::FilterModeKind DownloadForm::_selected_filter_mode_kind() const {
    return _filter_mode_kind_of(radio_group_ != nullptr ? radio_group_->checkedButton() : nullptr);
}

LogPanel::FilterView DownloadForm::_log_filter_view(FilterModeKind kind) {
    // There is no default label, so a compiler that checks enum switches can point out a newly
    // added kind. Ordinary leaves the switch and shares the final return, which also covers a
    // value outside the enum.
    switch (kind) {
        case FilterModeKind::OnlyArchives:
            return LogPanel::FilterView::OnlyArchives;
        case FilterModeKind::OnlyAudio:
            return LogPanel::FilterView::OnlyAudio;
        case FilterModeKind::OnlyLinks:
            return LogPanel::FilterView::OnlyLinks;
        case FilterModeKind::Ordinary:
            break;
    }
    return LogPanel::FilterView::Ordinary;
}

// Goes by the radio button members, not by their captions as _filter_mode_kind_of does. A button
// that does not exist yet is skipped, so the result is All while the form is still without its
// radio buttons.
FileFilterMode DownloadForm::filter_mode() const {
    if (radio_images_ != nullptr && radio_images_->isChecked()) {
        return FileFilterMode::Image;
    }
    if (radio_videos_ != nullptr && radio_videos_->isChecked()) {
        return FileFilterMode::Video;
    }
    if (radio_only_archives_ != nullptr && radio_only_archives_->isChecked()) {
        return FileFilterMode::Archive;
    }
    if (radio_only_audio_ != nullptr && radio_only_audio_->isChecked()) {
        return FileFilterMode::Audio;
    }
    // "All", "Only Links" (read separately at start) and no selection.
    return FileFilterMode::All;
}

// ---- Filter mode ----

void DownloadForm::_handle_filter_mode_change(QAbstractButton* button, bool checked) {
    // The group reports the button that lost the selection too; only the new one counts.
    if (button == nullptr || !checked) {
        return;
    }
    // The order of the three steps matters. The widget states come first because they may untick
    // the external links box, whose state the log step then sends out. The dependent rules come
    // last because update_ui_for_manga_mode has the final say on whether the multi-part button is
    // visible.
    const FilterModeKind kind = _filter_mode_kind_of(button);
    _apply_filter_mode_widget_states(kind);
    _apply_filter_mode_log_effects(kind, button);
    _apply_filter_mode_dependent_rules(kind);
}

void DownloadForm::_apply_filter_mode_widget_states(FilterModeKind kind) {
    // Sent before any widget changes, so that a directly connected listener already has the new
    // view when the external links box is unticked further down and its own signal fires.
    Q_EMIT filter_view_changed(_log_filter_view(kind));
    const bool links = kind == FilterModeKind::OnlyLinks;
    const bool archives = kind == FilterModeKind::OnlyArchives;
    const bool ordinary = kind == FilterModeKind::Ordinary;
    if (skip_scope_toggle_button_ != nullptr) {
        // Visible only in the ordinary modes. With Only Archives or Only Audio it is hidden but
        // stays enabled; with Only Links it is both hidden and disabled.
        skip_scope_toggle_button_->setVisible(ordinary);
        skip_scope_toggle_button_->setEnabled(!links);
    }
    if (multipart_toggle_button_ != nullptr) {
        // A provisional answer that looks at the filter mode alone. On a filter change
        // update_ui_for_manga_mode runs afterwards and also hides the button while the manga
        // prefix field is shown.
        multipart_toggle_button_->setVisible(ordinary);
    }
    if (download_btn_ != nullptr) {
        download_btn_->setText(links ? QStringLiteral("🔗 Extract Links")
                                     : QStringLiteral("⬇️ Start Download"));
    }
    // The casts give the list one element type, since the members are of different widget classes.
    // A null member stays null through the cast and is skipped in the loop. These widgets lose
    // only their enabled state with Only Links and keep their contents, so they come back as they
    // were.
    for (QWidget* widget :
         {static_cast<QWidget*>(dir_input_), static_cast<QWidget*>(dir_button_),
          static_cast<QWidget*>(use_subfolders_checkbox_), static_cast<QWidget*>(skip_words_input_),
          static_cast<QWidget*>(remove_from_filename_input_)}) {
        if (widget != nullptr) {
            widget->setEnabled(!links);
        }
    }
    for (QCheckBox* box : {skip_zip_checkbox_, skip_rar_checkbox_}) {
        if (box != nullptr) {
            box->setEnabled(!links && !archives);
            // A tick to skip zip or rar files would contradict Only Archives, so it is removed
            // there. With Only Links the boxes are merely disabled and keep their ticks. Going
            // from Only Archives back to another mode enables the boxes again but does not restore
            // the ticks.
            if (archives) {
                box->setChecked(false);
            }
        }
    }
    // These two are only disabled, never unticked here, so the choice is still there when an
    // ordinary mode or Only Audio is selected again.
    for (QCheckBox* box : {download_thumbnails_checkbox_, compress_images_checkbox_}) {
        if (box != nullptr) {
            box->setEnabled(!links && !archives);
        }
    }
    if (external_links_checkbox_ != nullptr) {
        external_links_checkbox_->setEnabled(!links && !archives);
        if (links || archives) {
            // Its own handler then only hides the external pane in these two modes.
            external_links_checkbox_->setChecked(false);
        }
    }
}

// The button is used without a null test, which relies on _handle_filter_mode_change having
// returned early for null. The external links state must be read after
// _apply_filter_mode_widget_states: with Only Links or Only Archives an existing box has been
// unticked by then, so false is sent even if the user had it ticked before.
void DownloadForm::_apply_filter_mode_log_effects(FilterModeKind kind,
                                                  const QAbstractButton* button) {
    // While a download runs (the radio buttons are usable while it is paused) its log stays:
    // the new mode applies to later downloads, and emptying the views would lose what the
    // paused download has written.
    Q_EMIT file_filter_changed(
        _log_filter_view(kind), button->text(),
        external_links_checkbox_ != nullptr && external_links_checkbox_->isChecked());
}

// Runs again the rules that depend on the filter mode besides other widgets. Some of them call
// each other, so the custom folder and character filter rules are evaluated more than once per
// change; they work from the current widget states, so the repeats give the same result.
void DownloadForm::_apply_filter_mode_dependent_rules(FilterModeKind kind) {
    _apply_character_filter_rule(kind);
    update_ui_for_subfolders(use_subfolders_checkbox_ != nullptr &&
                             use_subfolders_checkbox_->isChecked());
    update_custom_folder_visibility();
    update_ui_for_manga_mode(manga_mode_checkbox_ != nullptr && manga_mode_checkbox_->isChecked());
}
void DownloadForm::_apply_character_filter_rule(FilterModeKind kind) {
    // The character filter means nothing when only links or only archives are fetched.
    const bool active = kind != FilterModeKind::OnlyLinks && kind != FilterModeKind::OnlyArchives;
    if (character_filter_widget_ != nullptr) {
        character_filter_widget_->setVisible(active);
    }
    if (character_input_ != nullptr) {
        character_input_->setEnabled(active);
        // Clearing keeps names typed earlier from staying behind in a hidden field. They are not
        // put back when the filter returns to a mode that uses them. Only Audio counts as active
        // and keeps the text.
        if (!active) {
            character_input_->clear();
        }
    }
    if (char_filter_scope_toggle_button_ != nullptr) {
        char_filter_scope_toggle_button_->setEnabled(active);
    }
}

// ---- Custom folder, subfolders, page range ----

void DownloadForm::update_custom_folder_visibility(const std::optional<QString>& link_text) {
    if (custom_folder_widget_ == nullptr) {
        return;
    }
    // A caller that already holds the new address text can pass it in; without an argument the
    // link field is read. An argument that is present but blank still counts as given and is
    // classified as Empty, so it hides the widget and does not fall back to the field.
    const QString text = link_text.has_value()
                             ? *link_text
                             : (link_input_ != nullptr ? link_input_->text() : QString());
    // All four conditions have to hold, and a missing subfolders box counts as unticked. For
    // example, a single post address with subfolders ticked and the Images filter shows the field,
    // as Images is an ordinary mode. Switching to Only Audio, or replacing the address with a
    // creator's, hides it.
    const bool show = _address_kind(text) == AddressKind::SinglePost &&
                      use_subfolders_checkbox_ != nullptr &&
                      use_subfolders_checkbox_->isChecked() &&
                      _selected_filter_mode_kind() == FilterModeKind::Ordinary;
    custom_folder_widget_->setVisible(show);
    // "Visible on screen": a hidden or never-shown window clears the field as well.
    if (!custom_folder_widget_->isVisible() && custom_folder_input_ != nullptr) {
        custom_folder_input_->clear();
    }
}

// The argument is ignored. The per-post box depends on the filter mode alone, and
// update_custom_folder_visibility reads the subfolders box itself, so callers may pass whatever
// state they have at hand.
void DownloadForm::update_ui_for_subfolders(bool /*checked*/) {
    if (use_subfolder_per_post_checkbox_ != nullptr) {
        const FilterModeKind kind = _selected_filter_mode_kind();
        const bool enabled =
            kind != FilterModeKind::OnlyLinks && kind != FilterModeKind::OnlyArchives;
        use_subfolder_per_post_checkbox_->setEnabled(enabled);
        if (!enabled) {
            // A disabled box would otherwise keep its tick, and code that looks only at
            // isChecked() would still see it. The tick is not restored when the mode changes back.
            use_subfolder_per_post_checkbox_->setChecked(false);
        }
    }
    update_custom_folder_visibility();
}

// The page range is offered for creator addresses only. Since text that cannot be read as a post
// counts as Creator, the fields are already enabled while an address is half typed, and they are
// disabled and emptied once it names a single post.
void DownloadForm::update_page_range_enabled_state() {
    const bool creator =
        link_input_ != nullptr && _address_kind(link_input_->text()) == AddressKind::Creator;
    for (QWidget* widget :
         {static_cast<QWidget*>(page_range_label_), static_cast<QWidget*>(start_page_input_),
          static_cast<QWidget*>(to_label_), static_cast<QWidget*>(end_page_input_)}) {
        if (widget != nullptr) {
            widget->setEnabled(creator);
        }
    }
    // Emptied as well as disabled, so a range such as 2 to 5 entered for one creator does not
    // reappear after the address has been a single post, or blank, in between.
    if (!creator) {
        for (QLineEdit* input : {start_page_input_, end_page_input_}) {
            if (input != nullptr) {
                input->clear();
            }
        }
    }
}

// ---- Cookies ----

void DownloadForm::_update_cookie_input_visibility(bool checked) {
    // The run state, not a button: set_run_state calls this before it sets the buttons.
    const bool idle_or_paused = run_state_ == RunState::Idle || run_state_ == RunState::Paused;
    // Being visible and being enabled are separate here. The field and the browse button show
    // whenever the box is ticked, but they are greyed out with Only Links and in any run state
    // other than idle or paused. Cookies can therefore be changed during a pause but not while
    // files are being fetched.
    const bool enabled =
        checked && _selected_filter_mode_kind() != FilterModeKind::OnlyLinks && idle_or_paused;
    for (QWidget* widget : {static_cast<QWidget*>(cookie_text_input_),
                            static_cast<QWidget*>(cookie_browse_button_)}) {
        if (widget != nullptr) {
            widget->setVisible(checked);
            widget->setEnabled(enabled);
        }
    }
    if (checked) {
        if (cookie_text_input_ == nullptr) {
            return;
        }
        // A chosen file wins over typed text: its path fills the field, which becomes read-only so
        // that the path cannot be edited by hand. Without a file the present text is left alone
        // and the field is opened for typing.
        if (selected_cookie_filepath_.has_value()) {
            cookie_text_input_->setText(*selected_cookie_filepath_);
            cookie_text_input_->setReadOnly(true);
            cookie_text_input_->setPlaceholderText(QString());
        } else {
            cookie_text_input_->setReadOnly(false);
            cookie_text_input_->setPlaceholderText(kCookiePlaceholder);
        }
    } else {
        // The field keeps its text; only the chosen file is forgotten.
        selected_cookie_filepath_.reset();
    }
}

void DownloadForm::_browse_cookie_file() {
    // writableLocation returns an empty string when the platform cannot name the folder, and the
    // dialog then starts in app_base_dir_.
    QString start_dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (start_dir.isEmpty()) {
        start_dir = app_base_dir_;
    }
    const QString path =
        prompts_().choose_open_file(this, QStringLiteral("Select Cookie File"), start_dir,
                                    QStringLiteral("Text files (*.txt);;All files (*)"));
    // An empty path means that no file was picked. Returning here leaves an earlier choice and the
    // contents of the field as they were.
    if (path.isEmpty()) {
        return;
    }
    set_cookie_file(path);
}

// Switches the form to file mode. It does not look at the use-cookie box and does not check that
// the file exists, so callers have to pass a path they mean to use.
void DownloadForm::set_cookie_file(const QString& path) {
    selected_cookie_filepath_ = path;
    // The list keeps each path once, in the order of first use. Choosing a.txt, b.txt and a.txt
    // again leaves a.txt, b.txt. Entries stay in it when the selection itself is later dropped.
    if (!browsed_cookie_files_.contains(path)) {
        browsed_cookie_files_ << path;
    }
    Q_EMIT log_signal(QStringLiteral("ℹ️ Selected cookie file: %1").arg(path));
    if (cookie_text_input_ != nullptr) {
        // Keeps setText from emitting textChanged, so a path written by code is not handled as an
        // edit by the user. The block ends with this scope; the field is still repainted as usual.
        const QSignalBlocker blocker(cookie_text_input_);
        cookie_text_input_->setText(path);
        cookie_text_input_->setReadOnly(true);
        cookie_text_input_->setPlaceholderText(QString());
    }
}

// Leaves file mode only if a file is selected, the new text is blank and the use-cookie box is
// ticked. A text of two spaces counts as blank; any other text, the path itself included, changes
// nothing. Once the selection has been reset, further calls return at the first test, so the
// message is logged once.
void DownloadForm::_handle_cookie_text_manual_change(const QString& text) {
    if (!selected_cookie_filepath_.has_value() || !text.trimmed().isEmpty() ||
        use_cookie_checkbox_ == nullptr || !use_cookie_checkbox_->isChecked()) {
        return;
    }
    selected_cookie_filepath_.reset();
    if (cookie_text_input_ != nullptr) {
        cookie_text_input_->setReadOnly(false);
        cookie_text_input_->setPlaceholderText(kCookiePlaceholder);
    }
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Browsed cookie file path cleared from input. Switched to manual "
                       "cookie string mode."));
}

// ---- Multithreading ----

void DownloadForm::update_multithreading_label(const QString& text) {
    if (use_multithreading_checkbox_ == nullptr) {
        return;
    }
    // An unticked box means one thread whatever number is in the count field, so the text is not
    // even parsed.
    if (!use_multithreading_checkbox_->isChecked()) {
        use_multithreading_checkbox_->setText(QStringLiteral("Use Multithreading (1 Thread)"));
        return;
    }
    bool ok = false;
    // Surrounding spaces are allowed. " 8 " gives "8 Threads", "0" and "-2" parse but are reported
    // as "Invalid: >0", while "4x", a blank field and a number too large for 64 bits all fail to
    // parse and give "Invalid Input". Only the label is touched: the count is neither corrected
    // nor capped here.
    const long long n = text.trimmed().toLongLong(&ok);
    if (ok && n > 0) {
        use_multithreading_checkbox_->setText(
            QStringLiteral("Use Multithreading (%1 Threads)").arg(n));
    } else if (ok) {
        use_multithreading_checkbox_->setText(QStringLiteral("Use Multithreading (Invalid: >0)"));
    } else {
        use_multithreading_checkbox_->setText(QStringLiteral("Use Multithreading (Invalid Input)"));
    }
}

// Works from its argument and not from the box for the enabled states, so
// _update_multithreading_for_date_mode can call it directly to bring the count field, its label
// and the caption in line even when the box emitted no signal.
void DownloadForm::_handle_multithreading_toggle(bool checked) {
    if (thread_count_input_ != nullptr) {
        thread_count_input_->setEnabled(checked);
    }
    if (thread_count_label_ != nullptr) {
        thread_count_label_->setEnabled(checked);
    }
    if (!checked) {
        if (use_multithreading_checkbox_ != nullptr) {
            use_multithreading_checkbox_->setText(QStringLiteral("Use Multithreading (1 Thread)"));
        }
        return;
    }
    // update_multithreading_label reads the box again, so the box has to be ticked by the time
    // this is called with true. A missing count field is passed on as a null string, which the
    // label reports as "Invalid Input".
    update_multithreading_label(thread_count_input_ != nullptr ? thread_count_input_->text()
                                                               : QString());
}

void DownloadForm::_update_multithreading_for_date_mode() {
    if (use_multithreading_checkbox_ == nullptr) {
        return;
    }
    // The numbering styles count files across posts in order, which only one thread can do.
    const bool sequential_naming =
        manga_mode_checkbox_ != nullptr && manga_mode_checkbox_->isChecked() &&
        (text_names(manga_filename_style(), MangaFilenameStyle::DateBased) ||
         text_names(manga_filename_style(), MangaFilenameStyle::PostTitleGlobalNumbering));
    if (sequential_naming) {
        // The message is tied to the actual untick, so the many callers that end up here through
        // update_ui_for_manga_mode do not log it again while the style stays the same.
        if (use_multithreading_checkbox_->isChecked()) {
            Q_EMIT log_signal(
                QStringLiteral("ℹ️ Manga Date Mode: Multithreading for post processing has "
                               "been disabled to ensure correct sequential file numbering."));
            use_multithreading_checkbox_->setChecked(false);
        }
        use_multithreading_checkbox_->setEnabled(false);
        // Called explicitly because setChecked emits nothing when the box was already unticked.
        // Without it the count field could stay enabled beside a locked box.
        _handle_multithreading_toggle(false);
        return;
    }
    // Reached once manga mode is off or a style without running numbers is chosen. The lock is
    // lifted, but the tick removed above is not put back, so the user has to turn multithreading
    // on again.
    if (!use_multithreading_checkbox_->isEnabled()) {
        use_multithreading_checkbox_->setEnabled(true);
    }
    // Refreshes the count field and the caption from the box as it now stands, which matters after
    // the locked state has disabled them.
    _handle_multithreading_toggle(use_multithreading_checkbox_->isChecked());
}

// ---- Thumbnail lock ----

void DownloadForm::_handle_thumbnail_mode_change(bool checked) {
    if (scan_content_images_checkbox_ == nullptr) {
        return;
    }
    // Ticks the box and locks it, since thumbnail-only mode works on the images that content
    // scanning finds. Disabling a checkbox does not stop code from setting it, so the order of
    // these two calls is free.
    if (checked) {
        scan_content_images_checkbox_->setChecked(true);
        scan_content_images_checkbox_->setEnabled(false);
        scan_content_images_checkbox_->setToolTip(
            QStringLiteral("Automatically enabled and locked because 'Download Thumbnails Only' "
                           "is active.\nIn this mode, only images found by content scanning "
                           "will be downloaded."));
        return;
    }
    scan_content_images_checkbox_->setEnabled(true);
    // Puts back the ordinary tooltip in place of the explanation of the lock.
    // original_scan_content_tooltip_ must be filled in before this handler first runs, or the box
    // ends up without a tooltip.
    scan_content_images_checkbox_->setToolTip(original_scan_content_tooltip_);
    // While the window is being built the stored tick stays; a user's untick of the thumbnail
    // box releases the lock and the tick with it.
    if (!building_ui_) {
        scan_content_images_checkbox_->setChecked(false);
    }
}

// ---- Multi-part toggle ----

QString DownloadForm::multipart_tooltip(bool on) {
    if (on) {
        return QStringLiteral(
            "Multi-part Download: ON\n"
            "\n"
            "Enables downloading large files in multiple segments (parts) simultaneously.\n"
            "- Can significantly speed up downloads for *single large files* (e.g., videos, "
            "large archives) if the server supports it.\n"
            "- May increase CPU/network usage.\n"
            "- For creator feeds with many *small files* (e.g., images), this might not offer "
            "speed benefits and could make the UI/log feel busy.\n"
            "- If a multi-part download fails for a file, it will automatically retry with a "
            "single stream.\n"
            "- Example: A 500MB video might be downloaded in 5 parts of 100MB each, "
            "concurrently.\n"
            "\n"
            "Click to turn OFF (use single-stream for all files).");
    }
    return QStringLiteral(
        "Multi-part Download: OFF\n"
        "\n"
        "All files will be downloaded using a single connection (stream).\n"
        "- This is generally stable and works well for most scenarios, especially for feeds "
        "with many smaller files.\n"
        "- Large files will be downloaded sequentially in one go.\n"
        "- Example: A 500MB video will be downloaded as one continuous stream.\n"
        "\n"
        "Click to turn ON (enable multi-part for large files, see advisory on click).");
}

// Takes the state as an argument, like multipart_tooltip, so the caption can be asked for either
// state without changing the form.
QString DownloadForm::multipart_button_text(bool on) {
    return on ? QStringLiteral("Multi-part: ON") : QStringLiteral("Multi-part: OFF");
}

// The button does not hold the setting; allow_multipart_download_ does. Code that changes the
// member has to call this afterwards, or the caption and tooltip keep describing the old state.
void DownloadForm::_update_multipart_toggle_button_text() {
    if (multipart_toggle_button_ == nullptr) {
        return;
    }
    multipart_toggle_button_->setText(multipart_button_text(allow_multipart_download_));
    multipart_toggle_button_->setToolTip(multipart_tooltip(allow_multipart_download_));
}

void DownloadForm::_toggle_multipart_mode() {
    // The advisory is shown only on the way from off to on. Turning the option off takes effect at
    // once.
    if (!allow_multipart_download_) {
        PromptRequest request;
        request.icon = QMessageBox::Warning;
        request.title = QStringLiteral("Multi-part Download Advisory");
        request.text_format = Qt::RichText;
        request.text = QStringLiteral(
            "<b>Multi-part download advisory:</b><br><br><ul><li>Best suited for <b>large "
            "files</b> (e.g., single post videos).</li><li>When downloading a full creator "
            "feed with many small files (like images):<ul><li>May not offer significant speed "
            "benefits.</li><li>Could potentially make the UI feel <b>choppy</b>.</li><li>May "
            "<b>spam the process log</b> with rapid, numerous small download "
            "messages.</li></ul></li><li>Consider using the <b>'Videos' filter</b> if "
            "downloading a creator feed to primarily target large files for "
            "multi-part.</li></ul><br>Do you want to enable multi-part download?");
        // The position in this list is what show_message reports back and what
        // default_custom_button refers to: 0 is "Proceed Anyway", 1 is "Cancel". Swapping the
        // entries without adapting the test below would reverse the user's answer.
        request.custom_buttons = {{QStringLiteral("Proceed Anyway"), QMessageBox::AcceptRole},
                                  {QStringLiteral("Cancel"), QMessageBox::RejectRole}};
        request.default_custom_button = 0;
        // Any result other than 0 counts as a refusal. The return comes before the flag is
        // flipped, so the member, the button and the stored setting all keep their old value.
        if (prompts_().show_message(this, request).custom_button != 0) {
            Q_EMIT log_signal(
                QStringLiteral("ℹ️ Multi-part download enabling cancelled by user."));
            return;
        }
    }
    // From here on the change is settled. The member goes first because the button text, the
    // stored value and the message below are all taken from it.
    allow_multipart_download_ = !allow_multipart_download_;
    _update_multipart_toggle_button_text();
    settings_.setValue(ALLOW_MULTIPART_DOWNLOAD_KEY, allow_multipart_download_);
    Q_EMIT log_signal(QStringLiteral("ℹ️ Multi-part download set to: %1")
                          .arg(allow_multipart_download_ ? QStringLiteral("Enabled")
                                                         : QStringLiteral("Disabled")));
}

// ---- Skip-word scope ----

QString DownloadForm::skip_scope_tooltip(const QString& scope) {
    // The "Click to cycle to" lines are fixed text and have to follow the row order in
    // skip_scope_rows: Files, Posts, Both, then Files again. Moving or adding a row means adapting
    // the neighbouring tooltips by hand.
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
    // Reached for a stored text that names none of the three scopes, and used by
    // skip_scope_unknown_row for the button's fallback tooltip.
    return join_lines({"Current Skip Scope: Unknown", "",
                       "The skip words scope is in an unknown state. Please cycle or reset.", "",
                       "Click to cycle to: Files"});
}

// Needs the button to exist, as it is used without a test. The button works out the next value,
// set_skip_words_scope records it, and the setting and the message then read it back through the
// getter, so what is stored is what the button reports. From Files the step leads to Posts.
void DownloadForm::_cycle_skip_scope() {
    set_skip_words_scope(skip_scope_toggle_button_->next(skip_words_scope()));
    settings_.setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope());
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Skip words scope changed to: '%1'").arg(skip_words_scope()));
}

// ---- Character-filter scope ----

QString DownloadForm::char_scope_tooltip(const QString& scope) {
    // Here too the closing lines are written out by hand and must match char_scope_rows: Files,
    // Title, Both, Comments, then back to Files.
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
    // The fallback for a text outside the four scopes; char_scope_unknown_row uses it as well.
    return join_lines({"Current Scope: Unknown", "",
                       "The character filter scope is in an unknown state. Please cycle or "
                       "reset.",
                       "", "Click to cycle to: Files"});
}

// Works like _cycle_skip_scope and likewise needs its button. The character filter text is not
// touched, so names already entered stay and simply apply under the new scope.
void DownloadForm::_cycle_char_filter_scope() {
    set_char_filter_scope(char_filter_scope_toggle_button_->next(char_filter_scope()));
    settings_.setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope());
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Character filter scope changed to: '%1'").arg(char_filter_scope()));
}

// ---- Manga filename style ----

QString DownloadForm::manga_style_tooltip(const QString& style) {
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
        // This tooltip and the DateBased one mention a prefix field beside the button.
        // update_ui_for_manga_mode shows that field for exactly these two styles, so a change to
        // its condition has to be carried over to the texts.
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
        // The number runs on across posts: two files from Chapter 1 take 001 and 002, so the first
        // file of Chapter 2 gets 003. The promise that multithreading is switched off, made here
        // and for DateBased, is kept by _update_multithreading_for_date_mode, and the style tests
        // there must cover both.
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
    // The heading and the last line come from the same title table. DateBased gives "Manga
    // Filename Style: Date Based" and "Click to change to: Post Title"; an unknown style gives
    // "Unknown" and also announces Post Title, which is what _toggle_manga_filename_style selects
    // in that case.
    return QStringLiteral("Manga Filename Style: ") + manga_style_title(style) + QLatin1Char('\n') +
           body + QStringLiteral("\n\nClick to change to: ") +
           manga_style_title(next_manga_style(style));
}

void DownloadForm::_toggle_manga_filename_style() {
    // A stored text that the button has no row for is replaced by the default instead of being
    // cycled. The button must exist, as it is used without a null test.
    if (!manga_rename_toggle_button_->knows(manga_filename_style())) {
        // Logged before the reset, while the getter still returns the unknown text. Both values go
        // into one arg() call, which fills %1 and %2 in a single pass, so a percent sequence
        // inside the unknown text is not itself replaced.
        Q_EMIT log_signal(
            QStringLiteral("⚠️ Unknown current manga filename style: %1. Resetting to default "
                           "('%2').")
                .arg(manga_filename_style(), option_text(MangaFilenameStyle::PostTitle)));
        set_manga_filename_style(option_text(MangaFilenameStyle::PostTitle));
    } else {
        set_manga_filename_style(manga_rename_toggle_button_->next(manga_filename_style()));
    }
    settings_.setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style());
    // Writes the settings out at once. The scope and multi-part handlers leave that to QSettings,
    // which saves in its own time.
    settings_.sync();
    // The style decides whether the prefix field, the multi-part button and the multithreading box
    // are available, so the manga rules have to run again after it changes and not only when the
    // box is toggled.
    update_ui_for_manga_mode(manga_mode_checkbox_ != nullptr && manga_mode_checkbox_->isChecked());
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Manga filename style changed to: '%1'").arg(manga_filename_style()));
}

// ---- Manga-mode availability ----

void DownloadForm::update_ui_for_manga_mode(bool checked) {
    // The address is always read from the link field here, so callers must have updated the field
    // before they call. A missing field counts as Empty and turns manga mode off.
    const AddressKind address =
        _address_kind(link_input_ != nullptr ? link_input_->text() : QString());
    const bool creator = address == AddressKind::Creator;
    const FilterModeKind mode = _selected_filter_mode_kind();
    const bool ordinary = mode == FilterModeKind::Ordinary;

    if (manga_mode_checkbox_ != nullptr) {
        // Manga mode is offered for creator addresses only. Its tick is dropped for a post or a
        // blank field and does not return by itself when a creator address is entered later.
        manga_mode_checkbox_->setEnabled(creator);
        if (!creator && manga_mode_checkbox_->isChecked()) {
            // Unticking runs this handler again through the box's signal.
            manga_mode_checkbox_->setChecked(false);
            checked = false;
        }
    }
    // The address is tested again beside the argument, so passing true for a single post still
    // hides the manga widgets, even when there is no checkbox that could be unticked.
    const bool manga_on = creator && checked;

    if (manga_rename_toggle_button_ != nullptr) {
        manga_rename_toggle_button_->setVisible(manga_on && ordinary);
    }
    // The page range and the character filter do not depend on the manga box. They are refreshed
    // here because this method also serves address and filter changes, which do affect them.
    update_page_range_enabled_state();
    _apply_character_filter_rule(mode);

    // With a creator address, manga mode on, the All filter and DateBased, the prefix field shows
    // and the multi-part button hides. Changing the style to PostTitle reverses both. The style is
    // read through its getter, so _toggle_manga_filename_style must set the new one before calling
    // this method.
    const bool prefix_visible =
        manga_on && ordinary &&
        (text_names(manga_filename_style(), MangaFilenameStyle::DateBased) ||
         text_names(manga_filename_style(), MangaFilenameStyle::OriginalName));
    if (manga_date_prefix_input_ != nullptr) {
        manga_date_prefix_input_->setVisible(prefix_visible);
        // A prefix left in the hidden field could otherwise slip into a later download. Switching
        // the style away and back therefore means typing it again.
        if (!prefix_visible) {
            manga_date_prefix_input_->clear();
        }
    }
    if (multipart_toggle_button_ != nullptr) {
        // Replaces the provisional visibility set by _apply_filter_mode_widget_states. After this
        // line an existing button and an existing prefix field are not shown together, so code
        // that sets the button visible elsewhere has to run before this method.
        multipart_toggle_button_->setVisible(!prefix_visible && ordinary);
    }
    // Has to follow the possible untick above, because it reads the manga box itself and not the
    // argument or manga_on. Run earlier, it would still lock multithreading for an address that no
    // longer allows manga mode.
    _update_multithreading_for_date_mode();
}

// ---- The cycle buttons' tables and values ----

QList<CycleButton::Entry> DownloadForm::skip_scope_rows() {
    // The order of the table is the order the tooltips describe for clicking through the scopes,
    // so it has to be kept in step with skip_scope_tooltip.
    QList<CycleButton::Entry> rows;
    const std::pair<SkipWordsScope, const char*> texts[] = {
        {SkipWordsScope::Files, "Scope: Files"},
        {SkipWordsScope::Posts, "Scope: Posts"},
        {SkipWordsScope::Both, "Scope: Both"},
    };
    for (const auto& [value, text] : texts) {
        // The key is the option's stored text, the same form that the getters return and the
        // settings keep. The tooltip is built from that key too, so a row cannot carry the text of
        // a different scope.
        rows.append(
            {option_text(value), QString::fromUtf8(text), skip_scope_tooltip(option_text(value))});
    }
    return rows;
}

// What the button falls back on when its value belongs to no row. The tooltip function is handed a
// null string, which is meant to match no scope and so bring out its "Unknown" text.
CycleButton::Entry DownloadForm::skip_scope_unknown_row() {
    return {QString(), QStringLiteral("Scope: Unknown"), skip_scope_tooltip(QString())};
}

QList<CycleButton::Entry> DownloadForm::char_scope_rows() {
    QList<CycleButton::Entry> rows;
    // Adding a scope takes three steps that the compiler does not tie together: a row here, a
    // branch in char_scope_tooltip, and a new closing line in the tooltip of the row before it.
    const std::pair<CharFilterScope, const char*> texts[] = {
        {CharFilterScope::Files, "Filter: Files"},
        {CharFilterScope::Title, "Filter: Title"},
        {CharFilterScope::Both, "Filter: Both"},
        {CharFilterScope::Comments, "Filter: Comments (Beta)"},
    };
    for (const auto& [value, text] : texts) {
        rows.append(
            {option_text(value), QString::fromUtf8(text), char_scope_tooltip(option_text(value))});
    }
    return rows;
}

CycleButton::Entry DownloadForm::char_scope_unknown_row() {
    return {QString(), QStringLiteral("Filter: Unknown"), char_scope_tooltip(QString())};
}

QList<CycleButton::Entry> DownloadForm::manga_style_rows() {
    QList<CycleButton::Entry> rows;
    // Must list the styles in the same order as next_manga_style, which writes the "Click to
    // change to" line. These captions are shorter than the names from manga_style_title, and the
    // two sets are maintained separately.
    const std::pair<MangaFilenameStyle, const char*> texts[] = {
        {MangaFilenameStyle::PostTitle, "Name: Post Title"},
        {MangaFilenameStyle::OriginalName, "Name: Original File"},
        {MangaFilenameStyle::PostTitleGlobalNumbering, "Name: Title+G.Num"},
        {MangaFilenameStyle::DateBased, "Name: Date Based"},
    };
    for (const auto& [value, text] : texts) {
        rows.append(
            {option_text(value), QString::fromUtf8(text), manga_style_tooltip(option_text(value))});
    }
    return rows;
}

CycleButton::Entry DownloadForm::manga_style_unknown_row() {
    return {QString(), QStringLiteral("Name: Unknown Style"), manga_style_tooltip(QString())};
}

// Once the button exists it is the authority on the current scope. Until then the loaded value
// answers, so the scope can be read before the widgets are built. The other two getters follow the
// same pattern.
QString DownloadForm::skip_words_scope() const {
    return skip_scope_toggle_button_ != nullptr ? skip_scope_toggle_button_->value()
                                                : loaded_skip_words_scope_;
}

QString DownloadForm::char_filter_scope() const {
    return char_filter_scope_toggle_button_ != nullptr ? char_filter_scope_toggle_button_->value()
                                                       : loaded_char_filter_scope_;
}

QString DownloadForm::manga_filename_style() const {
    return manga_rename_toggle_button_ != nullptr ? manga_rename_toggle_button_->value()
                                                  : loaded_manga_filename_style_;
}

// Writes both places, so a value set before the button exists is not lost and the getter gives the
// same answer before and after. It neither saves the setting nor logs; the cycle handler does
// that, which allows a stored value to be applied without writing it back.
void DownloadForm::set_skip_words_scope(const QString& scope) {
    loaded_skip_words_scope_ = scope;
    if (skip_scope_toggle_button_ != nullptr) {
        skip_scope_toggle_button_->set_value(scope);
    }
}

void DownloadForm::set_char_filter_scope(const QString& scope) {
    loaded_char_filter_scope_ = scope;
    if (char_filter_scope_toggle_button_ != nullptr) {
        char_filter_scope_toggle_button_->set_value(scope);
    }
}

// Updates only the value and its button. The prefix field, the multi-part button and the
// multithreading lock follow the style, so a caller that changes it while the form is in use has
// to run update_ui_for_manga_mode afterwards, as _toggle_manga_filename_style does.
void DownloadForm::set_manga_filename_style(const QString& style) {
    loaded_manga_filename_style_ = style;
    if (manga_rename_toggle_button_ != nullptr) {
        manga_rename_toggle_button_->set_value(style);
    }
}

// Hands the button out as a plain QPushButton, so callers do not depend on CycleButton. The
// pointer is null while the button does not exist, and the two accessors below behave the same
// way.
QPushButton* DownloadForm::skip_scope_toggle_button() const {
    return skip_scope_toggle_button_;
}

QPushButton* DownloadForm::char_filter_scope_toggle_button() const {
    return char_filter_scope_toggle_button_;
}

QPushButton* DownloadForm::manga_rename_toggle_button() const {
    return manga_rename_toggle_button_;
}
