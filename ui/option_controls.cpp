// The interlocked download options of the left panel. Every handler derives widget states from
// the current states of other widgets, so calling one twice for one change does no harm.
#include "app/downloader_app.h"

#include "site/addresses.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardPaths>
#include <QTextEdit>

namespace {

// Shown while the cookie field takes a typed string. Once a cookie file is chosen the field turns
// read-only and this hint is emptied.
const QString kCookiePlaceholder = QStringLiteral("Cookie string (if no cookies.txt)");

}  // namespace

// ---- Classification ----

DownloaderApp::AddressKind DownloaderApp::_address_kind(const QString& text) const {
    // Blank text is kept apart from a creator address, so that an empty link field leaves the page
    // range disabled and the custom folder hidden. Without the trim, a field holding a few spaces
    // would count as Creator.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return AddressKind::Empty;
    }
    // Text that is not a site address at all counts as a creator address.
    return extract_post_info(trimmed).post_id.has_value() ? AddressKind::SinglePost
                                                          : AddressKind::Creator;
}

// Works from the button alone, so a handler can pass the button it was given while
// _selected_filter_mode_kind passes the group's checked one. The match is exact, emoji included: a
// button whose caption is reworded without changing the literals here falls through to Ordinary
// and loses its special rules. Images and Videos end up as Ordinary too.
DownloaderApp::FilterModeKind DownloaderApp::_filter_mode_kind_of(const QAbstractButton* button) {
    if (button == nullptr) {
        return FilterModeKind::Ordinary;
    }
    // The special modes are recognised by the button's text.
    const QString text = button->text();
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

// With no group, or no button checked in it, the null button reaches _filter_mode_kind_of and
// comes back as Ordinary.
DownloaderApp::FilterModeKind DownloaderApp::_selected_filter_mode_kind() const {
    return _filter_mode_kind_of(radio_group != nullptr ? radio_group->checkedButton() : nullptr);
}

// Translates the form's mode into the log panel's own enum, so the panel needn't know the radio
// buttons. The switch has no default on purpose of order: a kind without a case of its own ends at
// the Ordinary view below.
LogPanel::FilterView DownloaderApp::_log_filter_view(FilterModeKind kind) {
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

// Reads the radio buttons by pointer and not by caption, unlike _filter_mode_kind_of. The two
// answers differ: Videos is FileFilterMode::Video here but Ordinary there, while Only Links is a
// kind of its own there and All here. Code that must know about links mode can't learn it from
// this function.
FileFilterMode DownloaderApp::get_filter_mode() const {
    if (radio_images != nullptr && radio_images->isChecked()) {
        return FileFilterMode::Image;
    }
    if (radio_videos != nullptr && radio_videos->isChecked()) {
        return FileFilterMode::Video;
    }
    if (radio_only_archives != nullptr && radio_only_archives->isChecked()) {
        return FileFilterMode::Archive;
    }
    if (radio_only_audio != nullptr && radio_only_audio->isChecked()) {
        return FileFilterMode::Audio;
    }
    // "All", "Only Links" (read separately at start) and no selection.
    return FileFilterMode::All;
}

// ---- Filter mode ----

void DownloaderApp::_handle_filter_mode_change(QAbstractButton* button, bool checked) {
    // The group reports the button that lost the selection too; only the new one counts.
    if (button == nullptr || !checked) {
        return;
    }
    // The kind is worked out once and handed to all three steps. Their order matters: the first
    // step may untick the external links box, and the second reads that tick for the log panel.
    const FilterModeKind kind = _filter_mode_kind_of(button);
    _apply_filter_mode_widget_states(kind);
    _apply_filter_mode_log_effects(kind, button);
    _apply_filter_mode_dependent_rules(kind);
}

// Sets every widget for the given mode from scratch, whichever mode came before, so no step has to
// undo the last one. Each pointer is checked because a widget may not exist. The log panel gets
// its view before any box is unticked, so a handler set off by setChecked already finds the new
// view there.
void DownloaderApp::_apply_filter_mode_widget_states(FilterModeKind kind) {
    log_panel_->set_filter_view(_log_filter_view(kind));
    const bool links = kind == FilterModeKind::OnlyLinks;
    const bool archives = kind == FilterModeKind::OnlyArchives;
    const bool ordinary = kind == FilterModeKind::Ordinary;
    if (skip_scope_toggle_button != nullptr) {
        // Hidden outside the ordinary modes, but disabled in links mode alone: with archives or
        // audio the button is hidden and still enabled.
        skip_scope_toggle_button->setVisible(ordinary);
        skip_scope_toggle_button->setEnabled(!links);
    }
    if (multipart_toggle_button != nullptr) {
        multipart_toggle_button->setVisible(ordinary);
    }
    if (download_btn != nullptr) {
        download_btn->setText(links ? QStringLiteral("🔗 Extract Links")
                                    : QStringLiteral("⬇️ Start Download"));
    }
    // Links mode greys these out, while archives and audio leave them usable. Their texts and
    // ticks aren't touched, so use_subfolders_checkbox can stay ticked in links mode, and rules
    // depending on it must check the mode as well. The casts give the list one element type, as
    // the pointers are of different classes.
    for (QWidget* widget :
         {static_cast<QWidget*>(dir_input), static_cast<QWidget*>(dir_button),
          static_cast<QWidget*>(use_subfolders_checkbox), static_cast<QWidget*>(skip_words_input),
          static_cast<QWidget*>(remove_from_filename_input)}) {
        if (widget != nullptr) {
            widget->setEnabled(!links);
        }
    }
    // Skipping zip or rar files would contradict fetching archives, so that mode also removes the
    // ticks; links mode merely disables the boxes. The ticks don't come back: with
    // skip_zip_checkbox ticked, going to Only Archives and then to an ordinary mode leaves it
    // enabled and unticked.
    for (QCheckBox* box : {skip_zip_checkbox, skip_rar_checkbox}) {
        if (box != nullptr) {
            box->setEnabled(!links && !archives);
            if (archives) {
                box->setChecked(false);
            }
        }
    }
    // Just disabled, with the ticks kept for a return to an ordinary mode. A tick here therefore
    // doesn't prove that the option applies in the present mode.
    for (QCheckBox* box : {download_thumbnails_checkbox, compress_images_checkbox}) {
        if (box != nullptr) {
            box->setEnabled(!links && !archives);
        }
    }
    if (external_links_checkbox != nullptr) {
        external_links_checkbox->setEnabled(!links && !archives);
        if (links || archives) {
            // Its own handler then only hides the external pane in these two modes.
            external_links_checkbox->setChecked(false);
        }
    }
}

// The button must not be null, since its caption is passed on; _handle_filter_mode_change has
// checked that. The external links tick is read after the widget states were applied, so in links
// and archives mode it is already off.
void DownloaderApp::_apply_filter_mode_log_effects(FilterModeKind kind,
                                                   const QAbstractButton* button) {
    // While a download runs (the radio buttons are usable while it is paused) its log stays:
    // the new mode applies to later downloads, and emptying the views would lose what the
    // paused download has written.
    log_panel_->apply_filter_view_log_effects(
        _log_filter_view(kind), button->text(),
        external_links_checkbox != nullptr && external_links_checkbox->isChecked(),
        controller_->is_download_active());
}

// Reruns the rules that depend on the mode as well as on other widgets, handing each the present
// tick of its box, since no toggle signal comes when just the mode changes. The character rule
// uses the kind given, but the subfolder and custom folder rules ask the radio group again, so the
// new button must already be checked there.
void DownloaderApp::_apply_filter_mode_dependent_rules(FilterModeKind kind) {
    _apply_character_filter_rule(kind);
    update_ui_for_subfolders(use_subfolders_checkbox != nullptr &&
                             use_subfolders_checkbox->isChecked());
    update_custom_folder_visibility();
    update_ui_for_manga_mode(manga_mode_checkbox != nullptr && manga_mode_checkbox->isChecked());
}
// Audio mode keeps the filter, as do the ordinary ones.
void DownloaderApp::_apply_character_filter_rule(FilterModeKind kind) {
    // The character filter means nothing when only links or only archives are fetched.
    const bool active = kind != FilterModeKind::OnlyLinks && kind != FilterModeKind::OnlyArchives;
    if (character_filter_widget != nullptr) {
        character_filter_widget->setVisible(active);
    }
    if (character_input != nullptr) {
        character_input->setEnabled(active);
        if (!active) {
            // The typed names are dropped, not merely hidden, and returning to another mode
            // doesn't restore them. Otherwise a filter nobody can see would stay in the field.
            character_input->clear();
        }
    }
    if (char_filter_scope_toggle_button != nullptr) {
        char_filter_scope_toggle_button->setEnabled(active);
    }
}

// ---- Custom folder, subfolders, page range ----

void DownloaderApp::update_custom_folder_visibility(const std::optional<QString>& link_text) {
    if (custom_folder_widget == nullptr) {
        return;
    }
    // A text handed in wins over the link field, even when it is empty: an empty string means no
    // address, while a missing value means read the field.
    const QString text = link_text.has_value()
                             ? *link_text
                             : (link_input != nullptr ? link_input->text() : QString());
    // All three must hold: a single post address, the subfolders tick and an ordinary mode. For
    // example, a post link with subfolders ticked shows the field, and choosing Only Audio hides
    // it although the link and tick are the same.
    const bool show = _address_kind(text) == AddressKind::SinglePost &&
                      use_subfolders_checkbox != nullptr && use_subfolders_checkbox->isChecked() &&
                      _selected_filter_mode_kind() == FilterModeKind::Ordinary;
    custom_folder_widget->setVisible(show);
    // "Visible on screen": a hidden or never-shown window clears the field as well.
    if (!custom_folder_widget->isVisible() && custom_folder_input != nullptr) {
        custom_folder_input->clear();
    }
}

// The tick passed in isn't needed: the per-post box depends on the mode alone, and
// update_custom_folder_visibility reads the subfolders tick from its box. That lets
// _apply_filter_mode_dependent_rules call this with no toggle having happened.
void DownloaderApp::update_ui_for_subfolders(bool /*checked*/) {
    if (use_subfolder_per_post_checkbox != nullptr) {
        const FilterModeKind kind = _selected_filter_mode_kind();
        const bool enabled =
            kind != FilterModeKind::OnlyLinks && kind != FilterModeKind::OnlyArchives;
        use_subfolder_per_post_checkbox->setEnabled(enabled);
        // The per-post tick is lost in links and archives mode and stays off after a return to
        // another mode, when the box is merely enabled again.
        if (!enabled) {
            use_subfolder_per_post_checkbox->setChecked(false);
        }
    }
    update_custom_folder_visibility();
}

// A page range makes sense for a creator's feed, not for one post. An empty link field disables
// the inputs too, whereas text that isn't a site address, such as a half-typed one, counts as
// Creator and enables them.
void DownloaderApp::update_page_range_enabled_state() {
    const bool creator =
        link_input != nullptr && _address_kind(link_input->text()) == AddressKind::Creator;
    for (QWidget* widget :
         {static_cast<QWidget*>(page_range_label), static_cast<QWidget*>(start_page_input),
          static_cast<QWidget*>(to_label), static_cast<QWidget*>(end_page_input)}) {
        if (widget != nullptr) {
            widget->setEnabled(creator);
        }
    }
    // Cleared as well as disabled, so that a range typed for one creator isn't left behind in
    // greyed fields when the link turns into a single post.
    if (!creator) {
        for (QLineEdit* input : {start_page_input, end_page_input}) {
            if (input != nullptr) {
                input->clear();
            }
        }
    }
}

// ---- Cookies ----

void DownloaderApp::_update_cookie_input_visibility(bool checked) {
    // An enabled download button stands for an idle form. A paused download is let through by its
    // run state, whatever the button shows.
    const bool idle_or_paused =
        (download_btn != nullptr && download_btn->isEnabled()) || run_state_ == RunState::Paused;
    // Visibility follows the tick alone, but use needs more: in links mode, or while a download
    // runs unpaused, the ticked fields are shown greyed out.
    const bool enabled =
        checked && _selected_filter_mode_kind() != FilterModeKind::OnlyLinks && idle_or_paused;
    for (QWidget* widget :
         {static_cast<QWidget*>(cookie_text_input), static_cast<QWidget*>(cookie_browse_button)}) {
        if (widget != nullptr) {
            widget->setVisible(checked);
            widget->setEnabled(enabled);
        }
    }
    if (checked) {
        if (cookie_text_input == nullptr) {
            return;
        }
        // A chosen file takes over the field: its path is displayed read-only, so it can't be half
        // edited into something that is neither a path nor a cookie string. Without a file the
        // field is open for typing and its present text stays.
        if (selected_cookie_filepath.has_value()) {
            cookie_text_input->setText(*selected_cookie_filepath);
            cookie_text_input->setReadOnly(true);
            cookie_text_input->setPlaceholderText(QString());
        } else {
            cookie_text_input->setReadOnly(false);
            cookie_text_input->setPlaceholderText(kCookiePlaceholder);
        }
    } else {
        // The field keeps its text; only the chosen file is forgotten.
        selected_cookie_filepath.reset();
    }
}

// Opens in the user's documents folder, or in the application's own folder when the platform names
// none.
void DownloaderApp::_browse_cookie_file() {
    QString start_dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (start_dir.isEmpty()) {
        start_dir = app_base_dir();
    }
    const QString path =
        prompts().choose_open_file(this, QStringLiteral("Select Cookie File"), start_dir,
                                   QStringLiteral("Text files (*.txt);;All files (*)"));
    // Cancelling leaves an earlier choice, the field and the log as they were.
    if (path.isEmpty()) {
        return;
    }
    selected_cookie_filepath = path;
    // Keeps each path once, in the order of first choice, so picking the same file again adds
    // nothing. Unlike selected_cookie_filepath, this list isn't emptied when the cookie box is
    // unticked.
    if (!browsed_cookie_files_.contains(path)) {
        browsed_cookie_files_ << path;
    }
    Q_EMIT log_signal(QStringLiteral("ℹ️ Selected cookie file: %1").arg(path));
    if (cookie_text_input != nullptr) {
        // The path is put in by code and not typed, so the field's signals are held back while it
        // is written. The blocker lets them through again at the end of this block.
        const QSignalBlocker blocker(cookie_text_input);
        cookie_text_input->setText(path);
        cookie_text_input->setReadOnly(true);
        cookie_text_input->setPlaceholderText(QString());
    }
}

void DownloaderApp::_handle_cookie_text_manual_change(const QString& text) {
    // Leaves file mode only when a file is chosen, the cookie box is ticked and the field has
    // become blank. Any remaining text, such as the path itself, returns here, so writing the path
    // into the field can't undo the choice.
    if (!selected_cookie_filepath.has_value() || !text.trimmed().isEmpty() ||
        use_cookie_checkbox == nullptr || !use_cookie_checkbox->isChecked()) {
        return;
    }
    // The choice is dropped before the field is opened for typing, so field and stored state agree
    // again: no file, editable, hint shown.
    selected_cookie_filepath.reset();
    if (cookie_text_input != nullptr) {
        cookie_text_input->setReadOnly(false);
        cookie_text_input->setPlaceholderText(kCookiePlaceholder);
    }
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Browsed cookie file path cleared from input. Switched to manual "
                       "cookie string mode."));
}

