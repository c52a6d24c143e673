// The eight pages of the feature guide.
#include "guides/help_guide_dialog.h"

#include "site/site_config.h"

namespace {

// Makes one list entry: item("Files:", "file names") gives an li element with "Files:" in bold, a
// space and then "file names". Both texts go in as HTML without escaping, which lets callers pass
// tags and whole nested lists, so a character that could be read as markup has to be written as an
// entity.
QString item(const QString& label, const QString& text) {
    // The two-argument arg() fills %1 and %2 in one pass. Chained calls, one per value, would
    // search the inserted label again, and a mark such as %1 inside it would be replaced by the
    // text.
    return QStringLiteral("<li><b>%1</b> %2</li>").arg(label, text);
}

// Puts a heading over a bulleted list and closes the list itself, so results can be joined with +
// without leaving an element open. The items must already be complete li elements from item(),
// since they are copied in unchanged and in the given order.
QString section(const QString& heading, const QStringList& items) {
    QString html = QStringLiteral("<h3>%1</h3><ul>").arg(heading);
    for (const QString& i : items) {
        // Appending with += keeps a percent sign in an item as it is; passing the items through
        // arg() could treat it as a place mark. With no items the result is the heading and an
        // empty ul element.
        html += i;
    }
    return html + QStringLiteral("</ul>");
}

// Works like section() without the heading. Callers add the result to the text argument of item(),
// so the inner ul sits inside that item's li element and shows as an indented level. Passed as an
// item of its own, it would have no entry to belong to.
QString sub_list(const QStringList& items) {
    QString html = QStringLiteral("<ul>");
    for (const QString& i : items) {
        html += i;
    }
    return html + QStringLiteral("</ul>");
}

// Looks up one domain in the site table by position, so the guide shows the configured names and
// not a second copy of them. No bounds are checked here: index has to be zero or more and below
// the number of entries, and a negative one would turn into a huge size_t. The first page uses 0
// to 3.
QString domain(int index) {
    // fromLatin1 reads each byte as one character, which suits plain ASCII domain names; a name in
    // UTF-8 with other letters would come out garbled.
    return QString::fromLatin1(site_config::SITE_DOMAINS[static_cast<size_t>(index)].domain);
}

}  // namespace

