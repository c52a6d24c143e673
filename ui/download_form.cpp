// The download form: its rows, its start-up synchronisation, the typed inputs it gives a
// start, the run states it shows, its two resets and its settings keys. Its option rules and
// cycle buttons are in ui/download_form_rules.cpp.
#include "ui/download_form.h"

#include "engine/base/download_limits.h"
#include "site/site_config.h"
#include "ui/known_names_panel.h"
#include "ui/widget_fit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCompleter>
#include <QDir>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStringListModel>
#include <QVBoxLayout>

namespace {

// The example creator address of the address field's placeholder and tooltip.
QString example_creator_url() {
    // The first site's primary domain.
    return QStringLiteral("https://%1/patreon/user/12345")
        .arg(QString::fromLatin1(site_config::SITE_DOMAINS[0].domain));
}

// Joins the parts with a newline between them and none after the last, so {"a", "b"} gives two
// lines. Adjacent literals without a comma are one part: the start page tooltip is spread over
// four literals but has three parts, hence three lines.
QString lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* part : parts) {
        out << QString::fromUtf8(part);
    }
    return out.join(QLatin1Char('\n'));
}

// A box that does not exist counts as unticked, so callers need no null check of their own.
bool ticked(const QCheckBox* box) {
    return box != nullptr && box->isChecked();
}

QString text_of(const QLineEdit* field) {
    return field != nullptr ? field->text() : QString();
}

// Setting a different text emits textChanged, so the connected handlers run just as they do when
// the user types. Setting the text already shown emits nothing.
void set_text(QLineEdit* field, const QString& text) {
    if (field != nullptr) {
        field->setText(text);
    }
}

// toggled is emitted only when the state really changes. A reset that finds a box already at its
// default therefore sets off no handler, which is why the resets also call the rule methods
// directly.
void set_ticked(QCheckBox* box, bool on) {
    if (box != nullptr) {
        box->setChecked(on);
    }
}

// The doubled ampersand shows as a single one; a lone & would turn the next character into a
// keyboard shortcut. _build writes the same text out for the new button, so a change of wording
// has to be made in both places.
const QString kCancelButtonText = QStringLiteral("❌ Cancel && Reset UI");
const QString kCancelRetryButtonText = QStringLiteral("❌ Cancel Retry");
const QString kCharacterFilterSyntax = QStringLiteral(
    "Names, comma-separated. Group aliases: (alias1, alias2, alias3) "
    "becomes folder name 'alias1 alias2 alias3' (after cleaning).\n"
    "All names in the group are used as aliases for matching.\n"
    "E.g., yor, (Boa, Hancock, Snake Princess)");

}  // namespace