// ---- Multithreading ----

void DownloaderApp::update_multithreading_label(const QString& text) {
    if (use_multithreading_checkbox == nullptr) {
        return;
    }
    // An unticked box means one thread whatever the count field says, so a bad number isn't
    // reported while it has no effect.
    if (!use_multithreading_checkbox->isChecked()) {
        use_multithreading_checkbox->setText(QStringLiteral("Use Multithreading (1 Thread)"));
        return;
    }
    bool ok = false;
    // Three outcomes: " 8 " gives "(8 Threads)", "0" or "-2" parses but gives "(Invalid: >0)", and
    // an empty field, "abc" or a number too large for long long fails to parse and gives "(Invalid
    // Input)". No upper limit is applied here.
    const long long n = text.trimmed().toLongLong(&ok);
    if (ok && n > 0) {
        use_multithreading_checkbox->setText(
            QStringLiteral("Use Multithreading (%1 Threads)").arg(n));
    } else if (ok) {
        use_multithreading_checkbox->setText(QStringLiteral("Use Multithreading (Invalid: >0)"));
    } else {
        use_multithreading_checkbox->setText(QStringLiteral("Use Multithreading (Invalid Input)"));
    }
}

// Enables the count field and its label along with the tick. The typed count is kept while
// disabled, so ticking again brings back the caption for that same number.
void DownloaderApp::_handle_multithreading_toggle(bool checked) {
    if (thread_count_input != nullptr) {
        thread_count_input->setEnabled(checked);
    }
    if (thread_count_label != nullptr) {
        thread_count_label->setEnabled(checked);
    }
    // Writes the one-thread caption itself, from the argument, without asking the box for its tick
    // or looking at the count field.
    if (!checked) {
        if (use_multithreading_checkbox != nullptr) {
            use_multithreading_checkbox->setText(QStringLiteral("Use Multithreading (1 Thread)"));
        }
        return;
    }
    update_multithreading_label(thread_count_input != nullptr ? thread_count_input->text()
                                                              : QString());
}

