// The seven pages of the first-run tour.
#include "guides/tour_dialog.h"

#include "site/site_config.h"

namespace {

// Builds one list entry: the heading in bold, a line break, then the text. Both arguments go in as
// they are, without escaping, which is what lets callers put bold, italic and line-break tags into
// the text. For the same reason a literal angle bracket or ampersand has to be written as an HTML
// entity by the caller.
QString item(const QString& heading, const QString& text) {
    // The two-argument form of arg() fills both markers in a single pass. A percent marker that
    // happens to be inside the heading is therefore not replaced by the text, as it could be with
    // two chained calls.
    return QStringLiteral("<li><b>%1</b><br>%2</li>").arg(heading, text);
}

// Assembles the HTML body of a page in a fixed order: opening paragraph, bulleted list, optional
// closing paragraph. The items must already be list entries made by item(), because they are
// placed directly inside the list element. An empty list still yields a valid call, with an empty
// list element after the opening.
QString page(const QString& opening, const QStringList& items, const QString& closing = {}) {
    QString html = QStringLiteral("<p>%1</p><ul>").arg(opening);
    for (const QString& i : items) {
        // Entries are appended rather than passed through arg(), so the order of the initializer
        // list is the order on the page, and percent signs in an entry stay as written.
        html += i;
    }
    html += QStringLiteral("</ul>");
    // The default argument is a null string, which also counts as empty, so pages without a
    // closing end right after the list instead of carrying an empty paragraph.
    if (!closing.isEmpty()) {
        // arg() runs on this small template alone and the result is then appended. Calling it on
        // the whole of html would also search the entries already added and could fill a marker
        // that belongs to their text.
        html += QStringLiteral("<p>%1</p>").arg(closing);
    }
    return html;
}

// Looks up the domain of one entry in the site table by position. The index must lie within
// SITE_DOMAINS: nothing is checked here, and a negative value would turn into a huge one in the
// cast to size_t.
QString domain(int index) {
    // The bytes are read as Latin-1, which matches ASCII host names one to one. A name with
    // characters outside Latin-1 would need its ASCII form in the table to come out right.
    return QString::fromLatin1(site_config::SITE_DOMAINS[static_cast<size_t>(index)].domain);
}

}  // namespace