// Builds the widgets but leaves the form only partly wired: most handlers are connected by
// synchronise(), which the owner calls once afterwards. The settings object is kept by reference
// and must outlive the form. The prompts are kept as a getter, which is asked again each time a
// dialog is needed.
DownloadForm::DownloadForm(QSettings& settings, QString app_base_dir, PromptsGetter prompts,
                           QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      app_base_dir_(std::move(app_base_dir)),
      prompts_(std::move(prompts)) {
    original_scan_content_tooltip_ = QStringLiteral(
        "If checked, the downloader will scan the HTML content of posts for image URLs (from "
        "<img> tags or direct links).\n"
        "now This includes resolving relative paths from <img> tags to full URLs.\n"
        "Relative paths in <img> tags (e.g., /data/image.jpg) will be resolved to full URLs.\n"
        "Useful for cases where images are in the post description but not in the API's "
        "file/attachment list.");
    // Comes before _build, which gives its checkboxes and cycle buttons their starting state from
    // the loaded values. No widget exists yet at this point, so whatever load_settings calls has
    // to cope with that.
    load_settings();
    _build();
    // The folder of the last download, as the field's starting text.
    const QString last_folder = settings_.value(LAST_DOWNLOAD_FOLDER_KEY).toString();
    // Runs after _build because the field has to exist first. A text that is already there wins
    // over the stored folder, and a missing key reads as an empty string and leaves the
    // placeholder showing.
    if (dir_input_ != nullptr && dir_input_->text().isEmpty() && !last_folder.isEmpty()) {
        dir_input_->setText(last_folder);
    }
}

// Reads the list from the settings at each call, newest address first. A key that was never
// written gives an empty list, which the completer accepts as having nothing to offer.
QStringList DownloadForm::recent_addresses() const {
    return settings_.value(RECENT_ADDRESSES_KEY).toStringList();
}

// Moves the address in the field to the front of the stored list. With A, B, C stored, remembering
// B gives B, A, C; remembering D gives D, A, B, C, cut to the limit. A blank field leaves the list
// as it is.
void DownloadForm::remember_address() {
    const QString address = link_input_ != nullptr ? link_input_->text().trimmed() : QString();
    if (address.isEmpty()) {
        return;
    }
    QStringList recent = recent_addresses();
    // Must come before the prepend, or it would remove the new entry as well. The comparison is
    // exact, so two spellings of one address, such as with and without a final slash, stay as two
    // entries.
    recent.removeAll(address);
    recent.prepend(address);
    // A loop, not a single removal, so that a stored list longer than the limit is cut down in one
    // go. If the limit were 3 and 5 addresses were stored, a new one would make 6 and the last
    // three would go.
    while (recent.size() > RECENT_ADDRESSES_KEPT) {
        recent.removeLast();
    }
    settings_.setValue(RECENT_ADDRESSES_KEY, recent);
    // Writes the change out now instead of leaving it to QSettings' own later write, so it
    // survives if the program ends abruptly during the download.
    settings_.sync();
    // The completer keeps using this same model, so replacing its strings is enough for the new
    // address to be offered straight away.
    if (recent_addresses_model_ != nullptr) {
        recent_addresses_model_->setStringList(recent);
    }
}

// Stores the trimmed folder that the constructor offers at the next launch. A blank field, as in a
// links-only run, returns early, so the last real folder stays stored and is not replaced by an
// empty one.
void DownloadForm::remember_download_folder() {
    const QString folder = dir_input_ != nullptr ? dir_input_->text().trimmed() : QString();
    if (folder.isEmpty()) {
        return;
    }
    settings_.setValue(LAST_DOWNLOAD_FOLDER_KEY, folder);
    settings_.sync();
}

// Nothing is deleted by hand. The widgets, layouts, models and the button group belong to Qt
// parents, so the form's destruction takes its children along; a control that has been moved into
// another widget goes with that widget instead.
DownloadForm::~DownloadForm() = default;

// Creates the rows from top to bottom and gives the widgets their starting values before any
// toggled or textChanged handler is connected. Filling in defaults and stored values thus runs no
// rule and writes no setting; synchronise() applies the rules afterwards.
void DownloadForm::_build() {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(10, 10, 10, 10);

    // 1. Address row.
    auto* url_row = new QHBoxLayout();
    url_row->setContentsMargins(0, 0, 0, 0);
    auto* url_label = new QLabel(QStringLiteral("🔗 Tolvex Creator/Post &URL:"), this);
    url_row->addWidget(url_label);
    link_input_ = new QLineEdit(this);
    // The & in a label's text works as a shortcut through its buddy: Alt+U puts the focus in this
    // field on platforms with such shortcuts. The form's labels use U, G, D, C, O, W, E, F and T,
    // so a new label needs another letter.
    url_label->setBuddy(link_input_);
    // The recent addresses are offered as the address is typed (any part of it matches).
    recent_addresses_model_ = new QStringListModel(recent_addresses(), this);
    address_completer_ = new QCompleter(recent_addresses_model_, this);
    address_completer_->setCaseSensitivity(Qt::CaseInsensitive);
    address_completer_->setFilterMode(Qt::MatchContains);
    link_input_->setCompleter(address_completer_);
    link_input_->setPlaceholderText(QStringLiteral("e.g., ") + example_creator_url() +
                                    QStringLiteral(" or .../post/98765"));
    link_input_->setToolTip(
        QStringLiteral("Enter the full URL of a Tolvex/Drumel creator's page or a specific "
                       "post.\nExample (Creator): ") +
        example_creator_url() + QStringLiteral("\nExample (Post): ") + example_creator_url() +
        QStringLiteral("/post/98765"));
    url_row->addWidget(link_input_, 1);
    page_range_label_ = new QLabel(QStringLiteral("Pa&ge Range:"), this);
    page_range_label_->setStyleSheet(QStringLiteral("font-weight: bold; padding-left: 10px;"));
    url_row->addWidget(page_range_label_);
    start_page_input_ = new QLineEdit(this);
    start_page_input_->setPlaceholderText(QStringLiteral("Start"));
    start_page_input_->setAccessibleName(QStringLiteral("Start page"));
    page_range_label_->setBuddy(start_page_input_);
    start_page_input_->setFixedWidth(50);
    // The validator limits what can be typed but does not promise a usable number: an empty field
    // and "0" are accepted as unfinished input. values() therefore hands the page fields on as
    // text, with no conversion here.
    start_page_input_->setValidator(new QIntValidator(1, 99999, start_page_input_));
    start_page_input_->setToolTip(
        lines({"For creator URLs: Specify the starting page number to download from (e.g., 1, "
               "2, 3).",
               "Leave blank or set to 1 to start from the first page.",
               "Disabled for single post URLs or Manga/Comic Mode."}));
    url_row->addWidget(start_page_input_);
    to_label_ = new QLabel(QStringLiteral("to"), this);
    url_row->addWidget(to_label_);
    end_page_input_ = new QLineEdit(this);
    end_page_input_->setPlaceholderText(QStringLiteral("End"));
    end_page_input_->setAccessibleName(QStringLiteral("End page"));
    end_page_input_->setFixedWidth(50);
    end_page_input_->setValidator(new QIntValidator(1, 99999, end_page_input_));
    end_page_input_->setToolTip(
        lines({"For creator URLs: Specify the ending page number to download up to (e.g., 5, "
               "10).",
               "Leave blank to download all pages from the start page.",
               "Disabled for single post URLs or Manga/Comic Mode."}));
    url_row->addWidget(end_page_input_);
    layout_->addLayout(url_row);

    // 2-3. Download location.
    auto* dir_label = new QLabel(QStringLiteral("📁 &Download Location:"), this);
    layout_->addWidget(dir_label);
    auto* dir_row = new QHBoxLayout();
    dir_input_ = new QLineEdit(this);
    dir_label->setBuddy(dir_input_);
    dir_input_->setPlaceholderText(QStringLiteral("Select folder where downloads will be saved"));
    dir_input_->setToolTip(
        lines({"Enter or browse to the main folder where all downloaded content will be saved.",
               "This is required unless 'Only Links' mode is selected."}));
    dir_row->addWidget(dir_input_, 1);
    dir_button_ = new QPushButton(QStringLiteral("Browse..."), this);
    dir_button_->setAccessibleName(QStringLiteral("Browse for the download folder"));
    dir_button_->setToolTip(
        QStringLiteral("Click to open a dialog to select the main download folder."));
    dir_row->addWidget(dir_button_);
    layout_->addLayout(dir_row);

    // 4. Character filter and custom folder.
    filters_and_custom_folder_container_widget_ = new QWidget(this);
    auto* filter_row = new QHBoxLayout(filters_and_custom_folder_container_widget_);
    filter_row->setContentsMargins(0, 5, 0, 0);
    filter_row->setSpacing(10);

    character_filter_widget_ = new QWidget(filters_and_custom_folder_container_widget_);
    auto* char_block = new QVBoxLayout(character_filter_widget_);
    char_block->setContentsMargins(0, 0, 0, 0);
    char_block->setSpacing(2);
    character_label_ = new QLabel(QStringLiteral("🎯 Filter by &Character(s) (comma-separated):"),
                                  character_filter_widget_);
    char_block->addWidget(character_label_);
    auto* char_input_row = new QHBoxLayout();
    char_input_row->setSpacing(10);
    character_input_ = new QLineEdit(character_filter_widget_);
    character_input_->setPlaceholderText(QStringLiteral("e.g., Tifa, Aerith, (Cloud, Zack)"));
    character_label_->setBuddy(character_input_);
    char_input_row->addWidget(character_input_, 3);
    char_filter_scope_toggle_button_ =
        new CycleButton(char_scope_rows(), char_scope_unknown_row(), character_filter_widget_);
    char_filter_scope_toggle_button_->set_value(loaded_char_filter_scope_);
    char_filter_scope_toggle_button_->setStyleSheet(QStringLiteral("padding: 6px 10px;"));
    char_filter_scope_toggle_button_->setMinimumWidth(100);
    char_input_row->addWidget(char_filter_scope_toggle_button_, 1);
    char_block->addLayout(char_input_row);
    filter_row->addWidget(character_filter_widget_, 1);

    custom_folder_widget_ = new QWidget(filters_and_custom_folder_container_widget_);
    auto* custom_block = new QVBoxLayout(custom_folder_widget_);
    custom_block->setContentsMargins(0, 0, 0, 0);
    custom_block->setSpacing(2);
    custom_folder_label_ = new QLabel(
        QStringLiteral("🗄️ Custom F&older Name (Single Post Only):"), custom_folder_widget_);
    custom_block->addWidget(custom_folder_label_);
    custom_folder_input_ = new QLineEdit(custom_folder_widget_);
    custom_folder_input_->setPlaceholderText(
        QStringLiteral("Optional: Save this post to specific folder"));
    custom_folder_input_->setToolTip(
        lines({"If downloading a single post URL AND 'Separate Folders by Name/Title' is "
               "enabled,",
               "you can enter a custom name here for that post's download folder.",
               "Example: My Favorite Scene"}));
    custom_folder_label_->setBuddy(custom_folder_input_);
    custom_block->addWidget(custom_folder_input_);
    // Hidden to begin with, and shown or hidden by update_custom_folder_visibility as the address
    // changes. values() reads this widget's visibility to report whether the custom name applies.
    custom_folder_widget_->setVisible(false);
    filter_row->addWidget(custom_folder_widget_, 1);
    layout_->addWidget(filters_and_custom_folder_container_widget_);

    // 5. Skip words and words removed from names.
    auto* word_container = new QWidget(this);
    auto* word_row = new QHBoxLayout(word_container);
    word_row->setContentsMargins(0, 0, 0, 0);
    word_row->setSpacing(15);
    auto* skip_block_widget = new QWidget(word_container);
    auto* skip_block = new QVBoxLayout(skip_block_widget);
    skip_block->setContentsMargins(0, 0, 0, 0);
    skip_block->setSpacing(2);
    auto* skip_label = new QLabel(
        QStringLiteral("🚫 Skip &with Words (comma-separated):"),
        skip_block_widget);
    skip_block->addWidget(skip_label);
    auto* skip_input_row = new QHBoxLayout();
    skip_input_row->setSpacing(10);
    skip_words_input_ = new QLineEdit(skip_block_widget);
    skip_words_input_->setPlaceholderText(QStringLiteral("e.g., WM, WIP, sketch, preview"));
    skip_label->setBuddy(skip_words_input_);
    skip_words_input_->setToolTip(
        lines({"Enter words, comma-separated, to skip downloading certain files or posts.",
               "The 'Scope' button determines if this applies to file names, post titles, or "
               "both.",
               "Example: WIP, sketch, preview, text post"}));
    skip_input_row->addWidget(skip_words_input_, 1);
    skip_scope_toggle_button_ =
        new CycleButton(skip_scope_rows(), skip_scope_unknown_row(), skip_block_widget);
    skip_scope_toggle_button_->set_value(loaded_skip_words_scope_);
    skip_scope_toggle_button_->setStyleSheet(QStringLiteral("padding: 6px 10px;"));
    skip_scope_toggle_button_->setMinimumWidth(100);
    skip_input_row->addWidget(skip_scope_toggle_button_, 0);
    skip_block->addLayout(skip_input_row);
    // Stretch 7 here and 3 for the block of removed words share the width about 70 to 30, as far
    // as the minimum widths of their contents allow.
    word_row->addWidget(skip_block_widget, 7);

    auto* remove_block_widget = new QWidget(word_container);
    auto* remove_block = new QVBoxLayout(remove_block_widget);
    remove_block->setContentsMargins(0, 0, 0, 0);
    remove_block->setSpacing(2);
    remove_from_filename_label_ =
        new QLabel(QStringLiteral("✂️ R&emove Words from name:"), remove_block_widget);
    remove_block->addWidget(remove_from_filename_label_);
    remove_from_filename_input_ = new QLineEdit(remove_block_widget);
    remove_from_filename_input_->setPlaceholderText(QStringLiteral("e.g., patreon, HD"));
    remove_from_filename_input_->setToolTip(
        lines({"Enter words, comma-separated, to remove from downloaded filenames "
               "(case-insensitive).",
               "Useful for cleaning up common prefixes/suffixes.",
               "Example: patreon, tolvex, [HD], _final"}));
    remove_from_filename_label_->setBuddy(remove_from_filename_input_);
    remove_block->addWidget(remove_from_filename_input_);
    word_row->addWidget(remove_block_widget, 3);
    layout_->addWidget(word_container);

    // 6. File filter.
    auto* file_filter_block = new QVBoxLayout();
    file_filter_block->setContentsMargins(0, 10, 0, 0);
    auto* file_filter_label = new QLabel(QStringLiteral("&Filter Files:"), this);
    file_filter_block->addWidget(file_filter_label);
    auto* radio_row = new QHBoxLayout();
    radio_row->setSpacing(10);
    radio_group_ = new QButtonGroup(this);
    radio_group_->setExclusive(true);
    // Takes the member pointer by reference, so the call itself fills in radio_all_ and the
    // others. Capturing the local row by reference is fine because the lambda is used only inside
    // _build. An empty tooltip, as for the audio choice, sets none.
    auto add_radio = [&](QRadioButton*& radio, const QString& text, const QString& tooltip) {
        radio = new QRadioButton(text, this);
        if (!tooltip.isEmpty()) {
            radio->setToolTip(tooltip);
        }
        radio_group_->addButton(radio);
        radio_row->addWidget(radio);
    };
    add_radio(radio_all_, QStringLiteral("All"),
              QStringLiteral("Download all file types found in posts."));
    add_radio(radio_images_, QStringLiteral("Images/GIFs"),
              QStringLiteral("Download only common image formats (JPG, PNG, GIF, WEBP, etc.)."));
    add_radio(radio_videos_, QStringLiteral("Videos"),
              QStringLiteral("Download only common video formats (MP4, MKV, WEBM, MOV, etc.)."));
    add_radio(radio_only_archives_, QStringLiteral("📦 Only Archives"),
              QStringLiteral("Exclusively download .zip and .rar files. Other file-specific "
                             "options are disabled."));
    add_radio(radio_only_audio_, QStringLiteral("🎧 Only Audio"), QString());
    add_radio(radio_only_links_, QStringLiteral("🔗 Only Links"),
              lines({"Extract and display external links from post descriptions instead of "
                     "downloading files.",
                     "Download-related options will be disabled."}));
    // Ticked after all six buttons have joined the exclusive group, so exactly one is on from the
    // start. The group's signal is not connected yet; synchronise() passes this choice to the
    // filter rules by hand.
    radio_all_->setChecked(true);
    file_filter_label->setBuddy(radio_all_);
    radio_row->addStretch(1);
    file_filter_block->addLayout(radio_row);
    layout_->addLayout(file_filter_block);

    // 7-10. Options and advanced settings, one group with 10 px between its rows.
    auto* options_group = new QVBoxLayout();
    options_group->setSpacing(10);

    auto* options_row = new QHBoxLayout();
    options_row->setSpacing(10);
    skip_zip_checkbox_ = new QCheckBox(QStringLiteral("Skip .zip"), this);
    skip_zip_checkbox_->setToolTip(lines({"If checked, .zip archive files will not be downloaded.",
                                          "(Disabled if 'Only Archives' is selected)."}));
    skip_zip_checkbox_->setChecked(true);
    options_row->addWidget(skip_zip_checkbox_);
    skip_rar_checkbox_ = new QCheckBox(QStringLiteral("Skip .rar"), this);
    skip_rar_checkbox_->setToolTip(lines({"If checked, .rar archive files will not be downloaded.",
                                          "(Disabled if 'Only Archives' is selected)."}));
    skip_rar_checkbox_->setChecked(true);
    options_row->addWidget(skip_rar_checkbox_);
    download_thumbnails_checkbox_ = new QCheckBox(QStringLiteral("Download Thumbnails Only"), this);
    download_thumbnails_checkbox_->setToolTip(
        lines({"Downloads small preview images from the API instead of full-sized files (if "
               "available).",
               "If 'Scan Post Content for Image URLs' is also checked, this mode will *only* "
               "download images found by the content scan (ignoring API thumbnails)."}));
    download_thumbnails_checkbox_->setChecked(false);
    options_row->addWidget(download_thumbnails_checkbox_);
    scan_content_images_checkbox_ = new QCheckBox(QStringLiteral("Scan Content for Images"), this);
    scan_content_images_checkbox_->setToolTip(original_scan_content_tooltip_);
    scan_content_images_checkbox_->setChecked(scan_content_images_setting_);
    options_row->addWidget(scan_content_images_checkbox_);
    compress_images_checkbox_ =
        new QCheckBox(QStringLiteral("Compress Large Images (to WebP)"), this);
    compress_images_checkbox_->setToolTip(
        QStringLiteral("Compress images > 1.5MB to WebP format (requires %1).")
            .arg(IMAGE_LIBRARY_NAME));
    compress_images_checkbox_->setChecked(false);
    options_row->addStretch(1);
    options_group->addLayout(options_row);

    // The compression box stands at the end of the heading's row, so that the row of file
    // options above stays within the narrowest window.
    auto* advanced_heading = new QHBoxLayout();
    advanced_heading->setSpacing(10);
    advanced_heading->addWidget(new QLabel(QStringLiteral("⚙️ Advanced Settings:"), this));
    // Re-runs into the same folder (its archive, .tolvex/archive.sqlite); both ticks are stored
    // as soon as they change.
    skip_saved_by_earlier_runs_checkbox_ =
        new QCheckBox(QStringLiteral("Skip files saved by earlier runs"), this);
    skip_saved_by_earlier_runs_checkbox_->setToolTip(
        lines({"The download folder keeps a record of the files saved into it (in its hidden "
               "'.tolvex' folder).",
               "A recorded file that is still there is skipped before it is requested; a "
               "deleted one is fetched again.",
               "Delete the '.tolvex' folder to start afresh. (Not used in 'Only Links' "
               "mode.)"}));
    // Restored before the toggled handler is connected further down, so loading the stored tick
    // does not write it straight back to the settings. The same holds for the box for new posts
    // below.
    skip_saved_by_earlier_runs_checkbox_->setChecked(skip_saved_by_earlier_runs_setting_);
    advanced_heading->addWidget(skip_saved_by_earlier_runs_checkbox_);
    only_new_posts_checkbox_ = new QCheckBox(QStringLiteral("Only new posts"), this);
    only_new_posts_checkbox_->setToolTip(
        lines({"A creator's listing stops at the first post (newest first) whose every file an "
               "earlier run saved into this folder.",
               "Needs 'Skip files saved by earlier runs'. Manga mode lists every post first "
               "and skips saved files one by one."}));
    only_new_posts_checkbox_->setChecked(only_new_posts_setting_);
    advanced_heading->addWidget(only_new_posts_checkbox_);
    advanced_heading->addStretch(1);
    advanced_heading->addWidget(compress_images_checkbox_);
    options_group->addLayout(advanced_heading);

    auto* advanced_row_1 = new QHBoxLayout();
    advanced_row_1->setSpacing(10);
    use_subfolders_checkbox_ =
        new QCheckBox(QStringLiteral("Separate Folders by Name/Title"), this);
    use_subfolders_checkbox_->setToolTip(
        lines({"Create subfolders based on 'Filter by Character(s)' input or post titles.",
               "Uses 'Known Shows/Characters' list as a fallback for folder names if no "
               "specific filter matches.",
               "Enables the 'Filter by Character(s)' input and 'Custom Folder Name' for single "
               "posts."}));
    use_subfolders_checkbox_->setChecked(true);
    advanced_row_1->addWidget(use_subfolders_checkbox_);
    use_subfolder_per_post_checkbox_ = new QCheckBox(QStringLiteral("Subfolder per Post"), this);
    use_subfolder_per_post_checkbox_->setToolTip(
        QStringLiteral("Creates a subfolder for each post. If 'Separate Folders' is also on, "
                       "it's inside the character/title folder."));
    use_subfolder_per_post_checkbox_->setChecked(false);
    advanced_row_1->addWidget(use_subfolder_per_post_checkbox_);
    use_cookie_checkbox_ = new QCheckBox(QStringLiteral("Use Cookie"), this);
    use_cookie_checkbox_->setToolTip(
        lines({"If checked, will attempt to use cookies from 'cookies.txt' (Netscape format)",
               "in the application directory for requests.",
               "Useful for accessing content that requires login on Tolvex/Drumel."}));
    // Off and empty at this point, whatever was stored, because load_settings clears both values
    // just before _build runs.
    use_cookie_checkbox_->setChecked(use_cookie_setting_);
    advanced_row_1->addWidget(use_cookie_checkbox_);
    cookie_text_input_ = new QLineEdit(this);
    cookie_text_input_->setAccessibleName(QStringLiteral("Cookie text or cookie file"));
    cookie_text_input_->setToolTip(
        lines({"Enter your cookie string directly.",
               "This will be used if 'Use Cookie' is checked AND 'cookies.txt' is not found or "
               "this field is not empty.",
               "The format depends on how the backend will parse it (e.g., 'name1=value1; "
               "name2=value2')."}));
    cookie_text_input_->setMinimumHeight(28);
    cookie_text_input_->setText(cookie_text_setting_);
    advanced_row_1->addWidget(cookie_text_input_, 2);
    cookie_browse_button_ = new QPushButton(QStringLiteral("Browse..."), this);
    cookie_browse_button_->setAccessibleName(QStringLiteral("Browse for a cookie file"));
    cookie_browse_button_->setToolTip(
        lines({"Browse for a cookie file (Netscape format, typically cookies.txt).",
               "This will be used if 'Use Cookie' is checked and the text field above is "
               "empty."}));
    cookie_browse_button_->setFixedWidth(80);
    cookie_browse_button_->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    advanced_row_1->addWidget(cookie_browse_button_);
    advanced_row_1->addStretch(1);
    options_group->addLayout(advanced_row_1);

    auto* advanced_row_2 = new QHBoxLayout();
    advanced_row_2->setSpacing(10);
    auto* threads_row = new QHBoxLayout();
    threads_row->setContentsMargins(0, 0, 0, 0);
    use_multithreading_checkbox_ = new QCheckBox(QStringLiteral("Use Multithreading"), this);
    use_multithreading_checkbox_->setToolTip(
        QStringLiteral("Enables concurrent operations. See 'Threads' input for details."));
    use_multithreading_checkbox_->setChecked(true);
    threads_row->addWidget(use_multithreading_checkbox_);
    thread_count_label_ = new QLabel(QStringLiteral("&Threads:"), this);
    threads_row->addWidget(thread_count_label_);
    thread_count_input_ = new QLineEdit(this);
    thread_count_label_->setBuddy(thread_count_input_);
    thread_count_input_->setFixedWidth(40);
    thread_count_input_->setText(QStringLiteral("4"));
    // The first arg() fills %1, the limit for a single post, and the second fills %2, the limit
    // for a creator feed. Swapping the two calls would swap the numbers in the text.
    thread_count_input_->setToolTip(
        QStringLiteral("Number of concurrent operations.\n"
                       "- Single Post: Concurrent file downloads (1-%1 recommended).\n"
                       "- Creator Feed URL: Number of posts to process simultaneously (1-%2 "
                       "recommended).\n"
                       "  Files within each post are downloaded one by one by its worker.\n"
                       "If 'Use Multithreading' is unchecked, 1 thread is used.")
            .arg(MAX_FILE_THREADS_PER_POST_OR_WORKER)
            .arg(MAX_THREADS));
    // Guards typing only. setText does not consult a validator, so set_thread_count can put any
    // number into the field.
    thread_count_input_->setValidator(new QIntValidator(1, MAX_THREADS, thread_count_input_));
    threads_row->addWidget(thread_count_input_);
    advanced_row_2->addLayout(threads_row);
    external_links_checkbox_ = new QCheckBox(QStringLiteral("Show External Links in Log"), this);
    external_links_checkbox_->setToolTip(
        lines({"If checked, a secondary log panel appears below the main log to display "
               "external links found in post descriptions.",
               "(Disabled if 'Only Links' or 'Only Archives' mode is active)."}));
    external_links_checkbox_->setChecked(false);
    advanced_row_2->addWidget(external_links_checkbox_);
    manga_mode_checkbox_ = new QCheckBox(QStringLiteral("Manga/Comic Mode"), this);
    manga_mode_checkbox_->setToolTip(
        QStringLiteral("Downloads posts from oldest to newest and renames files based on post "
                       "title (for creator feeds only)."));
    manga_mode_checkbox_->setChecked(false);
    advanced_row_2->addWidget(manga_mode_checkbox_);

    advanced_row_2->addStretch(1);
    options_group->addLayout(advanced_row_2);
    // Stored the moment the box changes, not when save_settings runs. The member has to be updated
    // along with the key, because save_settings later writes the member, and a stale one would
    // undo the user's choice. Neither reset touches this box or the next one.
    connect(skip_saved_by_earlier_runs_checkbox_, &QCheckBox::toggled, this, [this](bool on) {
        skip_saved_by_earlier_runs_setting_ = on;
        settings_.setValue(SKIP_SAVED_BY_EARLIER_RUNS_KEY, on);
        settings_.sync();
    });
    connect(only_new_posts_checkbox_, &QCheckBox::toggled, this, [this](bool on) {
        only_new_posts_setting_ = on;
        settings_.setValue(ONLY_NEW_POSTS_KEY, on);
        settings_.sync();
    });
    layout_->addLayout(options_group);

    // 11. Actions.
    auto* action_row = new QHBoxLayout();
    action_row->setSpacing(10);
    download_btn_ = new QPushButton(QStringLiteral("⬇️ Start Download"), this);
    download_btn_->setStyleSheet(QStringLiteral("padding: 8px 15px; font-weight: bold;"));
    download_btn_->setToolTip(
        QStringLiteral("Click to start the download or link extraction process with the "
                       "current settings."));
    action_row->addWidget(download_btn_);
    pause_btn_ = new QPushButton(QStringLiteral("⏸️ Pause Download"), this);
    pause_btn_->setToolTip(QStringLiteral("Click to pause the ongoing download process."));
    // Pause and Cancel start disabled because nothing is running. set_run_state switches them on
    // for a running or paused download and off again when idle.
    pause_btn_->setEnabled(false);
    action_row->addWidget(pause_btn_);
    cancel_btn_ = new QPushButton(QStringLiteral("❌ Cancel && Reset UI"), this);
    cancel_btn_->setToolTip(
        QStringLiteral("Click to cancel the ongoing download/extraction process and reset the "
                       "UI fields (preserving URL and Directory)."));
    cancel_btn_->setEnabled(false);
    action_row->addWidget(cancel_btn_);
    layout_->addLayout(action_row);

    // The controls of the log panel's mode row (the window places them there).
    manga_rename_toggle_button_ =
        new CycleButton(manga_style_rows(), manga_style_unknown_row(), this);
    manga_rename_toggle_button_->set_value(loaded_manga_filename_style_);
    manga_rename_toggle_button_->setVisible(false);
    manga_rename_toggle_button_->setFixedWidth(140);
    manga_rename_toggle_button_->setStyleSheet(QStringLiteral("padding: 4px 8px;"));
    // The four styles; the label of an unknown stored style lasts only until the first click.
    fit_button_width(manga_rename_toggle_button_, manga_rename_toggle_button_->texts());
    manga_date_prefix_input_ = new QLineEdit(this);
    manga_date_prefix_input_->setAccessibleName(QStringLiteral("Prefix for manga file names"));
    manga_date_prefix_input_->setPlaceholderText(QStringLiteral("Prefix for Manga Filenames"));
    manga_date_prefix_input_->setToolTip(
        lines({"Optional prefix for 'Date Based' or 'Original File' manga filenames (e.g., "
               "'Series Name').",
               "If empty, files will be named based on the style without a prefix."}));
    manga_date_prefix_input_->setVisible(false);
    // As wide as it was where there is room; narrower in the smallest window.
    manga_date_prefix_input_->setMinimumWidth(80);
    manga_date_prefix_input_->setMaximumWidth(160);
    // Has no text yet: synchronise() sets it through _update_multipart_toggle_button_text. The
    // width is fitted below to both possible texts, so switching between them does not resize the
    // button.
    multipart_toggle_button_ = new QPushButton(this);
    multipart_toggle_button_->setFixedWidth(130);
    multipart_toggle_button_->setStyleSheet(QStringLiteral("padding: 4px 8px;"));

    // Connections made while building; synchronise() makes the rest.
    connect(link_input_, &QLineEdit::textChanged, this,
            [this](const QString& text) { update_custom_folder_visibility(text); });
    connect(dir_button_, &QPushButton::clicked, this, &DownloadForm::browse_directory);
    connect(use_subfolders_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::update_ui_for_subfolders);
    connect(use_subfolder_per_post_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::update_ui_for_subfolders);

    // 99999 is the largest number the two page validators accept, so the fields are fitted to
    // their longest valid entry as well as to their placeholder.
    fit_line_edit_width(start_page_input_,
                        {start_page_input_->placeholderText(), QStringLiteral("99999")});
    fit_line_edit_width(end_page_input_,
                        {end_page_input_->placeholderText(), QStringLiteral("99999")});
    fit_line_edit_width(thread_count_input_, {QStringLiteral("999")});
    fit_button_width(cookie_browse_button_, {cookie_browse_button_->text()});
    // The thread box's text changes with the count; it keeps the width of its longest text so
    // that the boxes beside it stay where they are.
    fit_button_width(use_multithreading_checkbox_,
                     {QStringLiteral("Use Multithreading (1 Thread)"),
                      QStringLiteral("Use Multithreading (%1 Threads)").arg(MAX_THREADS),
                      QStringLiteral("Use Multithreading (Invalid: >0)"),
                      QStringLiteral("Use Multithreading (Invalid Input)")});
    // Rows keep their height while a part of them is hidden, so that nothing below moves when
    // an option shows or hides it.
    for (QWidget* widget :
         {static_cast<QWidget*>(cookie_text_input_), static_cast<QWidget*>(cookie_browse_button_),
          character_filter_widget_, static_cast<QWidget*>(skip_scope_toggle_button_)}) {
        // sizePolicy() returns a copy, so the changed policy has to be set back on the widget to
        // take effect.
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
    }
    fit_button_width(multipart_toggle_button_,
                     {multipart_button_text(true), multipart_button_text(false)});
}

// The order of the list is the order in which the controls are meant to stand in the row. The
// pointers stay in use by the form, so the receiver may move the widgets but must not delete them
// while the form lives.
QList<QWidget*> DownloadForm::mode_row_widgets() const {
    return {manga_rename_toggle_button_, manga_date_prefix_input_, multipart_toggle_button_};
}

// Each call appends its own 10 pixels of space and then the widget, below everything added before,
// so the order of calls is the order on screen. Adding it to the layout makes the form the
// widget's parent and so its owner.
void DownloadForm::add_bottom_widget(QWidget* widget, int stretch) {
    // 12. Space before the known names; 13-15 take the height left over.
    layout_->addSpacing(10);
    layout_->addWidget(widget, stretch);
}

// Brings the freshly built widgets into line with their starting values by calling the change
// handlers by hand, then connects those handlers. Call it once: a second call would connect
// everything again, and each signal would then run its handler twice. Whoever listens to
// external_links_toggled has to be connected beforehand to hear the starting state.
void DownloadForm::synchronise() {
    // Start-up synchronisation, in this order.
    building_ui_ = true;
    update_ui_for_subfolders(use_subfolders_checkbox_->isChecked());
    Q_EMIT external_links_toggled(external_links_checkbox_->isChecked());
    update_multithreading_label(thread_count_input_->text());
    update_page_range_enabled_state();
    update_ui_for_manga_mode(manga_mode_checkbox_->isChecked());
    // Whether manga mode applies depends on the address too, so its rules run again at each edit.
    // The lambda is needed because the signal carries the new text while the handler wants the
    // state of the box.
    connect(link_input_, &QLineEdit::textChanged, this, [this](const QString&) {
        update_ui_for_manga_mode(manga_mode_checkbox_ != nullptr &&
                                 manga_mode_checkbox_->isChecked());
    });
    _update_cookie_input_visibility(use_cookie_checkbox_->isChecked());
    _handle_multithreading_toggle(use_multithreading_checkbox_->isChecked());
    // With no button ticked there is no mode to apply. The true stands for the "checked" argument
    // that the group's own signal would pass.
    if (QAbstractButton* selected = radio_group_->checkedButton()) {
        _handle_filter_mode_change(selected, true);
    }
    _update_multithreading_for_date_mode();
    _update_multipart_toggle_button_text();
    _handle_thumbnail_mode_change(download_thumbnails_checkbox_->isChecked());
    building_ui_ = false;
    // Comes last so that the changes the rules have just made to the widgets do not call most of
    // the handlers a second time. The connections made in _build and the one for the address above
    // are already live by then.
    _connect_widgets();
}

// Joins the widgets to the rule methods. It relies on synchronise() having applied the starting
// state, since a connection made now does not report the present value of a box or field.
void DownloadForm::_connect_widgets() {
    connect(character_input_, &QLineEdit::textChanged, this, &DownloadForm::filter_edited);
    connect(use_cookie_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::_update_cookie_input_visibility);
    connect(cookie_browse_button_, &QPushButton::clicked, this, &DownloadForm::_browse_cookie_file);
    // textChanged, unlike textEdited, also fires when the code sets the field. A reset that
    // changes the cookie text therefore runs this handler too, not just typing.
    connect(cookie_text_input_, &QLineEdit::textChanged, this,
            &DownloadForm::_handle_cookie_text_manual_change);
    connect(download_thumbnails_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::_handle_thumbnail_mode_change);
    // Passes one signal on as another: the form keeps no panel for the links itself and leaves
    // showing or hiding it to the listener.
    connect(external_links_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::external_links_toggled);
    connect(thread_count_input_, &QLineEdit::textChanged, this,
            &DownloadForm::update_multithreading_label);
    connect(use_subfolder_per_post_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::update_ui_for_subfolders);
    connect(use_multithreading_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::_handle_multithreading_toggle);
    // Changing the choice emits this twice, once for the button switched off and once for the one
    // switched on, and the bool tells them apart. QOverload picks the version with the button, for
    // Qt versions that also have one with an id.
    connect(radio_group_, QOverload<QAbstractButton*, bool>::of(&QButtonGroup::buttonToggled), this,
            &DownloadForm::_handle_filter_mode_change);
    connect(manga_mode_checkbox_, &QCheckBox::toggled, this,
            &DownloadForm::update_ui_for_manga_mode);
    connect(manga_rename_toggle_button_, &QPushButton::clicked, this,
            &DownloadForm::_toggle_manga_filename_style);
    // A CycleButton does not step by itself; without this connection and those of the two other
    // cycle buttons a click would do nothing.
    connect(skip_scope_toggle_button_, &QPushButton::clicked, this,
            &DownloadForm::_cycle_skip_scope);
    connect(char_filter_scope_toggle_button_, &QPushButton::clicked, this,
            &DownloadForm::_cycle_char_filter_scope);
    connect(multipart_toggle_button_, &QPushButton::clicked, this,
            &DownloadForm::_toggle_multipart_mode);
    connect(download_btn_, &QPushButton::clicked, this, &DownloadForm::start_requested);
    connect(pause_btn_, &QPushButton::clicked, this, &DownloadForm::pause_resume_requested);
    connect(cancel_btn_, &QPushButton::clicked, this, &DownloadForm::cancel_requested);
}

// ---- The run control's requests ----

void DownloadForm::set_thread_count(int count) {
    thread_count_input_->setText(QString::number(count));
}

// Selects the whole number, so the next key typed replaces it instead of being added to it.
void DownloadForm::focus_thread_count() {
    thread_count_input_->setFocus();
    thread_count_input_->selectAll();
}

// Changes the text only; whether the button can be pressed is decided by set_run_state, which
// leaves the text alone. The retry wording stays until this is called with false or
// reset_to_defaults puts the usual text back.
void DownloadForm::show_retry_running(bool running) {
    cancel_btn_->setText(running ? kCancelRetryButtonText : kCancelButtonText);
}

// Leaves the merging to the known-names panel, which returns the new text and the names it really
// added. When it added none, the field is not rewritten, so no filter_edited signal comes from a
// change that did not happen.
void DownloadForm::add_names_to_character_filter(const QList<KnownNameEntry>& entries) {
    const KnownNamesPanel::FilterTextUpdate update =
        KnownNamesPanel::filter_text_with(character_input_->text(), entries);
    if (!update.added.isEmpty()) {
        character_input_->setText(update.text);
    }
    Q_EMIT log_signal(
        QStringLiteral("ℹ️ Added to filter: %1").arg(update.added.join(QStringLiteral(", "))));
}

void DownloadForm::show_character_filter_syntax_tooltip() {
    character_input_->setToolTip(kCharacterFilterSyntax);
}

// ---- Run states ----

void DownloadForm::set_run_state(RunState state) {
    switch (state) {
        // run_state_ is left alone as well, so the rules that read it still see the state from
        // before Start was pressed. A start that its checks turn down has nothing to undo here.
        case RunState::Starting:
            // The form stays as it is while Start runs its checks.
            return;
        // Only Cancel is switched off, so that it cannot be pressed again for a run that is
        // already ending. The locked options stay locked until the Idle state that follows goes
        // through the full pass below.
        case RunState::Stopping:
            // The download has ended; its end is being shown.
            run_state_ = state;
            if (cancel_btn_ != nullptr) {
                cancel_btn_->setEnabled(false);
            }
            return;
        case RunState::Idle:
        case RunState::Running:
        case RunState::Paused:
            break;
    }
    // Recorded ahead of the widget changes because methods called further down read the member,
    // not the parameter.
    run_state_ = state;
    // False for Running and for Paused alike; the paused flag then gives back the controls that
    // may be changed between two files.
    const bool enabled = state == RunState::Idle;
    const bool paused = state == RunState::Paused;
    // 1. The toggle list, in order; the controls of the pause list stay usable while paused.
    // (The known-names panel's controls and the log's Reset follow the idle state: the window
    // sets them.)
    struct Toggle {
        QWidget* widget;
        bool usable_while_paused;
    };
    // Containers are listed beside the fields inside them because Qt keeps a child unusable while
    // its parent is disabled. The character filter, for example, can be edited during a pause only
    // if its own widget and the outer container are enabled too. A new option has to be added
    // here, or it stays usable during a run.
    const Toggle toggles[] = {
        {link_input_, false},
        {dir_input_, true},
        {dir_button_, true},
        {page_range_label_, false},
        {start_page_input_, false},
        {to_label_, false},
        {end_page_input_, false},
        {character_input_, true},
        {char_filter_scope_toggle_button_, true},
        {character_filter_widget_, true},
        {filters_and_custom_folder_container_widget_, true},
        {custom_folder_label_, false},
        {custom_folder_input_, false},
        {skip_words_input_, true},
        {skip_scope_toggle_button_, true},
        {remove_from_filename_input_, true},
        {radio_all_, true},
        {radio_images_, true},
        {radio_videos_, true},
        {radio_only_archives_, true},
        {radio_only_links_, true},
        {skip_zip_checkbox_, true},
        {skip_rar_checkbox_, true},
        {download_thumbnails_checkbox_, true},
        {compress_images_checkbox_, true},
        {use_subfolders_checkbox_, true},
        {use_subfolder_per_post_checkbox_, true},
        {scan_content_images_checkbox_, true},
        {use_multithreading_checkbox_, false},
        {thread_count_input_, false},
        {thread_count_label_, false},
        {external_links_checkbox_, true},
        {manga_mode_checkbox_, true},
        {manga_rename_toggle_button_, true},
        {skip_saved_by_earlier_runs_checkbox_, false},
        {only_new_posts_checkbox_, false},
        {use_cookie_checkbox_, true},
        {cookie_text_input_, true},
        {cookie_browse_button_, true},
        {multipart_toggle_button_, true},
        {radio_only_audio_, false},
    };
    for (const Toggle& t : toggles) {
        if (t.widget == nullptr) {
            continue;
        }
        // The address field is on when idle, off when running and off when paused. The download
        // folder, marked true, is on, off and on.
        t.widget->setEnabled((paused && t.usable_while_paused) ? true : enabled);
    }
    // The thumbnail lock keeps the content scan ticked and locked in every state.
    if (scan_content_images_checkbox_ != nullptr && ticked(download_thumbnails_checkbox_)) {
        scan_content_images_checkbox_->setEnabled(false);
    }

    // 2. External links make no sense in the three special modes.
    const FilterModeKind mode = _selected_filter_mode_kind();
    const bool special_mode = mode != FilterModeKind::Ordinary;
    if (external_links_checkbox_ != nullptr) {
        // Ordinary filter mode: idle gives on, running gives off, and a pause gives off first and
        // then on in the step below. In a special mode all three give off, which overrides the
        // table's plain answer.
        external_links_checkbox_->setEnabled(enabled && !special_mode);
        if (paused && !special_mode) {
            external_links_checkbox_->setEnabled(true);
        }
    }

    // 3. Cookies (their field rules read the run state set above).
    if (use_cookie_checkbox_ != nullptr) {
        // Usable when idle or paused. The text field and its Browse button then follow the box
        // through the visibility rule, which replaces the state the table gave them.
        use_cookie_checkbox_->setEnabled(enabled || paused);
        _update_cookie_input_visibility(use_cookie_checkbox_->isChecked());
    }

    // 4-5.
    const bool multithreading = ticked(use_multithreading_checkbox_);
    if (thread_count_input_ != nullptr) {
        // Stricter than the table, which enables the field whenever the form is idle: a count has
        // no use while multithreading is off. During a pause it stays locked because the table's
        // first step left it so and enabled is false.
        thread_count_input_->setEnabled(enabled && multithreading);
    }
    if (thread_count_label_ != nullptr) {
        thread_count_label_->setEnabled(enabled && multithreading);
    }
    if (use_subfolder_per_post_checkbox_ != nullptr) {
        use_subfolder_per_post_checkbox_->setEnabled(enabled || paused);
    }

    // 6. The three action buttons.
    if (download_btn_ != nullptr) {
        // Start and the other two are opposites: idle allows only Start, while running and paused
        // allow only Pause and Cancel. The same Pause button serves for resuming, so its text and
        // tooltip are set again at each pass.
        download_btn_->setEnabled(enabled);
    }
    if (cancel_btn_ != nullptr) {
        cancel_btn_->setEnabled(!enabled);
    }
    if (pause_btn_ != nullptr) {
        pause_btn_->setEnabled(!enabled);
        if (enabled) {
            pause_btn_->setText(QStringLiteral("⏸️ Pause Download"));
            pause_btn_->setToolTip(QStringLiteral("Click to pause the ongoing download process."));
        } else if (paused) {
            pause_btn_->setText(QStringLiteral("▶️ Resume Download"));
            pause_btn_->setToolTip(QStringLiteral("Click to resume the download."));
        } else {
            pause_btn_->setText(QStringLiteral("⏸️ Pause Download"));
            pause_btn_->setToolTip(QStringLiteral("Click to pause the download."));
        }
    }
    // 8. Idle or paused: the option rules again (not the log effects of the file-type choice,
    // so the log a download has just written stays).
    if (enabled || paused) {
        _handle_multithreading_toggle(multithreading);
        update_ui_for_manga_mode(ticked(manga_mode_checkbox_));
        update_custom_folder_visibility(link_input_ != nullptr ? link_input_->text() : QString());
        update_page_range_enabled_state();
        // The mode worked out earlier is used again for both calls, so they agree with the
        // external links step above.
        if (radio_group_ != nullptr && radio_group_->checkedButton() != nullptr) {
            _apply_filter_mode_widget_states(mode);
            _apply_filter_mode_dependent_rules(mode);
        }
        update_ui_for_subfolders(ticked(use_subfolders_checkbox_));
    }
}

// ---- Resets ----

// The fields and boxes both resets return to their defaults; the cookie controls differ.
void DownloadForm::_set_option_widgets_to_defaults() {
    // Empties the address and the download folder as well; a caller that wants to keep them has to
    // write them back afterwards, as reset_soft does. Signals are not blocked, so handlers run in
    // the middle of the list while some boxes still hold old values. Both resets therefore apply
    // the rules again at the end.
    for (QLineEdit* field : {link_input_, dir_input_, custom_folder_input_, character_input_,
                             skip_words_input_, start_page_input_, end_page_input_,
                             remove_from_filename_input_, manga_date_prefix_input_}) {
        set_text(field, QString());
    }
    // The same starting count as in _build; the two must be changed together.
    set_text(thread_count_input_, QStringLiteral("4"));
    if (radio_all_ != nullptr) {
        // In an exclusive group the way to switch a choice off is to tick another one, so ticking
        // this button clears the five others.
        radio_all_->setChecked(true);
    }
    set_ticked(skip_zip_checkbox_, true);
    set_ticked(skip_rar_checkbox_, true);
    set_ticked(download_thumbnails_checkbox_, false);
    set_ticked(compress_images_checkbox_, false);
    set_ticked(use_subfolders_checkbox_, true);
    set_ticked(use_subfolder_per_post_checkbox_, false);
    set_ticked(use_multithreading_checkbox_, true);
    // Comes after the thumbnails box has been unticked: thumbnail mode keeps the content scan
    // ticked and would work against this.
    set_ticked(scan_content_images_checkbox_, false);
    set_ticked(external_links_checkbox_, false);
    set_ticked(manga_mode_checkbox_, false);
}

// Returns the options to their defaults but keeps the address and folder the caller passes in; an
// empty argument leaves that field blank. The values are restored first, then the mode rules run,
// then the Idle state unlocks the form, and last come the checks that depend on the restored
// address.
void DownloadForm::reset_soft(const QString& preserve_url, const QString& preserve_dir) {
    Q_EMIT log_signal(QStringLiteral("🔄 Performing soft UI reset..."));
    _set_option_widgets_to_defaults();
    // Goes back to the loaded cookie setting instead of plain off, and the field below takes the
    // loaded text only when that setting is on.
    set_ticked(use_cookie_checkbox_, use_cookie_setting_);
    if (!ticked(use_cookie_checkbox_)) {
        // An unticked box must not leave a chosen cookie file behind, or a later tick could bring
        // the old path back into use unseen.
        selected_cookie_filepath_.reset();
    }
    set_text(cookie_text_input_, use_cookie_setting_ ? cookie_text_setting_ : QString());
    allow_multipart_download_ = false;
    _update_multipart_toggle_button_text();
    set_skip_words_scope(option_text(SkipWordsScope::Posts));
    set_char_filter_scope(option_text(CharFilterScope::Files));
    set_manga_filename_style(option_text(MangaFilenameStyle::PostTitle));

    // Has to follow the general reset, which emptied both fields. Setting the address also runs
    // the handlers for the custom folder and manga mode, now with the option boxes already at
    // their defaults.
    set_text(link_input_, preserve_url);
    set_text(dir_input_, preserve_dir);

    if (radio_group_ != nullptr && radio_group_->checkedButton() != nullptr) {
        // Called by hand because ticking a radio button that was already on emits no signal, and
        // the mode's rules would then not run.
        _handle_filter_mode_change(radio_group_->checkedButton(), true);
    }
    _handle_multithreading_toggle(ticked(use_multithreading_checkbox_));
    set_run_state(RunState::Idle);
    update_custom_folder_visibility(link_input_ != nullptr ? link_input_->text() : QString());
    update_page_range_enabled_state();
    _update_cookie_input_visibility(ticked(use_cookie_checkbox_));
    Q_EMIT log_signal(
        QStringLiteral("✅ Soft UI reset complete. Preserved URL and Directory (if provided)."));
}

// Unlike reset_soft, keeps nothing of the form's input: address, folder, cookie text, cookie tick
// and chosen cookie file all go. It sets the three action buttons itself instead of going through
// set_run_state, and run_state_ is not changed here.
void DownloadForm::reset_to_defaults() {
    _set_option_widgets_to_defaults();
    set_text(cookie_text_input_, QString());
    set_ticked(use_cookie_checkbox_, false);
    selected_cookie_filepath_.reset();
    // Set before _update_multipart_toggle_button_text is called below. That method takes no
    // argument, so the button can show the right text only if the flag already has its new value.
    allow_multipart_download_ = false;

    if (download_btn_ != nullptr) {
        download_btn_->setEnabled(true);
    }
    if (cancel_btn_ != nullptr) {
        cancel_btn_->setEnabled(false);
        cancel_btn_->setText(kCancelButtonText);
    }
    if (pause_btn_ != nullptr) {
        pause_btn_->setEnabled(false);
    }
    if (radio_all_ != nullptr) {
        _handle_filter_mode_change(radio_all_, true);
    }
    _handle_multithreading_toggle(ticked(use_multithreading_checkbox_));
    // The literal false here and in the two last calls matches the boxes unticked above. The calls
    // are still needed, since a box that was already off has emitted nothing.
    _update_cookie_input_visibility(false);
    _update_multipart_toggle_button_text();
    _handle_thumbnail_mode_change(false);
    update_ui_for_manga_mode(false);
}

// Puts the manga name style and the two scopes back to their defaults and stores them at once, so
// the next launch starts with them too. The other stored keys, such as the recent addresses and
// the last folder, are not touched.
void DownloadForm::reset_stored_options() {
    set_manga_filename_style(option_text(MangaFilenameStyle::PostTitle));
    set_skip_words_scope(option_text(SkipWordsScope::Posts));
    set_char_filter_scope(option_text(CharFilterScope::Files));
    // Stores what the getters return after the setters have run, so the settings hold the same
    // text the buttons now work with.
    settings_.setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style());
    settings_.setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope());
    settings_.setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope());
    settings_.sync();
    // The name style has just changed, so the manga controls that depend on it are brought up to
    // date.
    update_ui_for_manga_mode(ticked(manga_mode_checkbox_));
}