// Forces the thread box off while a style with running numbers is in use, and frees it otherwise.
// Both manga mode and one of the two styles are needed: with manga mode unticked, a stored
// DateBased style has no effect here.
void DownloaderApp::_update_multithreading_for_date_mode() {
    if (use_multithreading_checkbox == nullptr) {
        return;
    }
    // The numbering styles count files across posts in order, which only one thread can do.
    const bool sequential_naming =
        manga_mode_checkbox != nullptr && manga_mode_checkbox->isChecked() &&
        (text_names(manga_filename_style, MangaFilenameStyle::DateBased) ||
         text_names(manga_filename_style, MangaFilenameStyle::PostTitleGlobalNumbering));
    if (sequential_naming) {
        // The message appears only when a tick is really taken away, so calling this again for the
        // same state doesn't fill the log with repeats.
        if (use_multithreading_checkbox->isChecked()) {
            Q_EMIT log_signal(
                QStringLiteral("ℹ️ Manga Date Mode: Multithreading for post processing has "
                               "been disabled to ensure correct sequential file numbering."));
            use_multithreading_checkbox->setChecked(false);
        }
        use_multithreading_checkbox->setEnabled(false);
        // Called directly because setChecked emits no toggle when the box was already unticked,
        // and the count field and caption must be brought into line in that case too.
        _handle_multithreading_toggle(false);
        return;
    }
    // The box becomes usable again but its former tick isn't restored; the user has to set it
    // anew. The handler then runs with whatever tick is there.
    if (!use_multithreading_checkbox->isEnabled()) {
        use_multithreading_checkbox->setEnabled(true);
    }
    _handle_multithreading_toggle(use_multithreading_checkbox->isChecked());
}