// Builds the whole list anew on each call and returns it by value. The constructor of TourDialog
// walks it once and makes one stacked page per entry, so the order of the append() calls below is
// the order Next follows. The number of pages is not stored separately: adding or removing an
// entry here also moves the point at which Next turns into Finish.
QList<GuidePage> TourDialog::tour_pages() {
    // The example addresses use each site's first domain (site/site_config.h).
    const QString tolvex = domain(0);
    // Positions 0 and 2 tie the examples to the order of the site table. If its entries are
    // rearranged, these two indices have to follow, or the sample addresses will show another
    // site. Both strings are used only on the second page; the site names in the prose are fixed
    // text and do not change with the table.
    const QString drumel = domain(2);
    QList<GuidePage> pages;

    // Each entry is brace-initialized in the order title, then content, and only the content
    // passes through page(). Neighbouring string literals are joined by the compiler with nothing
    // between them, so every fragment that continues a sentence needs its own trailing space. The
    // emoji are written directly in the source, which must therefore be read as UTF-8. The button
    // and checkbox names quoted here repeat the captions set in the TourDialog constructor and
    // must change with them.
    pages.append(
        {QStringLiteral("👋 Welcome!"),
         page(QStringLiteral(
                  "Hello! This short tour walks you through the main features of Tolvex "
                  "Downloader: filtering, manga mode, cookie management and more. The program "
                  "downloads the posts of creators on Tolvex and Drumel and sorts their files "
                  "into folders on your disk."),
              {item(QStringLiteral("Important Tip: App '(Not Responding)'?"),
                    QStringLiteral(
                        "After you click 'Start Download', especially for large creator feeds or "
                        "with many threads, your operating system may briefly report the window "
                        "as '(Not Responding)' and offer to end it. Please be patient: the "
                        "download usually goes on in the background. Before you force-close the "
                        "program, look into your download folder for new files.")),
               item(QStringLiteral("Navigation:"),
                    QStringLiteral("Use <b>Next</b> and <b>Back</b> to move between the pages "
                                   "of this tour.")),
               item(QStringLiteral("Tooltips:"),
                    QStringLiteral("Most options show a tooltip with more detail when you hover "
                                   "the mouse over them.")),
               item(QStringLiteral("Skip Tour:"),
                    QStringLiteral("Click <b>Skip Tour</b> to close this guide at any time.")),
               item(QStringLiteral("Never show this tour again:"),
                    QStringLiteral("Tick the box at the bottom to stop the tour from appearing "
                                   "at start-up."))})});

    // The address entry is the only text here with percent markers. Its own arg() call has to run
    // before item() receives it, since neither item() nor page() would fill them later and the
    // reader would see a bare marker. The first marker occurs twice, so the creator example and
    // the single-post example share one domain, while the second marker supplies the other site.
    // With domains A and B the three addresses read A, B, A.
    pages.append(
        {QStringLiteral("① Getting Started"),
         page(QStringLiteral("Let's start with the basics of downloading:"),
              {item(QStringLiteral("🔗 Tolvex Creator/Post URL:"),
                    QStringLiteral(
                        "Paste the address of a creator's page (e.g., "
                        "<i>https://%1/patreon/user/12345</i> or "
                        "<i>https://%2/patreon/user/67890</i>) or of one single post (e.g., "
                        "<i>https://%1/patreon/user/12345/post/98765</i>).")
                        .arg(tolvex, drumel)),
               item(QStringLiteral("📁 Download Location:"),
                    QStringLiteral("Click <b>Browse...</b> to choose the folder where all files "
                                   "will be saved. It is required unless you use 'Only Links' "
                                   "mode.")),
               item(QStringLiteral("📄 Page Range (Creator URLs only):"),
                    QStringLiteral(
                        "For a creator's page you may give the first and last page to fetch "
                        "(e.g., pages 2 to 5). Leave both blank to fetch all pages. The fields "
                        "are disabled for single posts and in Manga/Comic Mode."))})});

    // The grouping examples show two outcomes for similar input: without the tilde, three names
    // share one folder but enter Known.txt separately; with it, the group is a single entry
    // everywhere. The next item, about known names, uses the same tilde form, so a change to that
    // syntax has to be made in both. Line breaks inside an item come from explicit break tags,
    // because line ends in the source add nothing to the string.
    pages.append(
        {QStringLiteral("② Filtering Downloads"),
         page(QStringLiteral("Refine what gets downloaded with these filters (most of them are "
                             "disabled in 'Only Links' and 'Only Archives' modes):"),
              {item(QStringLiteral("🎯 Filter by Character(s):"),
                    QStringLiteral(
                        "Enter names, separated by commas (e.g., <i>Tifa, Aerith</i>). Group "
                        "names that belong together: <i>(Vivi, Ulti, Uta)</i> files matches "
                        "into one folder 'Vivi Ulti Uta' but adds them to Known.txt as separate "
                        "names; <i>(Yuffie, Sonon)~</i> is one entry everywhere.<br>"
                        "The <b>Filter: [Type]</b> button next to the field chooses where names "
                        "are looked for: <b>Files</b> (file names), <b>Title</b> (post titles), "
                        "<b>Both</b> (title first, then file names) or <b>Comments (Beta)</b> "
                        "(file names first, then the post's comments).")),
               item(QStringLiteral("⤵️ Add to Filter Button (Known Names):"),
                    QStringLiteral(
                        "Opens a list of your known names with a search field and check boxes; "
                        "the ticked names are added to the filter field. A known group is "
                        "inserted in the tilde form <i>(Boa, Hancock)~</i>.")),
               item(QStringLiteral("🚫 Skip with Words:"),
                    QStringLiteral(
                        "Enter words, separated by commas (e.g., <i>WIP, sketch, preview</i>). "
                        "The <b>Scope: [Type]</b> button decides what they apply to: "
                        "<b>Files</b> (skip files whose names contain a word), <b>Posts</b> "
                        "(skip whole posts whose titles contain a word) or <b>Both</b>.")),
               item(QStringLiteral("Filter Files (Radio Buttons):"),
                    QStringLiteral(
                        "<b>All</b> downloads every file; <b>Images/GIFs</b> and <b>Videos</b> "
                        "only those kinds; <b>📦 Only Archives:</b> only .zip and .rar files "
                        "(the skip-archive boxes are turned off and most other options "
                        "disabled); <b>Only Audio</b> only sound files; <b>Only Links</b> "
                        "downloads nothing and lists the outside links found in post texts "
                        "instead (the main button becomes '🔗 Extract Links')."))})});

    // Figures and defaults on this page, such as the 1.5 MB limit and the boxes ticked at the
    // start, are plain prose and are not read from the settings or constants that control them.
    // Changing such a value in the program leaves this text as it was, so it needs an edit here
    // too. The cookie item describes an order of precedence: typed text first, then the chosen
    // file, then the default file, so its clauses cannot be swapped freely.
    pages.append(
        {QStringLiteral("③ Fine-Tuning Downloads"),
         page(QStringLiteral("A few more options shape what you get:"),
              {item(QStringLiteral("Skip .zip / Skip .rar:"),
                    QStringLiteral("Ticked, archive files of that kind are not downloaded. "
                                   "Both are ticked by default.")),
               item(QStringLiteral("✂️ Remove Words from name:"),
                    QStringLiteral("Words, separated by commas, that are removed from the "
                                   "names of downloaded files (letter case ignored), e.g., "
                                   "<i>patreon, HD</i>.")),
               item(QStringLiteral("Download Thumbnails Only:"),
                    QStringLiteral("Fetches the small preview images instead of the full "
                                   "files, where the site offers them.")),
               item(QStringLiteral("Compress Large Images:"),
                    QStringLiteral(
                        "Images larger than 1.5 MB are saved as WebP when the WebP file is "
                        "clearly smaller, if the image library is available.")),
               item(QStringLiteral("🗄️ Custom Folder Name (Single Post Only):"),
                    QStringLiteral("For a single post with 'Separate Folders' on, you may name "
                                   "the folder that post is saved in.")),
               item(QStringLiteral("🍪 Use Cookie:"),
                    QStringLiteral(
                        "Sends your site cookies with the requests, for content that needs a "
                        "login. Paste a cookie string into the text field (e.g., "
                        "<i>name1=value1; name2=value2</i>), or click <b>Browse...</b> to pick a "
                        "cookies.txt file in Netscape format. The text field comes first; "
                        "otherwise the chosen file is used, and without either, cookies.txt in "
                        "the application folder."))})});

    // The numbering examples depend on one another. The global counter does not restart with a new
    // post, so Chapter 1_001 followed later by Chapter 2_003 implies that the first post used 001
    // and 002. Restarting the second example at 001 would describe a different naming style. The
    // thread limits of 10 and 40 and the 10 MB threshold are likewise written out by hand, and
    // each belongs to a different case: files of a single post, posts of a creator, and splitting
    // of one file.
    pages.append(
        {QStringLiteral("④ Organization & Performance"),
         page(QStringLiteral("Keep your downloads tidy and fast:"),
              {item(QStringLiteral("⚙️ Separate Folders by Name/Title:"),
                    QStringLiteral("Creates a folder per matched character name, known name or "
                                   "post title inside the download location.")),
               item(QStringLiteral("Subfolder per Post:"),
                    QStringLiteral("Gives every post a folder of its own (inside the "
                                   "character or title folder when 'Separate Folders' is on).")),
               item(QStringLiteral("🚀 Use Multithreading (Threads):"),
                    QStringLiteral(
                        "For a creator's page, the number of posts processed at once; for a "
                        "single post, the number of files downloaded at once (up to 10). Counts "
                        "above 40 get an advisory first, as very many threads can cause "
                        "errors.")),
               item(QStringLiteral("Multi-part Download Toggle (Top-right of log area):"),
                    QStringLiteral(
                        "<b>ON:</b> large files (over 10 MB) are fetched in several parts at "
                        "once when the server allows it, which can be faster.<br>"
                        "<b>OFF (Default):</b> every file is fetched in one piece.")),
               item(QStringLiteral("📖 Manga/Comic Mode (Creator URLs only):"),
                    QStringLiteral(
                        "Processes a creator's posts from oldest to newest and names the files "
                        "with the style shown on the <b>Name:</b> button:<br>"
                        "<b>Name: Post Title (Default):</b> the first file of a post is named "
                        "after the post's title (<i>Chapter 1.jpg</i>), the others keep their "
                        "names.<br>"
                        "<b>Name: Original File:</b> files keep their names from the site, with "
                        "an optional prefix (<i>MySeries_001.jpg</i>).<br>"
                        "<b>Name: Title+G.Num (Post Title + Global Numbering):</b> every file is "
                        "numbered across all posts, after its post's title (<i>Chapter "
                        "1_001.jpg</i>, <i>Chapter 2_003.jpg</i>).<br>"
                        "<b>Name: Date Based:</b> files are numbered in the order the posts "
                        "were published (<i>001.jpg</i>, <i>002.jpg</i>), with an optional "
                        "prefix.<br>"
                        "The two numbering styles always process one post at a time.")),
               item(QStringLiteral("🎭 Known.txt for Smart Folder Organization:"),
                    QStringLiteral(
                        "<b>How it Works:</b> Known.txt holds one entry per line. A line in "
                        "parentheses, such as <i>(Boa, Hancock)</i>, is a group: all of its "
                        "members lead to one folder.<br>"
                        "<b>Intelligent Fallback:</b> when no character filter is given, post "
                        "titles are matched against the known names to choose the folder.<br>"
                        "<b>User-Friendly Management:</b> add simple names in the panel at the "
                        "bottom left; edit groups in the file itself with <b>Open "
                        "Known.txt</b>."))})});

    // Headings quote the messages a user may see, so a reader can match them against the log; keep
    // their wording close to what the program prints. The advice leans on other pages: the login
    // entry names the Use Cookie option from the fine-tuning page, and the last entry returns to
    // the Not Responding notice of the welcome page. Two entries promise a retry offer, which the
    // final page describes again, so those three passages should stay in agreement.
    pages.append(
        {QStringLiteral("⑥ Common Errors & Troubleshooting"),
         page(QStringLiteral("Sometimes things go wrong. Here is what the common messages "
                             "mean:"),
              {item(QStringLiteral("502 Bad Gateway / 503 Service Unavailable / 504 Gateway "
                                   "Timeout:"),
                    QStringLiteral("The site's server is having trouble. Wait a while and try "
                                   "again later.")),
               item(QStringLiteral("Connection Lost / Connection Refused / Timeout (during file "
                                   "download):"),
                    QStringLiteral("Check your internet connection and try fewer threads. "
                                   "Files that failed this way may be offered for a retry at "
                                   "the end.")),
               item(QStringLiteral("Incomplete read (fewer bytes than announced):"),
                    QStringLiteral("The server sent less data than it announced. Such files are "
                                   "marked and offered for a retry when the download ends.")),
               item(QStringLiteral("403 Forbidden / 401 Unauthorized (less common for public "
                                   "posts):"),
                    QStringLiteral("The content may need a login: use fresh cookies with 'Use "
                                   "Cookie'.")),
               item(QStringLiteral("404 Not Found:"),
                    QStringLiteral("The address is wrong or the content was removed. Check the "
                                   "URL.")),
               item(QStringLiteral("'No posts found' / 'Target post not found':"),
                    QStringLiteral("Check the address and the page range. Posts that were just "
                                   "published may take a while to appear.")),
               item(QStringLiteral("General Slowness / App '(Not Responding)':"),
                    QStringLiteral("Be patient with large downloads, or use fewer threads."))})});

    // This page has to stay last. It is the only one that passes a closing paragraph, and that
    // paragraph tells the reader to click Finish, a caption _update_button_states() sets only when
    // current_step equals the last index, here 6. With another page appended after it, the button
    // would still read Next while the text asks for Finish.
    pages.append(
        {QStringLiteral("⑦ Logs & Final Controls"),
         page(
             QStringLiteral("Keep an eye on your downloads with these:"),
             {item(QStringLiteral("📜 Progress Log / Extracted Links Log:"),
                   QStringLiteral("Shows what the program is doing. In 'Only Links' mode it "
                                  "lists the links found, with a search field and an export "
                                  "button.")),
              item(QStringLiteral("Show External Links in Log:"),
                   QStringLiteral("Ticked, a second pane below the log lists outside links "
                                  "found in post texts while files download.")),
              item(QStringLiteral("Log View Toggle (👁️ / 🙈 Button):"),
                   QStringLiteral("<b>👁️ Progress Log (Default):</b> the main log.<br>"
                                  "<b>🙈 Missed Character Log:</b> key words from the titles "
                                  "of posts skipped by the character filter, to help you "
                                  "find names you may have missed.")),
              item(QStringLiteral("🔄 Reset:"),
                   QStringLiteral("Clears all inputs and logs back to their defaults (only "
                                  "while no download runs).")),
              item(QStringLiteral("⬇️ Start Download / 🔗 Extract Links / ⏸️ Pause / ❌ "
                                  "Cancel:"),
                   QStringLiteral(
                       "Start begins the download (or the link extraction); Pause holds it "
                       "and lets you change some settings, Resume goes on; Cancel stops it "
                       "and resets the form, keeping the address and the download folder.")),
              item(QStringLiteral("Retrying failed files:"),
                   QStringLiteral("When some files failed in a way that can be recovered, "
                                  "you are asked at the end whether to retry them."))},
             QStringLiteral("You're all set! Click <b>'Finish'</b> to close the tour and start "
                            "using the downloader."))});
    return pages;
}