// ---- Start inputs, settings, folder ----

DownloadStartInputs DownloadForm::values() const {
    DownloadStartInputs in;
    in.address = text_of(link_input_);
    in.output_dir = text_of(dir_input_);
    in.use_subfolders = ticked(use_subfolders_checkbox_);
    in.use_post_subfolders = ticked(use_subfolder_per_post_checkbox_);
    in.compress_images = ticked(compress_images_checkbox_);
    in.download_thumbnails = ticked(download_thumbnails_checkbox_);
    in.use_multithreading = ticked(use_multithreading_checkbox_);
    in.thread_count_text = text_of(thread_count_input_);
    in.skip_words_text = text_of(skip_words_input_);
    in.remove_from_filename_text = text_of(remove_from_filename_input_);
    in.allow_multipart_download = allow_multipart_download_;
    in.scan_content_for_images = ticked(scan_content_images_checkbox_);
    in.use_archive = ticked(skip_saved_by_earlier_runs_checkbox_);
    in.only_new_posts = ticked(only_new_posts_checkbox_);
    in.use_cookie = ticked(use_cookie_checkbox_);
    in.cookie_text = text_of(cookie_text_input_);
    in.cookie_file = selected_cookie_filepath_;
    // Example: the user browses to cookies.txt, unticks the box, which drops the path, and ticks
    // it again. The field still shows the path and cookie_file is empty, but the path is among the
    // files browsed earlier, so it is taken as the file.
    if (in.use_cookie && !in.cookie_file &&
        browsed_cookie_files_.contains(in.cookie_text.trimmed())) {
        // The field still shows a file chosen earlier (the file was forgotten when the box was
        // unticked): it is read as that file, never sent as cookie text.
        in.cookie_file = in.cookie_text.trimmed();
    }
    in.skip_words_scope = (SkipWordsScopeChoice::from_text(skip_words_scope()));
    in.char_filter_scope = (CharFilterScopeChoice::from_text(char_filter_scope()));
    in.links_only = radio_only_links_ != nullptr && radio_only_links_->isChecked();
    in.filter_mode = filter_mode();
    in.skip_zip = ticked(skip_zip_checkbox_);
    in.skip_rar = ticked(skip_rar_checkbox_);
    in.manga_mode = ticked(manga_mode_checkbox_);
    in.manga_filename_style = (MangaFilenameStyleChoice::from_text(manga_filename_style()));
    in.manga_date_prefix = text_of(manga_date_prefix_input_);
    in.start_page_text = text_of(start_page_input_);
    in.end_page_text = text_of(end_page_input_);
    in.character_filter_text = text_of(character_input_);
    // isVisibleTo(this) asks whether the widget would show if the form did. isVisible() would say
    // no whenever the window itself is hidden, and the custom folder would be lost for that start.
    in.custom_folder_shown =
        custom_folder_widget_ != nullptr && custom_folder_widget_->isVisibleTo(this);
    // Passed on even while the field is hidden; custom_folder_shown tells the receiver whether the
    // text counts.
    in.custom_folder_text = text_of(custom_folder_input_);
    return in;
}