// ---- Thumbnail lock ----

void DownloaderApp::_handle_thumbnail_mode_change(bool checked) {
    if (scan_content_images_checkbox == nullptr) {
        return;
    }
    // Thumbnail mode relies on content scanning, so the scan box is ticked first and then locked,
    // and the tooltip explains why it can't be changed.
    if (checked) {
        scan_content_images_checkbox->setChecked(true);
        scan_content_images_checkbox->setEnabled(false);
        scan_content_images_checkbox->setToolTip(
            QStringLiteral("Automatically enabled and locked because 'Download Thumbnails Only' "
                           "is active.\nIn this mode, only images found by content scanning "
                           "will be downloaded."));
        return;
    }
    // Undoes the lock and puts back the saved tooltip. The tick from before the lock isn't
    // remembered: outside window building, a scan box the user had ticked earlier ends up unticked
    // as well.
    scan_content_images_checkbox->setEnabled(true);
    scan_content_images_checkbox->setToolTip(_original_scan_content_tooltip);
    // While the window is being built the stored tick stays; a user's untick of the thumbnail
    // box releases the lock and the tick with it.
    if (!building_ui_) {
        scan_content_images_checkbox->setChecked(false);
    }
}

// ---- Multi-part toggle ----

QString DownloaderApp::multipart_tooltip(bool on) {
    // The argument is the present setting, not the one a click would bring; the last line of each
    // text names the opposite state as the result of clicking.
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

QString DownloaderApp::multipart_button_text(bool on) {
    return on ? QStringLiteral("Multi-part: ON") : QStringLiteral("Multi-part: OFF");
}

// Caption and tooltip both come from the stored setting, so call this after changing the setting,
// not before.
void DownloaderApp::_update_multipart_toggle_button_text() {
    if (multipart_toggle_button == nullptr) {
        return;
    }
    multipart_toggle_button->setText(multipart_button_text(allow_multipart_download_setting));
    multipart_toggle_button->setToolTip(multipart_tooltip(allow_multipart_download_setting));
}

// The advisory guards the way to ON alone; switching off asks nothing. A refusal returns before
// the setting, the button or the stored value is touched.
void DownloaderApp::_toggle_multipart_mode() {
    if (!allow_multipart_download_setting) {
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
        request.custom_buttons = {{QStringLiteral("Proceed Anyway"), QMessageBox::AcceptRole},
                                  {QStringLiteral("Cancel"), QMessageBox::RejectRole}};
        request.default_custom_button = 0;
        // The answer is an index into custom_buttons, so 0 is "Proceed Anyway" because it comes
        // first in the list. Cancel gives 1, and closing the box counts as the reject button, also
        // 1; reordering the buttons means changing this test.
        if (prompts().show_message(this, request).custom_button != 0) {
            Q_EMIT log_signal(
                QStringLiteral("ℹ️ Multi-part download enabling cancelled by user."));
            return;
        }
    }
    // Flipped before the next steps, since the button text, the saved value and the log line all
    // read the new setting.
    allow_multipart_download_setting = !allow_multipart_download_setting;
    _update_multipart_toggle_button_text();
    settings->setValue(ALLOW_MULTIPART_DOWNLOAD_KEY, allow_multipart_download_setting);
    Q_EMIT log_signal(QStringLiteral("ℹ️ Multi-part download set to: %1")
                          .arg(allow_multipart_download_setting ? QStringLiteral("Enabled")
                                                                : QStringLiteral("Disabled")));
}