// Builds the list anew on each call. Pages are appended in the order the dialog shows them, and
// the circled numbers in the titles are typed by hand, so inserting or moving a page means
// renumbering those after it. Adjacent quoted pieces are joined by the compiler with nothing
// between them, so a piece that ends between two words needs its own trailing space. The wording
// is fixed text: a changed label, default or limit in the window needs the same change here.
QList<GuidePage> HelpGuideDialog::feature_guide_pages() {
    QList<GuidePage> pages;

    // The address entry is a template filled by one arg() call before item() sees it. %1 occurs
    // twice, and both places get domain(0). With domains A, B, C and D the sample address uses A,
    // and the sentence ends with "Tolvex (A, B) and Drumel (C, D)". This ties the wording to the
    // order of SITE_DOMAINS: entries 0 and 1 have to belong to the first site and 2 and 3 to the
    // second, or the guide would list domains under the wrong name.
    pages.append(
        {QStringLiteral("① Introduction & Main Inputs"),
         QStringLiteral("<p>This guide provides an overview of the Tolvex Downloader's "
                        "features, fields, and buttons.</p>") +
             section(QStringLiteral("Main Input Area (Top Left)"),
                     {item(QStringLiteral("🔗 Tolvex Creator/Post URL:"),
                           QStringLiteral(
                               "The address of a creator's page (e.g., "
                               "<i>https://%1/patreon/user/12345</i>) or of one post (ending in "
                               "<i>/post/98765</i>). Both sites are recognised, each under its two "
                               "domains: Tolvex (%1, %2) and Drumel (%3, %4).")
                               .arg(domain(0), domain(1), domain(2), domain(3))),
                      item(QStringLiteral("Page Range (Start to End):"),
                           QStringLiteral(
                               "For a creator's page: the first and last page to fetch. Leave "
                               "both blank for all pages, only Start to go on to the end, or only "
                               "End to stop there. Disabled for single posts and in Manga/Comic "
                               "Mode.")),
                      item(QStringLiteral("📁 Download Location:"),
                           QStringLiteral("The main folder for all downloads; <b>Browse...</b> "
                                          "picks it. Required unless 'Only Links' is "
                                          "selected."))})});

    // Nested lists are added with + inside the second argument of item(), so "Files:", "Title:",
    // "Both:" and "Comments (Beta):" end up under the scope button's entry and not beside it. In
    // the group examples the tilde makes the difference: (Vivi, Ulti, Uta) gives one folder but
    // three known names, while (Yuffie, Sonon)~ gives one folder and one group entry. Page six
    // explains the same notation for the known list, so the two pages have to agree.
    pages.append(
        {QStringLiteral("② Filtering Downloads"),
         section(
             QStringLiteral("Filtering Downloads (Left Panel)"),
             {item(QStringLiteral("🎯 Filter by Character(s):"),
                   QStringLiteral("Names, separated by commas (e.g., <i>Tifa, Aerith</i>). "
                                  "Only matching content is downloaded, into folders named "
                                  "after the match when 'Separate Folders' is on.") +
                       sub_list({item(QStringLiteral("Grouped Aliases for Shared Folder (Separate "
                                                     "Known.txt Entries):"),
                                      QStringLiteral("<i>(Vivi, Ulti, Uta)</i> matches any of the "
                                                     "names and files everything into one folder "
                                                     "'Vivi Ulti Uta'; offered to Known.txt as "
                                                     "three separate names.")),
                                 item(QStringLiteral("Grouped Aliases for Shared Folder (Single "
                                                     "Known.txt Entry):"),
                                      QStringLiteral("<i>(Yuffie, Sonon)~</i> matches either name "
                                                     "and files into 'Yuffie Sonon'; kept as one "
                                                     "group entry in Known.txt."))})),
              item(QStringLiteral("Filter: [Type] Button (Character Filter Scope):"),
                   QStringLiteral("Cycles where the names are looked for:") +
                       sub_list({item(QStringLiteral("Files:"),
                                      QStringLiteral("file names; only matching files of a "
                                                     "post are downloaded.")),
                                 item(QStringLiteral("Title:"),
                                      QStringLiteral("post titles; all files of a matching "
                                                     "post are downloaded.")),
                                 item(QStringLiteral("Both:"),
                                      QStringLiteral("the title first, then the file "
                                                     "names.")),
                                 item(QStringLiteral("Comments (Beta):"),
                                      QStringLiteral("file names first, then the post's "
                                                     "comments; a match downloads the whole "
                                                     "post."))})),
              item(QStringLiteral("🗄️ Custom Folder Name (Single Post Only):"),
                   QStringLiteral("Shown for a single post address with 'Separate Folders' "
                                  "on: the folder that post is saved in.")),
              item(QStringLiteral("🚫 Skip with Words:"),
                   QStringLiteral("Words, separated by commas; content containing one is "
                                  "skipped.") +
                       sub_list({item(QStringLiteral("Scope: [Type] Button (Skip Words "
                                                     "Scope):"),
                                      QStringLiteral("<b>Files</b> skips files whose names "
                                                     "contain a word; <b>Posts</b> skips "
                                                     "whole posts whose titles contain one; "
                                                     "<b>Both</b> checks the title, then the "
                                                     "file names."))})),
              item(QStringLiteral("✂️ Remove Words from name:"),
                   QStringLiteral("Words removed from the names of downloaded files (letter "
                                  "case ignored).")),
              item(QStringLiteral("Filter Files (Radio Buttons):"),
                   QStringLiteral("What kind of files to download:") +
                       sub_list({item(QStringLiteral("All:"), QStringLiteral("every file.")),
                                 item(QStringLiteral("Images/GIFs:"),
                                      QStringLiteral("common image formats only.")),
                                 item(QStringLiteral("Videos:"),
                                      QStringLiteral("common video formats only.")),
                                 item(QStringLiteral("📦 Only Archives:"),
                                      QStringLiteral(".zip and .rar files only; the skip-archive "
                                                     "boxes are turned off.")),
                                 item(QStringLiteral("🎧 Only Audio:"),
                                      QStringLiteral("sound files only.")),
                                 item(QStringLiteral("🔗 Only Links:"),
                                      QStringLiteral("nothing is downloaded; the outside links "
                                                     "found in post texts are listed instead, and "
                                                     "the main button becomes '🔗 Extract "
                                                     "Links'."))}))})});

    // A flat page: one section whose items have no lists inside. The Advanced Settings entry
    // points to "the next pages", so this page has to stay ahead of pages four and five. The 1.5
    // MB limit and the ticked default of the archive boxes are typed into the text and not read
    // from a setting, so they do not follow a change made elsewhere.
    pages.append(
        {QStringLiteral("③ Download Options & Settings"),
         section(QStringLiteral("Download Options & Settings (Left Panel)"),
                 {item(QStringLiteral("Skip .zip / Skip .rar:"),
                       QStringLiteral("Ticked (the default), archives of that kind are not "
                                      "downloaded.")),
                  item(QStringLiteral("Download Thumbnails Only:"),
                       QStringLiteral("Fetches small preview images instead of the full "
                                      "files, where the site offers them.")),
                  item(QStringLiteral("Compress Large Images (to WebP):"),
                       QStringLiteral("Images over 1.5 MB are saved as WebP when that file is "
                                      "clearly smaller, if the image library is "
                                      "available.")),
                  item(QStringLiteral("⚙️ Advanced Settings:"),
                       QStringLiteral("The group of options below, described on the next "
                                      "pages.")),
                  item(QStringLiteral("Separate Folders by Name/Title:"),
                       QStringLiteral("Files go into folders named after the matched "
                                      "character filter, a known name, or the post "
                                      "title."))})});

    // The precedence entry gives the order for cookies: typed text, then the chosen file, then
    // cookies.txt in the application folder. Page eight describes the last step again from the
    // file's side, so the two have to agree. The thread figures are plain text as well: up to 10
    // files at once for a single post, and an advisory for counts above 40.
    pages.append(
        {QStringLiteral("④ Advanced Settings (Part 1)"),
         section(
             QStringLiteral("⚙️ Advanced Settings (Continued)"),
             {item(QStringLiteral("Subfolder per Post:"),
                   QStringLiteral("Every post gets a folder of its own, inside the name or "
                                  "title folder when 'Separate Folders' is on.")),
              item(QStringLiteral("Use Cookie:"),
                   QStringLiteral("Sends your site cookies, for content that needs a login.") +
                       sub_list({item(QStringLiteral("Text Field:"),
                                      QStringLiteral("paste a cookie string, e.g. "
                                                     "<i>name1=value1; name2=value2</i>.")),
                                 item(QStringLiteral("Browse...:"),
                                      QStringLiteral("pick a cookies.txt file in Netscape "
                                                     "format.")),
                                 item(QStringLiteral("Precedence:"),
                                      QStringLiteral("the text field first, then the chosen file, "
                                                     "then cookies.txt in the application "
                                                     "folder."))})),
              item(QStringLiteral("Use Multithreading & Threads Input:"),
                   QStringLiteral("For a creator's page, the number of posts processed at "
                                  "once; for a single post, the number of files downloaded at "
                                  "once (up to 10). Counts above 40 get an advisory "
                                  "first."))})});

    // Two section() results are joined with +, which works because the first has closed its list
    // before the second heading starts. The manga entry covers four filename styles in one
    // paragraph, and its closing words about "the two numbering styles" mean Title+G.Num and Date
    // Based, so adding or removing a style means rereading the whole paragraph. The Extract Links
    // label also appears on page two, under Only Links, and has to match there.
    pages.append(
        {QStringLiteral("⑤ Advanced Settings (Part 2) & Actions"),
         section(QStringLiteral("⚙️ Advanced Settings (Continued)"),
                 {item(QStringLiteral("Show External Links in Log:"),
                       QStringLiteral("A second pane below the log lists outside links found in "
                                      "post texts.")),
                  item(QStringLiteral("📖 Manga/Comic Mode (Creator URLs only):"),
                       QStringLiteral("Processes posts oldest first and names files by the style "
                                      "on the <b>Name:</b> button: <b>Post Title</b> (the first "
                                      "file after the post's title), <b>Original File</b> (the "
                                      "site's names), <b>Title+G.Num</b> (the post's title and a "
                                      "number running across all posts) or <b>Date Based</b> "
                                      "(numbers in publication order). The prefix field beside "
                                      "the button adds a prefix for the Original File and Date "
                                      "Based styles; the two numbering styles process one post at "
                                      "a time."))}) +
             section(QStringLiteral("Main Action Buttons (Left Panel)"),
                     {item(QStringLiteral("⬇️ Start Download / 🔗 Extract Links:"),
                           QStringLiteral("Starts the download, or the link extraction in 'Only "
                                          "Links' mode.")),
                      item(QStringLiteral("⏸️ Pause Download / ▶️ Resume Download:"),
                           QStringLiteral("Holds the download and goes on again; some settings, "
                                          "such as the character filter, can be changed while "
                                          "paused.")),
                      item(QStringLiteral("❌ Cancel & Reset UI:"),
                           QStringLiteral("Stops the download and resets the form, keeping the "
                                          "address and the download folder."))})});

    // section() is not used here because a paragraph stands between the heading and the list, and
    // section() puts the list straight after the heading. The heading, the paragraph and the
    // opening of the list are written by hand, the items are chained with +, and the last literal
    // closes the list. A new item has to go before that last piece, or it would fall outside the
    // list. One label holds an escaped ampersand and a code element, which pass through because
    // item() does not escape.
    pages.append(
        {QStringLiteral("⑥ Known Shows/Characters List"),
         QStringLiteral("<h3>Known Shows/Characters List Management (Bottom Left)</h3>"
                        "<p>Known.txt keeps names of shows, games or characters. When no "
                        "character filter is given, post titles are matched against them to "
                        "name the download folders.</p><ul>") +
             item(QStringLiteral("Open Known.txt:"),
                  QStringLiteral("Opens the file in your default text editor. The list "
                                 "shows your edits when you come back to the window.")) +
             item(QStringLiteral("Search characters...:"),
                  QStringLiteral("Shows only the names containing the text.")) +
             item(QStringLiteral("List Widget:"),
                  QStringLiteral("The known names, sorted; select several with Shift or "
                                 "Ctrl.")) +
             item(QStringLiteral("Add new show/character name (Input Field):"),
                  QStringLiteral("Type one of:") +
                      sub_list({item(QStringLiteral("Simple Name:"),
                                     QStringLiteral("<i>Tifa</i> adds one name.")),
                                item(QStringLiteral("Group for Separate Known.txt Entries:"),
                                     QStringLiteral("<i>(Vivi, Ulti)</i> adds each name on "
                                                    "its own.")),
                                item(QStringLiteral("Group for Shared Folder &amp; Single "
                                                    "Known.txt Entry (Tilde <code>~</code>):"),
                                     QStringLiteral("<i>(Boa, Hancock)~</i> adds one group "
                                                    "whose names lead to one folder."))})) +
             item(QStringLiteral("➕ Add Button:"),
                  QStringLiteral("Adds the input (also with Enter). Duplicates are refused, "
                                 "and a name very similar to a known one asks first.")) +
             item(QStringLiteral("⤵️ Add to Filter Button:"),
                  QStringLiteral("Opens a list of the known names with a search field and "
                                 "check boxes, <b>Select All</b>, <b>Deselect All</b>, "
                                 "<b>Add Selected</b> and <b>Cancel</b>; the ticked names go "
                                 "into the character filter, a group in the tilde form "
                                 "<i>(Boa, Hancock)~</i>.")) +
             item(QStringLiteral("🗑️ Delete Selected Button:"),
                  QStringLiteral("Removes the selected names after asking.")) +
             item(QStringLiteral("❓ Button (This one!):"), QStringLiteral("Opens this guide.")) +
             QStringLiteral("</ul>")});

    // Square brackets in the labels, as in "Name: [Style]" or "Multi-part: [ON/OFF]", mark the
    // part of a button's text that changes; page two uses [Type] the same way. The multi-part and
    // log view entries carry an inner list with one line per state, so a new state needs a new
    // line there. The 10 MB limit and the states marked as default are fixed wording. The filename
    // styles are not explained again, since page five does that.
    pages.append(
        {QStringLiteral("⑦ Log Area & Controls"),
         section(QStringLiteral("Log Area & Controls (Right Panel)"),
                 {item(QStringLiteral("📜 Progress Log / Extracted Links Log (Label):"),
                       QStringLiteral("Names the view shown below.")),
                  item(QStringLiteral("Search Links... / 🔍 Button (Link Search):"),
                       QStringLiteral("In 'Only Links' mode, shows only the links whose text, "
                                      "address or platform contains the search text.")),
                  item(QStringLiteral("Name: [Style] Button (Manga Filename Style):"),
                       QStringLiteral("In Manga/Comic Mode, cycles the filename style.")),
                  item(QStringLiteral("Multi-part: [ON/OFF] Button:"),
                       QStringLiteral("Fetching large files in parts.") +
                           sub_list({item(QStringLiteral("ON:"),
                                          QStringLiteral("files over 10 MB are fetched in several "
                                                         "parts at once when the server allows "
                                                         "it.")),
                                     item(QStringLiteral("OFF (Default):"),
                                          QStringLiteral("every file in one piece."))})),
                  item(QStringLiteral("👁️ / 🙈 Button (Log View Toggle):"),
                       QStringLiteral("Switches the log view:") +
                           sub_list({item(QStringLiteral("👁️ Progress Log (Default):"),
                                          QStringLiteral("the main log.")),
                                     item(QStringLiteral("🙈 Missed Character Log:"),
                                          QStringLiteral("key words of post titles the character "
                                                         "filter skipped."))})),
                  item(QStringLiteral("🔄 Reset Button:"),
                       QStringLiteral("Resets all inputs and logs (only while no download "
                                      "runs).")),
                  item(QStringLiteral("Main Log Output (Text Area):"),
                       QStringLiteral("Progress, saved files, skips and errors.")),
                  item(QStringLiteral("Missed Character Log Output (Text Area):"),
                       QStringLiteral("The missed key words.")),
                  item(QStringLiteral("External Log Output (Text Area):"),
                       QStringLiteral("Outside links, with 'Show External Links in Log'.")),
                  item(QStringLiteral("Export Links Button:"),
                       QStringLiteral("In 'Only Links' mode, saves the extracted links to a text "
                                      "file.")),
                  item(QStringLiteral("Progress: [Status] Label:"),
                       QStringLiteral("The overall progress, e.g. posts processed.")),
                  item(QStringLiteral("File Progress Label:"),
                       QStringLiteral("The progress of the file being downloaded, with speed and "
                                      "size."))})});

    // The Known.txt entry nests three lists: Format sits under the file, and Simple Name and
    // Grouped Aliases sit under Format. Each inner sub_list() becomes part of the text of the item
    // around it, so a new entry has to go inside the braces of its own level. The group (Boa,
    // Hancock) has no tilde here because this is the file's format, while page six shows what is
    // typed into the input field. The last paragraph follows the second section and so stands
    // outside the lists.
    pages.append(
        {QStringLiteral("⑧ Key Files & Tour"),
         section(
             QStringLiteral("Key Files Used by the Application"),
             {item(QStringLiteral("<code>Known.txt</code>:"),
                   QStringLiteral("In the application folder.") +
                       sub_list({item(QStringLiteral("Format:"),
                                      QStringLiteral("one entry per line.") +
                                          sub_list({item(QStringLiteral("Simple Name:"),
                                                         QStringLiteral("<i>Tifa</i>")),
                                                    item(QStringLiteral("Grouped Aliases:"),
                                                         QStringLiteral(
                                                             "<i>(Boa, Hancock)</i>: the folder is "
                                                             "named after the members, 'Boa "
                                                             "Hancock'."))})),
                                 item(QStringLiteral("Usage:"),
                                      QStringLiteral("names folders from post titles when no "
                                                     "character filter is given."))})),
              item(QStringLiteral("<code>cookies.txt</code> (Optional):"),
                   QStringLiteral("For 'Use Cookie'.") +
                       sub_list({item(QStringLiteral("Format:"),
                                      QStringLiteral("the Netscape cookie file format, as "
                                                     "browser extensions export it.")),
                                 item(QStringLiteral("Usage:"),
                                      QStringLiteral("read from the application folder when "
                                                     "no cookie text is typed and no other "
                                                     "file is chosen."))}))}) +
             section(QStringLiteral("First-Time User Tour"),
                     {item(QStringLiteral("Welcome tour:"),
                           QStringLiteral("shown at start-up until you tick <b>Never show this "
                                          "tour again.</b> and finish or skip it."))}) +
             QStringLiteral("<p><i>Many elements also show a tooltip when you hover the mouse "
                            "over them.</i></p>")});
    // A HelpGuideDialog given these eight pages runs current_step from 0 to 7, and its next button
    // reads Finish at 7. The dialog takes the page count from the list, so its code needs no
    // change when a page is added.
    return pages;
}