// Fills the members from the stored settings, with a default for each key that is missing. The
// style and scope texts go through the same setters as later changes do, so stored and chosen
// values take one path.
void DownloadForm::load_settings() {
    set_manga_filename_style(
        settings_.value(MANGA_FILENAME_STYLE_KEY, option_text(MangaFilenameStyle::PostTitle))
            .toString());
    set_skip_words_scope(
        settings_.value(SKIP_WORDS_SCOPE_KEY, option_text(SkipWordsScope::Posts)).toString());
    set_char_filter_scope(
        settings_.value(CHAR_FILTER_SCOPE_KEY, option_text(CharFilterScope::Files)).toString());
    // toBool is needed because a settings file may return the value as text: "false", "0" and an
    // empty string read as false, other texts as true.
    scan_content_images_setting_ = settings_.value(SCAN_CONTENT_IMAGES_KEY, false).toBool();
    // On by default, unlike the two options around it, so a first launch already skips files that
    // earlier runs saved.
    skip_saved_by_earlier_runs_setting_ =
        settings_.value(SKIP_SAVED_BY_EARLIER_RUNS_KEY, true).toBool();
    only_new_posts_setting_ = settings_.value(ONLY_NEW_POSTS_KEY, false).toBool();
    // Multi-part download and cookies start off at every launch; their stored keys are only
    // written, and the cookie text is never stored at all.
    allow_multipart_download_ = false;
    use_cookie_setting_ = false;
    cookie_text_setting_.clear();
}

