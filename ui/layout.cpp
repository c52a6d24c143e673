// The window's widgets: two panels in a splitter, every row of both, and the start-up
// synchronisation that brings the interlocked options into a consistent state.
#include "app/downloader_app.h"

#include "site/site_config.h"
#include "ui/known_names_panel.h"
#include "ui/log_panel.h"
#include "ui/widget_fit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

// The example creator address of the address field's placeholder and tooltip.
QString example_creator_url() {
    // The first site's primary domain.
    return QStringLiteral("https://%1/patreon/user/12345")
        .arg(QString::fromLatin1(site_config::SITE_DOMAINS[0].domain));
}

// Joins the parts with line feeds and adds none after the last, so a single part comes back
// unchanged. Only the commas separate lines: adjacent literals without a comma are merged into one
// part by the compiler, so {"a " "b", "c"} gives "a b", a line feed and "c". The parts are read as
// UTF-8.
QString lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* part : parts) {
        out << QString::fromUtf8(part);
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace

// Builds the whole window in one pass: left column, log panel, run controller, splitter sizes,
// connections, width fitting, then a synchronisation run. It installs a layout on the window and
// so is meant to run once. The settings read here (cookie text and switch, content scan, the scan
// tooltip) and known_names_store_ must be in place beforehand, because the widgets copy the former
// and the known names panel is built from the dereferenced store. Initial values are set before
// the matching signals are connected, so no handler runs on a half-built window.
void DownloaderApp::init_ui() {
    auto* top_layout = new QHBoxLayout(this);
    top_layout->setContentsMargins(0, 0, 0, 0);
    main_splitter = new QSplitter(Qt::Horizontal, this);
    top_layout->addWidget(main_splitter);

    left_panel_widget = new QWidget(main_splitter);
    auto* left = new QVBoxLayout(left_panel_widget);
    left->setContentsMargins(10, 10, 10, 10);
    // Parent of the widgets that sit directly in the left column. Qt deletes children with their
    // parent, which is why nothing here is freed by hand.
    QWidget* lp = left_panel_widget;

    // 1. Address row.
    auto* url_row = new QHBoxLayout();
    url_row->setContentsMargins(0, 0, 0, 0);
    url_row->addWidget(new QLabel(QStringLiteral("🔗 Tolvex Creator/Post URL:"), lp));
    link_input = new QLineEdit(lp);
    // The example address is put together from the first entry of the site table, so the
    // placeholder and the tooltip follow a change there without an edit here.
    link_input->setPlaceholderText(QStringLiteral("e.g., ") + example_creator_url() +
                                   QStringLiteral(" or .../post/98765"));
    link_input->setToolTip(
        QStringLiteral("Enter the full URL of a Tolvex/Drumel creator's page or a specific "
                       "post.\nExample (Creator): ") +
        example_creator_url() + QStringLiteral("\nExample (Post): ") + example_creator_url() +
        QStringLiteral("/post/98765"));
    // The stretch of 1 gives the spare width of the row to the address; the labels and page fields
    // carry no stretch and stay compact.
    url_row->addWidget(link_input, 1);
    page_range_label = new QLabel(QStringLiteral("Page Range:"), lp);
    page_range_label->setStyleSheet(QStringLiteral("font-weight: bold; padding-left: 10px;"));
    url_row->addWidget(page_range_label);
    start_page_input = new QLineEdit(lp);
    start_page_input->setPlaceholderText(QStringLiteral("Start"));
    start_page_input->setFixedWidth(50);
    // The validator restrains typing but does not guarantee a page number: an empty field and "0"
    // count as unfinished input and can remain in the box. Code that reads the text still has to
    // deal with both.
    start_page_input->setValidator(new QIntValidator(1, 99999, start_page_input));
    start_page_input->setToolTip(
        lines({"For creator URLs: Specify the starting page number to download from (e.g., 1, "
               "2, 3).",
               "Leave blank or set to 1 to start from the first page.",
               "Disabled for single post URLs or Manga/Comic Mode."}));
    url_row->addWidget(start_page_input);
    to_label = new QLabel(QStringLiteral("to"), lp);
    url_row->addWidget(to_label);
    end_page_input = new QLineEdit(lp);
    end_page_input->setPlaceholderText(QStringLiteral("End"));
    end_page_input->setFixedWidth(50);
    end_page_input->setValidator(new QIntValidator(1, 99999, end_page_input));
    end_page_input->setToolTip(
        lines({"For creator URLs: Specify the ending page number to download up to (e.g., 5, "
               "10).",
               "Leave blank to download all pages from the start page.",
               "Disabled for single post URLs or Manga/Comic Mode."}));
    url_row->addWidget(end_page_input);
    // A layout created without a parent has no owner until it is added to another one. From here
    // the column owns the row and stretches it to the panel's width.
    left->addLayout(url_row);

    // 2-3. Download location.
    left->addWidget(new QLabel(QStringLiteral("📁 Download Location:"), lp));
    auto* dir_row = new QHBoxLayout();
    dir_input = new QLineEdit(lp);
    dir_input->setPlaceholderText(QStringLiteral("Select folder where downloads will be saved"));
    dir_input->setToolTip(
        lines({"Enter or browse to the main folder where all downloaded content will be saved.",
               "This is required unless 'Only Links' mode is selected."}));
    dir_row->addWidget(dir_input, 1);
    dir_button = new QPushButton(QStringLiteral("Browse..."), lp);
    dir_button->setToolTip(
        QStringLiteral("Click to open a dialog to select the main download folder."));
    dir_row->addWidget(dir_button);
    left->addLayout(dir_row);

    // 4. Character filter and custom folder.
    filters_and_custom_folder_container_widget = new QWidget(lp);
    auto* filter_row = new QHBoxLayout(filters_and_custom_folder_container_widget);
    filter_row->setContentsMargins(0, 5, 0, 0);
    filter_row->setSpacing(10);

    character_filter_widget = new QWidget(filters_and_custom_folder_container_widget);
    auto* char_block = new QVBoxLayout(character_filter_widget);
    char_block->setContentsMargins(0, 0, 0, 0);
    char_block->setSpacing(2);
    character_label = new QLabel(QStringLiteral("🎯 Filter by Character(s) (comma-separated):"),
                                 character_filter_widget);
    char_block->addWidget(character_label);
    auto* char_input_row = new QHBoxLayout();
    char_input_row->setSpacing(10);
    character_input = new QLineEdit(character_filter_widget);
    character_input->setPlaceholderText(QStringLiteral("e.g., Tifa, Aerith, (Cloud, Zack)"));
    char_input_row->addWidget(character_input, 3);
    // Created without a caption. The text comes from the start-up synchronisation at the end,
    // which calls the updater for this button, so the caption is decided in one place.
    char_filter_scope_toggle_button = new QPushButton(character_filter_widget);
    char_filter_scope_toggle_button->setStyleSheet(QStringLiteral("padding: 6px 10px;"));
    char_filter_scope_toggle_button->setMinimumWidth(100);
    char_input_row->addWidget(char_filter_scope_toggle_button, 1);
    char_block->addLayout(char_input_row);
    // This block and the custom folder block both have a stretch of 1 and divide the row evenly
    // when both are visible.
    filter_row->addWidget(character_filter_widget, 1);

    custom_folder_widget = new QWidget(filters_and_custom_folder_container_widget);
    auto* custom_block = new QVBoxLayout(custom_folder_widget);
    custom_block->setContentsMargins(0, 0, 0, 0);
    custom_block->setSpacing(2);
    custom_folder_label = new QLabel(
        QStringLiteral("🗄️ Custom Folder Name (Single Post Only):"), custom_folder_widget);
    custom_block->addWidget(custom_folder_label);
    custom_folder_input = new QLineEdit(custom_folder_widget);
    custom_folder_input->setPlaceholderText(
        QStringLiteral("Optional: Save this post to specific folder"));
    custom_folder_input->setToolTip(
        lines({"If downloading a single post URL AND 'Separate Folders by Name/Title' is "
               "enabled,",
               "you can enter a custom name here for that post's download folder.",
               "Example: My Favorite Scene"}));
    custom_block->addWidget(custom_folder_input);
    // Hidden until the address calls for it: each change of the address text runs
    // update_custom_folder_visibility. Unlike the character filter, this block does not keep its
    // space while hidden, so the filter can use the full row.
    custom_folder_widget->setVisible(false);
    filter_row->addWidget(custom_folder_widget, 1);
    left->addWidget(filters_and_custom_folder_container_widget);

    // 5. Skip words and words removed from names.
    auto* word_container = new QWidget(lp);
    auto* word_row = new QHBoxLayout(word_container);
    word_row->setContentsMargins(0, 0, 0, 0);
    word_row->setSpacing(15);
    auto* skip_block_widget = new QWidget(word_container);
    auto* skip_block = new QVBoxLayout(skip_block_widget);
    skip_block->setContentsMargins(0, 0, 0, 0);
    skip_block->setSpacing(2);
    skip_block->addWidget(
        new QLabel(QStringLiteral("🚫 Skip with Words (comma-separated):"), skip_block_widget));
    auto* skip_input_row = new QHBoxLayout();
    skip_input_row->setSpacing(10);
    skip_words_input = new QLineEdit(skip_block_widget);
    skip_words_input->setPlaceholderText(QStringLiteral("e.g., WM, WIP, sketch, preview"));
    skip_words_input->setToolTip(
        lines({"Enter words, comma-separated, to skip downloading certain files or posts.",
               "The 'Scope' button determines if this applies to file names, post titles, or "
               "both.",
               "Example: WIP, sketch, preview, text post"}));
    skip_input_row->addWidget(skip_words_input, 1);
    skip_scope_toggle_button = new QPushButton(skip_block_widget);
    skip_scope_toggle_button->setStyleSheet(QStringLiteral("padding: 6px 10px;"));
    skip_scope_toggle_button->setMinimumWidth(100);
    skip_input_row->addWidget(skip_scope_toggle_button, 0);
    skip_block->addLayout(skip_input_row);
    // The stretch factors 7 and 3 divide the row between the skip words and the removed words.
    // With 1000 px to share and no minimum width in the way, that is about 700 and 300.
    word_row->addWidget(skip_block_widget, 7);

    auto* remove_block_widget = new QWidget(word_container);
    auto* remove_block = new QVBoxLayout(remove_block_widget);
    remove_block->setContentsMargins(0, 0, 0, 0);
    remove_block->setSpacing(2);
    remove_from_filename_label =
        new QLabel(QStringLiteral("✂️ Remove Words from name:"), remove_block_widget);
    remove_block->addWidget(remove_from_filename_label);
    remove_from_filename_input = new QLineEdit(remove_block_widget);
    remove_from_filename_input->setPlaceholderText(QStringLiteral("e.g., patreon, HD"));
    remove_from_filename_input->setToolTip(
        lines({"Enter words, comma-separated, to remove from downloaded filenames "
               "(case-insensitive).",
               "Useful for cleaning up common prefixes/suffixes.",
               "Example: patreon, tolvex, [HD], _final"}));
    remove_block->addWidget(remove_from_filename_input);
    word_row->addWidget(remove_block_widget, 3);
    left->addWidget(word_container);

    // 6. File filter.
    auto* file_filter_block = new QVBoxLayout();
    file_filter_block->setContentsMargins(0, 10, 0, 0);
    file_filter_block->addWidget(new QLabel(QStringLiteral("Filter Files:"), lp));
    auto* radio_row = new QHBoxLayout();
    radio_row->setSpacing(10);
    // The group makes the six buttons mutually exclusive and lets the synchronisation below ask
    // for the selected one through checkedButton().
    radio_group = new QButtonGroup(this);
    radio_group->setExclusive(true);
    // The button pointer is taken by reference, so the call fills in the member itself. The lambda
    // also captures locals of init_ui by reference and must therefore not outlive this function,
    // for example as a signal handler. Calls add to the row from left to right, so their order is
    // the order on screen.
    auto add_radio = [&](QRadioButton*& radio, const QString& text, const QString& tooltip) {
        radio = new QRadioButton(text, lp);
        if (!tooltip.isEmpty()) {
            radio->setToolTip(tooltip);
        }
        radio_group->addButton(radio);
        radio_row->addWidget(radio);
    };
    add_radio(radio_all, QStringLiteral("All"),
              QStringLiteral("Download all file types found in posts."));
    add_radio(radio_images, QStringLiteral("Images/GIFs"),
              QStringLiteral("Download only common image formats (JPG, PNG, GIF, WEBP, etc.)."));
    add_radio(radio_videos, QStringLiteral("Videos"),
              QStringLiteral("Download only common video formats (MP4, MKV, WEBM, MOV, etc.)."));
    add_radio(radio_only_archives, QStringLiteral("📦 Only Archives"),
              QStringLiteral("Exclusively download .zip and .rar files. Other file-specific "
                             "options are disabled."));
    // An empty string here means that no tooltip is set.
    add_radio(radio_only_audio, QStringLiteral("🎧 Only Audio"), QString());
    add_radio(radio_only_links, QStringLiteral("🔗 Only Links"),
              lines({"Extract and display external links from post descriptions instead of "
                     "downloading files.",
                     "Download-related options will be disabled."}));
    // Guarantees that one button is selected, so checkedButton() is not null when the filter mode
    // is applied at the end of this function.
    radio_all->setChecked(true);
    radio_row->addStretch(1);
    file_filter_block->addLayout(radio_row);
    left->addLayout(file_filter_block);

    // 7-10. Options and advanced settings, one group with 10 px between its rows.
    auto* options_group = new QVBoxLayout();
    options_group->setSpacing(10);

    auto* options_row = new QHBoxLayout();
    options_row->setSpacing(10);
    skip_zip_checkbox = new QCheckBox(QStringLiteral("Skip .zip"), lp);
    skip_zip_checkbox->setToolTip(lines({"If checked, .zip archive files will not be downloaded.",
                                         "(Disabled if 'Only Archives' is selected)."}));
    skip_zip_checkbox->setChecked(true);
    options_row->addWidget(skip_zip_checkbox);
    skip_rar_checkbox = new QCheckBox(QStringLiteral("Skip .rar"), lp);
    skip_rar_checkbox->setToolTip(lines({"If checked, .rar archive files will not be downloaded.",
                                         "(Disabled if 'Only Archives' is selected)."}));
    skip_rar_checkbox->setChecked(true);
    options_row->addWidget(skip_rar_checkbox);
    download_thumbnails_checkbox = new QCheckBox(QStringLiteral("Download Thumbnails Only"), lp);
    download_thumbnails_checkbox->setToolTip(
        lines({"Downloads small preview images from the API instead of full-sized files (if "
               "available).",
               "If 'Scan Post Content for Image URLs' is also checked, this mode will *only* "
               "download images found by the content scan (ignoring API thumbnails)."}));
    download_thumbnails_checkbox->setChecked(false);
    options_row->addWidget(download_thumbnails_checkbox);
    scan_content_images_checkbox = new QCheckBox(QStringLiteral("Scan Content for Images"), lp);
    // The tooltip is taken from a member rather than written out here, so the same wording remains
    // at hand after the box has been given another tooltip.
    scan_content_images_checkbox->setToolTip(_original_scan_content_tooltip);
    scan_content_images_checkbox->setChecked(scan_content_images_setting);
    options_row->addWidget(scan_content_images_checkbox);
    compress_images_checkbox = new QCheckBox(QStringLiteral("Compress Large Images (to WebP)"), lp);
    compress_images_checkbox->setToolTip(
        QStringLiteral("Compress images > 1.5MB to WebP format (requires %1).")
            .arg(IMAGE_LIBRARY_NAME));
    compress_images_checkbox->setChecked(false);
    options_row->addStretch(1);
    options_group->addLayout(options_row);

    // The compression box stands at the end of the heading's row, so that the row of file
    // options above stays within the narrowest window.
    auto* advanced_heading = new QHBoxLayout();
    advanced_heading->setSpacing(10);
    advanced_heading->addWidget(new QLabel(QStringLiteral("⚙️ Advanced Settings:"), lp));
    advanced_heading->addStretch(1);
    // The box was created further up with the file options, but a widget appears where it is added
    // to a layout, not where it is constructed.
    advanced_heading->addWidget(compress_images_checkbox);
    options_group->addLayout(advanced_heading);

    auto* advanced_row_1 = new QHBoxLayout();
    advanced_row_1->setSpacing(10);
    use_subfolders_checkbox = new QCheckBox(QStringLiteral("Separate Folders by Name/Title"), lp);
    use_subfolders_checkbox->setToolTip(
        lines({"Create subfolders based on 'Filter by Character(s)' input or post titles.",
               "Uses 'Known Shows/Characters' list as a fallback for folder names if no "
               "specific filter matches.",
               "Enables the 'Filter by Character(s)' input and 'Custom Folder Name' for single "
               "posts."}));
    // Set before toggled is connected, so the slot does not hear of it. The explicit
    // update_ui_for_subfolders call in the synchronisation makes up for that.
    use_subfolders_checkbox->setChecked(true);
    advanced_row_1->addWidget(use_subfolders_checkbox);
    use_subfolder_per_post_checkbox = new QCheckBox(QStringLiteral("Subfolder per Post"), lp);
    use_subfolder_per_post_checkbox->setToolTip(
        QStringLiteral("Creates a subfolder for each post. If 'Separate Folders' is also on, "
                       "it's inside the character/title folder."));
    use_subfolder_per_post_checkbox->setChecked(false);
    advanced_row_1->addWidget(use_subfolder_per_post_checkbox);
    use_cookie_checkbox = new QCheckBox(QStringLiteral("Use Cookie"), lp);
    use_cookie_checkbox->setToolTip(
        lines({"If checked, will attempt to use cookies from 'cookies.txt' (Netscape format)",
               "in the application directory for requests.",
               "Useful for accessing content that requires login on Tolvex/Drumel."}));
    // The stored setting is only copied into the box here; _update_cookie_input_visibility is
    // called with the box's state during synchronisation.
    use_cookie_checkbox->setChecked(use_cookie_setting);
    advanced_row_1->addWidget(use_cookie_checkbox);
    cookie_text_input = new QLineEdit(lp);
    cookie_text_input->setToolTip(
        lines({"Enter your cookie string directly.",
               "This will be used if 'Use Cookie' is checked AND 'cookies.txt' is not found or "
               "this field is not empty.",
               "The format depends on how the backend will parse it (e.g., 'name1=value1; "
               "name2=value2')."}));
    cookie_text_input->setMinimumHeight(28);
    cookie_text_input->setText(cookie_text_setting);
    // The field grows with a weight of 2 against the weight of 1 of the empty stretch at the end
    // of the row, so it takes up more of a wide window than the gap does.
    advanced_row_1->addWidget(cookie_text_input, 2);
    cookie_browse_button = new QPushButton(QStringLiteral("Browse..."), lp);
    cookie_browse_button->setToolTip(
        lines({"Browse for a cookie file (Netscape format, typically cookies.txt).",
               "This will be used if 'Use Cookie' is checked and the text field above is "
               "empty."}));
    cookie_browse_button->setFixedWidth(80);
    cookie_browse_button->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    advanced_row_1->addWidget(cookie_browse_button);
    advanced_row_1->addStretch(1);
    options_group->addLayout(advanced_row_1);

    auto* advanced_row_2 = new QHBoxLayout();
    advanced_row_2->setSpacing(10);
    auto* threads_row = new QHBoxLayout();
    // A row of its own inside the advanced row. It has no margins, so the check box, label and
    // number stay together as one unit and line up with the boxes beside them.
    threads_row->setContentsMargins(0, 0, 0, 0);
    use_multithreading_checkbox = new QCheckBox(QStringLiteral("Use Multithreading"), lp);
    use_multithreading_checkbox->setToolTip(
        QStringLiteral("Enables concurrent operations. See 'Threads' input for details."));
    use_multithreading_checkbox->setChecked(true);
    threads_row->addWidget(use_multithreading_checkbox);
    thread_count_label = new QLabel(QStringLiteral("Threads:"), lp);
    threads_row->addWidget(thread_count_label);
    thread_count_input = new QLineEdit(lp);
    thread_count_input->setFixedWidth(40);
    // This default is also the text handed to update_multithreading_label during synchronisation,
    // so changing it changes the first state of the label too.
    thread_count_input->setText(QStringLiteral("4"));
    // Each arg() call replaces the lowest-numbered marker still present: the first fills %1 with
    // the limit for files, the second fills %2 with the limit for posts. Swapping the calls would
    // swap the two numbers in the text.
    thread_count_input->setToolTip(
        QStringLiteral("Number of concurrent operations.\n"
                       "- Single Post: Concurrent file downloads (1-%1 recommended).\n"
                       "- Creator Feed URL: Number of posts to process simultaneously (1-%2 "
                       "recommended).\n"
                       "  Files within each post are downloaded one by one by its worker.\n"
                       "If 'Use Multithreading' is unchecked, 1 thread is used.")
            .arg(MAX_FILE_THREADS_PER_POST_OR_WORKER)
            .arg(MAX_THREADS));
    // The upper bound is the same constant that the tooltip names, so the hint and the accepted
    // range cannot drift apart. As with the page fields, an empty box is still possible.
    thread_count_input->setValidator(new QIntValidator(1, MAX_THREADS, thread_count_input));
    threads_row->addWidget(thread_count_input);
    advanced_row_2->addLayout(threads_row);
    external_links_checkbox = new QCheckBox(QStringLiteral("Show External Links in Log"), lp);
    external_links_checkbox->setToolTip(
        lines({"If checked, a secondary log panel appears below the main log to display "
               "external links found in post descriptions.",
               "(Disabled if 'Only Links' or 'Only Archives' mode is active)."}));
    external_links_checkbox->setChecked(false);
    advanced_row_2->addWidget(external_links_checkbox);
    manga_mode_checkbox = new QCheckBox(QStringLiteral("Manga/Comic Mode"), lp);
    manga_mode_checkbox->setToolTip(
        QStringLiteral("Downloads posts from oldest to newest and renames files based on post "
                       "title (for creator feeds only)."));
    manga_mode_checkbox->setChecked(false);
    advanced_row_2->addWidget(manga_mode_checkbox);
    advanced_row_2->addStretch(1);
    options_group->addLayout(advanced_row_2);
    left->addLayout(options_group);

    // 11. Actions.
    auto* action_row = new QHBoxLayout();
    action_row->setSpacing(10);
    download_btn = new QPushButton(QStringLiteral("⬇️ Start Download"), lp);
    download_btn->setStyleSheet(QStringLiteral("padding: 8px 15px; font-weight: bold;"));
    download_btn->setToolTip(
        QStringLiteral("Click to start the download or link extraction process with the "
                       "current settings."));
    action_row->addWidget(download_btn);
    pause_btn = new QPushButton(QStringLiteral("⏸️ Pause Download"), lp);
    pause_btn->setToolTip(QStringLiteral("Click to pause the ongoing download process."));
    // Pause and cancel start disabled because no run exists while the window is being built.
    pause_btn->setEnabled(false);
    action_row->addWidget(pause_btn);
    // The doubled ampersand shows as a single "&". A lone one would be taken as the marker of a
    // keyboard shortcut and would vanish from the caption.
    cancel_btn = new QPushButton(QStringLiteral("❌ Cancel && Reset UI"), lp);
    cancel_btn->setToolTip(
        QStringLiteral("Click to cancel the ongoing download/extraction process and reset the "
                       "UI fields (preserving URL and Directory)."));
    cancel_btn->setEnabled(false);
    action_row->addWidget(cancel_btn);
    left->addLayout(action_row);

    // 12. Space before the known names.
    left->addSpacing(10);

    // 13-15. Known names: a panel of their own, taking the height left over.
    known_names_panel_ = new KnownNamesPanel(
        *known_names_store_, [this]() -> WindowPrompts& { return prompts(); }, lp);
    left->addWidget(known_names_panel_, 1);
    known_names_panel_->watch_activation_of(this);
    // Connecting a signal to a signal passes the panel's messages on as the window's own. It is
    // done ahead of the synchronisation, so messages emitted while the names are loaded have a
    // route already.
    connect(known_names_panel_, &KnownNamesPanel::log_signal, this, &DownloaderApp::log_signal);
    connect(known_names_panel_, &KnownNamesPanel::names_chosen_for_filter, this,
            &DownloaderApp::_add_names_to_character_filter_input);
    connect(known_names_panel_, &KnownNamesPanel::help_requested, this,
            &DownloaderApp::_show_feature_guide);

    // ---- Right panel: the logs, with the manga and multi-part controls in its mode row ----
    log_panel_ = new LogPanel([this]() -> WindowPrompts& { return prompts(); }, main_splitter);
    // The window creates this button and keeps the pointer, while the log panel is its parent and
    // places it in its header. Hiding and captioning it is thus possible from here without going
    // through the panel.
    manga_rename_toggle_button = new QPushButton(log_panel_);
    manga_rename_toggle_button->setVisible(false);
    manga_rename_toggle_button->setFixedWidth(140);
    manga_rename_toggle_button->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    // The four styles; the label of an unknown stored style lasts only until the first click.
    fit_button_width(
        manga_rename_toggle_button,
        {manga_style_button_text(option_text(MangaFilenameStyle::PostTitle)),
         manga_style_button_text(option_text(MangaFilenameStyle::OriginalName)),
         manga_style_button_text(option_text(MangaFilenameStyle::PostTitleGlobalNumbering)),
         manga_style_button_text(option_text(MangaFilenameStyle::DateBased))});
    log_panel_->add_header_widget(manga_rename_toggle_button, LogPanel::HeaderRow::ModeControls);
    manga_date_prefix_input = new QLineEdit(log_panel_);
    manga_date_prefix_input->setPlaceholderText(QStringLiteral("Prefix for Manga Filenames"));
    manga_date_prefix_input->setToolTip(
        lines({"Optional prefix for 'Date Based' or 'Original File' manga filenames (e.g., "
               "'Series Name').",
               "If empty, files will be named based on the style without a prefix."}));
    manga_date_prefix_input->setVisible(false);
    // As wide as it was where there is room; narrower in the smallest window.
    manga_date_prefix_input->setMinimumWidth(80);
    // Between 80 and 160 px the layout decides. The field is the flexible part of this row, as the
    // buttons on either side of it have fixed widths.
    manga_date_prefix_input->setMaximumWidth(160);
    log_panel_->add_header_widget(manga_date_prefix_input, LogPanel::HeaderRow::ModeControls);
    multipart_toggle_button = new QPushButton(log_panel_);
    multipart_toggle_button->setFixedWidth(130);
    multipart_toggle_button->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    log_panel_->add_header_widget(multipart_toggle_button, LogPanel::HeaderRow::ModeControls);
    connect(log_panel_, &LogPanel::log_signal, this, &DownloaderApp::log_signal);
    // The run control, once both panels exist: the option rules below ask it whether a
    // download is active.
    controller_ = new DownloadController(this, *log_panel_, *known_names_panel_,
                                         [this]() -> WindowPrompts& { return prompts(); });
    // The lambda reads controller_ at each call, not once. It can only be installed after the
    // assignment above, since a call before it would go through a pointer that is not set.
    log_panel_->set_run_active_query([this]() { return controller_->is_download_active(); });

    // The split is 35 : 65; the stretch factors keep it while the window is resized.
    main_splitter->addWidget(left_panel_widget);
    main_splitter->addWidget(log_panel_);
    main_splitter->setStretchFactor(0, 35);
    main_splitter->setStretchFactor(1, 65);
    // The left part is truncated and the right part gets the rest, so the two add up to the full
    // width: 1001 px gives 350 and 651. The splitter scales the pair to the room it really has, so
    // leaving out the handle does no harm here.
    const int left_width = static_cast<int>(width() * 0.35);
    main_splitter->setSizes({left_width, width() - left_width});
    // splitterMoved reports a dragged handle, not a setSizes call. The share therefore changes
    // only by the user's hand, and the rounding in resizeEvent does not build up over many
    // resizes. Panels of 300 and 700 px give a share of 0.3.
    connect(main_splitter, &QSplitter::splitterMoved, this, [this](int, int) {
        const QList<int> sizes = main_splitter->sizes();
        // value() yields 0 for a missing index, and the test below keeps a splitter without any
        // width from causing a division by zero.
        const int total = sizes.value(0) + sizes.value(1);
        if (total > 0) {
            left_panel_share_ = static_cast<double>(sizes.value(0)) / total;
        }
    });

    // Connections made while building; _connect_signals makes the rest.
    connect(link_input, &QLineEdit::textChanged, this,
            [this](const QString& text) { update_custom_folder_visibility(text); });
    connect(dir_button, &QPushButton::clicked, this, &DownloaderApp::browse_directory);
    connect(use_subfolders_checkbox, &QCheckBox::toggled, this,
            &DownloaderApp::update_ui_for_subfolders);
    // Shares its slot with the box above. The bool that arrives is the state of the box that was
    // toggled, here the per-post one, and not of the folder option.
    connect(use_subfolder_per_post_checkbox, &QCheckBox::toggled, this,
            &DownloaderApp::update_ui_for_subfolders);
    // Start, pause and cancel are wired when their handlers exist; until then these buttons do
    // nothing. The known-names panel wires its own buttons.

    fit_line_edit_width(start_page_input,
                        {start_page_input->placeholderText(), QStringLiteral("99999")});
    fit_line_edit_width(end_page_input,
                        {end_page_input->placeholderText(), QStringLiteral("99999")});
    fit_line_edit_width(thread_count_input, {QStringLiteral("999")});
    fit_button_width(cookie_browse_button, {cookie_browse_button->text()});
    // The thread box's text changes with the count; it keeps the width of its longest text so
    // that the boxes beside it stay where they are.
    fit_button_width(use_multithreading_checkbox,
                     {QStringLiteral("Use Multithreading (1 Thread)"),
                      QStringLiteral("Use Multithreading (%1 Threads)").arg(MAX_THREADS),
                      QStringLiteral("Use Multithreading (Invalid: >0)"),
                      QStringLiteral("Use Multithreading (Invalid Input)")});
    // Rows keep their height while a part of them is hidden, so that nothing below moves when
    // an option shows or hides it.
    for (QWidget* widget :
         {static_cast<QWidget*>(cookie_text_input), static_cast<QWidget*>(cookie_browse_button),
          character_filter_widget, static_cast<QWidget*>(skip_scope_toggle_button)}) {
        // sizePolicy() returns a copy, so the changed policy has to be set again. Starting from
        // the present policy leaves the widget's stretch and growth behaviour as it was.
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
    }
    fit_button_width(multipart_toggle_button,
                     {multipart_button_text(true), multipart_button_text(false)});

    // Start-up synchronisation, in this order.
    building_ui_ = true;
    // Signals report changes only, and the widgets got their values before being connected. Each
    // rule is therefore run once by hand with the current state of its widget.
    update_ui_for_subfolders(use_subfolders_checkbox->isChecked());
    log_panel_->update_external_links_setting(external_links_checkbox->isChecked());
    update_multithreading_label(thread_count_input->text());
    update_page_range_enabled_state();
    update_ui_for_manga_mode(manga_mode_checkbox->isChecked());
    // Connected only after the first update_ui_for_manga_mode call. From now on an edited address
    // applies the manga rules again with the state of the box, because that mode is for creator
    // feeds and the address decides whether there is one.
    connect(link_input, &QLineEdit::textChanged, this, [this](const QString&) {
        update_ui_for_manga_mode(manga_mode_checkbox != nullptr &&
                                 manga_mode_checkbox->isChecked());
    });
    load_known_names_from_util();
    _update_cookie_input_visibility(use_cookie_checkbox->isChecked());
    _handle_multithreading_toggle(use_multithreading_checkbox->isChecked());
    if (QAbstractButton* selected = radio_group->checkedButton()) {
        // The second argument stands for the toggled state: the call looks just as if the user had
        // switched this button on.
        _handle_filter_mode_change(selected, true);
    }
    // These calls come after the options are in their first state. The style, scope and multi-part
    // buttons were created without text, and their update methods are called here for the first
    // time in this function.
    _update_manga_filename_style_button_text();
    _update_skip_scope_button_text();
    _update_char_filter_scope_button_text();
    _update_multithreading_for_date_mode();
    _update_multipart_toggle_button_text();
    _handle_thumbnail_mode_change(download_thumbnails_checkbox->isChecked());
    building_ui_ = false;
}

// Restores the left panel's stored share of the width after each resize, so a division set by
// dragging the handle survives. The splitter itself holds pixel sizes, from which the share could
// not be recovered exactly.
void DownloaderApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A resize can arrive before init_ui has created the splitter; there is nothing to divide
    // then.
    if (main_splitter == nullptr) {
        return;
    }
    // The splitter would hand extra width out by its own rules; keep the proportion instead.
    const int total = main_splitter->width() - main_splitter->handleWidth();
    if (total > 0) {
        const int left_width = static_cast<int>(total * left_panel_share_);
        // The right panel gets the remainder instead of a rounded share of its own, so no pixel is
        // lost: 999 px at 0.35 becomes 349 and 650.
        main_splitter->setSizes({left_width, total - left_width});
    }
}