// Writes the options in one go. The content scan and the cookie tick are read from their boxes,
// while the two options about earlier runs come from members that the toggled handlers keep up to
// date. The last folder and the recent addresses have their own methods and are not written here.
void DownloadForm::save_settings() {
    settings_.setValue(MANGA_FILENAME_STYLE_KEY, manga_filename_style());
    settings_.setValue(SKIP_WORDS_SCOPE_KEY, skip_words_scope());
    settings_.setValue(CHAR_FILTER_SCOPE_KEY, char_filter_scope());
    settings_.setValue(ALLOW_MULTIPART_DOWNLOAD_KEY, allow_multipart_download_);
    settings_.setValue(SCAN_CONTENT_IMAGES_KEY, scan_content_images_checkbox_ != nullptr &&
                                                    scan_content_images_checkbox_->isChecked());
    settings_.setValue(USE_COOKIE_KEY,
                       use_cookie_checkbox_ != nullptr && use_cookie_checkbox_->isChecked());
    settings_.setValue(SKIP_SAVED_BY_EARLIER_RUNS_KEY, skip_saved_by_earlier_runs_setting_);
    settings_.setValue(ONLY_NEW_POSTS_KEY, only_new_posts_setting_);
    settings_.sync();
}

// Opens the folder dialog at the folder in the field if it exists; otherwise an empty start leaves
// the choice of place to the dialog. The trimmed text is used only for this and is not written
// back to the field.
void DownloadForm::browse_directory() {
    const QString current = dir_input_ != nullptr ? dir_input_->text().trimmed() : QString();
    const QString start_dir = (!current.isEmpty() && QDir(current).exists()) ? current : QString();
    const QString folder =
        prompts_().choose_directory(this, QStringLiteral("Select Download Folder"), start_dir);
    // An empty result means no folder was chosen, and the field keeps its text. A chosen folder is
    // only shown here; remember_download_folder is what stores it.
    if (!folder.isEmpty() && dir_input_ != nullptr) {
        dir_input_->setText(folder);
    }
}