// Centres the window in the part of the screen that task bars and docks leave free. It measures
// the frame, title bar included, and move() places that same frame, so both sides of the
// calculation match. Before the window is first shown the frame may not include its decorations
// yet.
void DownloaderApp::_center_on_screen() {
    try {
        QScreen* screen = QGuiApplication::primaryScreen();
        // Without a primary screen the first one listed is used. If there is none at all, the
        // window stays where it is.
        if (screen == nullptr) {
            const QList<QScreen*> screens = QGuiApplication::screens();
            if (screens.isEmpty()) {
                return;
            }
            screen = screens.first();
        }
        const QRect available = screen->availableGeometry();
        const QRect frame = frameGeometry();
        // Integer division rounds toward zero; floor keeps a frame larger than the screen
        // (negative difference) rounded down as well.
        auto floor_half = [](int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); };
        // The left edge of the free area is added because it need not be 0, as with a dock on the
        // left or a second screen. For a free width of 1920 starting at 0 and a frame of 1200, x
        // is 360.
        const int x = available.left() + floor_half(available.width() - frame.width());
        const int y = available.top() + floor_half(available.height() - frame.height());
        move(x, y);
    } catch (const std::exception& error) {
        // A failure costs only the centring: it is written to the log and the window keeps its
        // position.
        Q_EMIT log_signal(QStringLiteral("⚠️ Error centering window: %1")
                              .arg(QString::fromUtf8(error.what())));
    }
}

// Lets the user pick the download folder through the window's prompts and writes the choice into
// the field. The dialog is given the folder already entered if that exists on disk; a mistyped or
// deleted path is replaced by an empty one.
void DownloaderApp::browse_directory() {
    const QString current = dir_input != nullptr ? dir_input->text().trimmed() : QString();
    const QString start_dir = (!current.isEmpty() && QDir(current).exists()) ? current : QString();
    const QString folder =
        prompts().choose_directory(this, QStringLiteral("Select Download Folder"), start_dir);
    // An empty answer leaves the field untouched, so a path typed earlier is not wiped out.
    if (!folder.isEmpty() && dir_input != nullptr) {
        dir_input->setText(folder);
    }
}
