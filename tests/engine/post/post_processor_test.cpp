// One post from start to end: character filters by scope, skip words, folders, the post's own
// files and the images of its text, thumbnails only, duplicates, cancellation.

#include "tests/engine/posts_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace posts_test;

namespace {

// Takes the list by value, so the caller's copy keeps its order. The case tables can then list
// expected files in whatever order reads best, while the comparison with files_below() uses the
// sorted one.
QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

}  // namespace

// Checks natural_sort_less() as a strict "comes before" test. Several pairs are tried in both
// directions, because one false result alone can't tell "after" from "equal".
TEST(NaturalSort, DigitRunsCompareAsNumbers) {
    struct Case {
        QString a, b;
        bool less;
    };
    // 007.png and 7.png give false both ways: the runs have the same value, so neither comes
    // first. 10.jpg does not precede 9a.jpg, since 10 is more than 9, although plain text order
    // would put '1' before '9'. The pair with 20 and 21 digits is too large for a 64-bit integer,
    // so a comparison that parses the runs into one would fail here. An equal pair must give
    // false, as a sort's comparison function requires.
    const std::vector<Case> cases = {
        {"page2.jpg", "page10.jpg", true},
        {"page10.jpg", "page2.jpg", false},
        {"Page2.jpg", "page10.jpg", true},
        {"a.jpg", "b.jpg", true},
        {"img", "img1", true},
        {"img1", "img", false},
        {"007.png", "7.png", false},
        {"7.png", "007.png", false},
        {"10.jpg", "9a.jpg", false},
        {"x99999999999999999999.jpg", "x100000000000000000000.jpg", true},
        {"2.jpg", "a.jpg", true},
        {"same.jpg", "same.jpg", false},
    };
    // The message names the pair, because the expectation alone would print only two booleans.
    for (const Case& c : cases) {
        EXPECT_EQ(natural_sort_less(c.a, c.b), c.less)
            << c.a.toStdString() << " < " << c.b.toStdString();
    }
}

// Adds nothing to PostsFixture and only gives these tests a suite name of their own. GoogleTest
// builds a new fixture object for each TEST_F, but the rows of a case table share one, so recorded
// events pile up from row to row unless a test clears them.
class PostProcessorTest : public PostsFixture {};

// Every character-filter scope on the same post: title "Alice and friends", files
// alice_01.jpg, bob_02.jpg and scenery.png.
TEST_F(PostProcessorTest, CharacterFilterScopes) {
    // One row is one complete run of the post. The three files are either counted as downloaded or
    // as skipped, so the two counts add up to 3 in every row.
    struct Case {
        const char* name;
        QString scope;
        QString filter;
        bool manga = false;
        // Unset means that no comments are registered with the server. An empty array is
        // different: the server then answers with a list that has no entries, which is its own row
        // below.
        std::optional<QJsonArray> comments;
        int downloaded;
        int skipped;
        // Paths relative to the row's output folder, with the character folder in front, such as
        // Bob/bob_02.jpg.
        QStringList tree;
        int missed_events;
        // How often the comments of this post must have been requested. It is 0 outside the
        // comments scope, and also when a file name has already decided the matter.
        int comment_requests;
        QString log_fragment;
    };
    const QStringList all = {"alice_01.jpg", "bob_02.jpg", "scenery.png"};
    // The expected tree when the post as a whole is accepted: all three files in one folder, even
    // those whose own name has no match. in("Alice") therefore includes Alice/bob_02.jpg.
    auto in = [&](const QString& folder) {
        QStringList tree;
        for (const QString& file : all) {
            tree << folder + "/" + file;
        }
        return tree;
    };
    // The scope decides whether a match counts for one file or for the post. In the files scope
    // "Bob" saves bob_02.jpg and skips the other two, giving 1 and 2. In the comments scope the
    // same match on one file name accepts the whole post, giving 3 and 0. A rejected title skips
    // all three files and sends one missed event. The rejected comments rows expect no such event,
    // as this test leaves reports_comments_scope_misses alone.
    const std::vector<Case> cases = {
        {"title match",
         "title",
         "Alice",
         false,
         {},
         3,
         0,
         in("Alice"),
         0,
         0,
         "   Post title matches char filter term 'Alice' (from group/name 'Alice', Scope: "
         "title). Post is candidate."},
        {"title without match",
         "title",
         "Carol",
         false,
         {},
         0,
         3,
         {},
         1,
         0,
         "   -> Skip Post (Scope: Title - No Char Match): Title 'Alice and friends' does not "
         "match character filters."},
        {"files: one name matches",
         "files",
         "Bob",
         false,
         {},
         1,
         2,
         {"Bob/bob_02.jpg"},
         0,
         0,
         "   -> Skip File (Char Filter Scope 'files'): 'scenery.png' no match."},
        {"files: a group's member names the group folder",
         "files",
         "(Bob, Robert)",
         false,
         {},
         1,
         2,
         {"Bob Robert/bob_02.jpg"},
         0,
         0,
         "   File 'bob_02.jpg' matches char filter term 'Bob' (from 'Bob Robert'). Scope: Files."},
        {"both: file part",
         "both",
         "Bob",
         false,
         {},
         1,
         2,
         {"Bob/bob_02.jpg"},
         0,
         0,
         "Scope: Both (File part)."},
        {"both: title part",
         "both",
         "Alice",
         false,
         {},
         3,
         0,
         in("Alice"),
         0,
         0,
         "   File 'scenery.png' is candidate because post title matched. Scope: Both (Title "
         "part)."},
        {"both in manga mode without title match",
         "both",
         "Bob",
         true,
         {},
         0,
         3,
         {},
         1,
         0,
         "   -> Skip Post (Manga Mode with Title/Both Scope - No Title Char Match): Title 'Alice "
         "and friends' doesn't match filters."},
        {"comments: a file name match skips the comments", "comments", "Bob", false,
         QJsonArray{QJsonObject{{"content", "Bob is here"}}}, 3, 0, in("Bob"), 0, 0,
         "   [Char Scope: Comments] Phase 2: Skipped comment check for post ID"},
        {"comments: a comment match", "comments", "Carol", false,
         QJsonArray{QJsonObject{{"content", "<p>first</p>"}},
                    QJsonObject{{"content", "<p>I love <b>Carol</b>!</p>"}}},
         3, 0, in("Carol"), 0, 1, "       Matching comment (first 100 chars): 'I love Carol!...'"},
        {"comments: no match anywhere",
         "comments",
         "Dave",
         false,
         QJsonArray{QJsonObject{{"content", "nothing"}}},
         0,
         3,
         {},
         0,
         1,
         "   [Char Scope: Comments] Phase 2 Result: post_is_candidate_by_comment_char_match = "
         "False"},
        {"comments: none at all",
         "comments",
         "Dave",
         false,
         QJsonArray{},
         0,
         3,
         {},
         0,
         1,
         "     No comments found or fetched for post"},
    };

    // Gives each row its own post id and output folder, so that files, request counts and log
    // lines that carry the id belong to one row only.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be built before the increment in the next statement, so that id and folder agree:
        // row 0 is post 500 in case0, row 1 is post 501 in case1.
        const QString id = QString::number(500 + index);
        const QString root = this->root() + "/case" + QString::number(index++);
        const QJsonObject post = post_with_files(id, "Alice and friends",
                                                 {{"alice_01.jpg", "/" + id + "/alice_01.jpg"},
                                                  {"bob_02.jpg", "/" + id + "/bob_02.jpg"},
                                                  {"scenery.png", "/" + id + "/scenery.png"}});
        // Events of earlier rows are still recorded, so the row is judged by the difference. After
        // the title row without a match the count stays at 1, and the following row must add 0 to
        // it.
        const int missed_before = events_of(WorkerEventKind::MissedCharacterPost).size();
        // Has to happen before process(), which is when the worker asks for the comments.
        if (c.comments) {
            server_.set_comments("patreon", "42", id, *c.comments);
        }
        const WorkerResult result = process(post_options(post, [&](WorkerOptionsDraft& o) {
            o.settings.output_dir = root;
            // The scope goes through the same text conversion for all rows, so "title", "files",
            // "both" and "comments" are checked as accepted spellings along the way.
            o.settings.char_filter_scope = CharFilterScopeChoice::from_text(c.scope);
            o.settings.filter_character_list = _parse_character_filters(c.filter);
            o.settings.manga_mode_active = c.manga;
            // New sets for each row, so that no result depends on what an earlier row saved under
            // the same file names.
            o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
            o.run.saved_files.downloaded_files = make_shared_text_set();
        }));
        EXPECT_EQ(result.downloaded, c.downloaded);
        EXPECT_EQ(result.skipped, c.skipped);
        // Compares the complete tree, so a file in a wrong folder or a leftover file fails the row
        // just as a lacking one does.
        EXPECT_EQ(files_below(root), sorted(c.tree));
        EXPECT_EQ(events_of(WorkerEventKind::MissedCharacterPost).size() - missed_before,
                  c.missed_events);
        EXPECT_EQ(
            server_.request_count(test_support::FakeSiteServer::comments_path("patreon", "42", id)),
            c.comment_requests);
        EXPECT_TRUE(log_text().contains(c.log_fragment)) << log_text().toStdString();
        // The summary line closes every post that reached its files.
        if (c.downloaded > 0) {
            EXPECT_TRUE(log_text().contains(QStringLiteral("   Post %1 Summary: Downloaded=%2, "
                                                           "Skipped Files=%3")
                                                .arg(id)
                                                .arg(c.downloaded)
                                                .arg(c.skipped)));
        }
    }
}

// With the comments scope and no match, only the backend thread's run (the single-threaded
// download, whose worker options say so) sends the missed-character event; a pool's worker
// only logs the skip.
TEST_F(PostProcessorTest, CommentsScopeRejectionReportsMissedPostOnlyForTheBackendRun) {
    // The title, the file name and the empty comment list all lack "Zed", so both rounds reject
    // the post. Nothing is saved, and the same post can be run twice without resetting the sets of
    // saved files.
    const QJsonObject post = post_with_files("601", "Some title", {{"a.jpg", "/601/a.jpg"}});
    server_.set_comments("patreon", "42", "601", QJsonArray{});
    for (const bool reports : {true, false}) {
        SCOPED_TRACE(reports);
        // Drops what the first round recorded. Without it the round with reports set to false
        // would still find the event sent by the round before.
        clear_lines();
        const WorkerResult result = process(post_options(post, [&](WorkerOptionsDraft& o) {
            // The only setting that differs between the rounds, so the presence of the event
            // depends on it alone.
            o.worker.reports_comments_scope_misses = reports;
            o.settings.char_filter_scope = CharFilterScope::Comments;
            o.settings.filter_character_list = _parse_character_filters("Zed");
        }));
        EXPECT_EQ(result.downloaded, 0);
        // The rejected post counts its one file as skipped in both rounds; the flag changes the
        // reporting, not the counts.
        EXPECT_EQ(result.skipped, 1);
        // Joins title and reason into one text per event, so a single comparison checks the number
        // of events as well as their contents.
        QStringList missed;
        for (const WorkerEvent& event : events_of(WorkerEventKind::MissedCharacterPost)) {
            missed << event.as_missed_character_post().post_title + " | " +
                          event.as_missed_character_post().reason;
        }
        EXPECT_EQ(missed, reports ? QStringList{"Some title | No character match in files or "
                                                "comments (Comments scope)"}
                                  : QStringList{});
    }
}

TEST_F(PostProcessorTest, FailingCommentsRequestIsLoggedAndThePostJudgedWithoutComments) {
    const QJsonObject post = post_with_files("602", "Title", {{"a.jpg", "/602/a.jpg"}});
    // The fault sits on the comments path only, so the post's file would still be available. That
    // the file is skipped is therefore the filter's doing and not a failed download.
    server_.add_fault(test_support::FakeSiteServer::comments_path("patreon", "42", "602"),
                      test_support::Fault::status_code(500));
    const WorkerResult result = process(post_options(post, [&](WorkerOptionsDraft& o) {
        o.run.network = posts_test::quick_retry_network();  // asked again three times first
        o.settings.char_filter_scope = CharFilterScope::Comments;
        o.settings.filter_character_list = _parse_character_filters("Zed");
    }));
    // A failed request is not a match and does not end the run with an error: a.jpg doesn't match
    // "Zed" and no comment is there to accept the post, so its one file is counted as skipped.
    EXPECT_EQ(result.skipped, 1);
    EXPECT_TRUE(
        log_text().contains("   ⚠️ Error fetching or processing comments for post 602: "))
        << log_text().toStdString();
    EXPECT_TRUE(log_text().contains("post_is_candidate_by_comment_char_match = False"));
}

// Without filters, titles name the folders: a known name, else the first usable title word.
TEST_F(PostProcessorTest, FoldersFromKnownNamesAndTitleWordsAndSkipWords) {
    // The second entry has a folder name that differs from its aliases. A title with "bobby" must
    // lead to the folder "Bob Cat", not to one named after the word that was found.
    const FilterList known = {FilterEntry{"Alice", false, {"Alice"}, false},
                              FilterEntry{"Bob Cat", true, {"Bob", "Bobby"}, true}};
    struct Case {
        const char* name;
        QString title;
        QStringList skip_words;
        QString skip_scope;
        int downloaded;
        int skipped;
        QString folder;  // empty: nothing saved
        QString log_fragment;
    };
    // A known name wins over the title's words. Otherwise words such as "HD" and "teaser" are
    // passed over and the first usable one becomes the folder in lower case, so "HD teaser: Sunset
    // drawing" gives sunset. Skip words match inside words and without regard to case: "wip"
    // rejects the folder wipeout. The last two rows belong together, as they show that the files
    // scope ignores the title itself but still checks the folder made from it.
    const std::vector<Case> cases = {
        {"known name",
         "New Alice pictures",
         {},
         "posts",
         1,
         0,
         "Alice",
         "   Base folder name(s) for post content (Generic title parsing - no char filters): "
         "Alice"},
        {"group alias names the group folder",
         "hd preview with bobby",
         {},
         "posts",
         1,
         0,
         "Bob Cat",
         ""},
        {"unwanted words are passed over",
         "HD teaser: Sunset drawing",
         {},
         "posts",
         1,
         0,
         "sunset",
         ""},
        {"skip word in title, posts scope",
         "WIP sunset",
         {"wip"},
         "posts",
         0,
         1,
         "",
         "   -> Skip Post (Keyword in Title 'wip'): 'WIP sunset...'. Scope: posts"},
        {"skip word in the folder name rejects in files scope too",
         "Wipeout stage",
         {"wip"},
         "files",
         0,
         1,
         "",
         "   -> Skip Post (Folder Keyword): Potential folder 'wipeout' contains 'wip'."},
        {"files scope leaves the title alone", "Calm sea", {"wip"}, "files", 1, 0, "calm", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::number(700 + index);
        const QString root = this->root() + "/f" + QString::number(index++);
        const QJsonObject post = post_with_files(id, c.title, {{"pic.jpg", "/" + id + "/pic.jpg"}});
        // The character filter is not set here, which is what makes the worker derive the folder
        // from known names and the title.
        const WorkerResult result = process(post_options(post, [&](WorkerOptionsDraft& o) {
            o.settings.output_dir = root;
            o.settings.known_names = known;
            o.settings.skip_words_list = c.skip_words;
            o.settings.skip_words_scope = SkipWordsScopeChoice::from_text(c.skip_scope);
        }));
        EXPECT_EQ(result.downloaded, c.downloaded);
        EXPECT_EQ(result.skipped, c.skipped);
        // A rejected post must leave no file behind, so its row expects an empty tree and not just
        // a skipped count.
        EXPECT_EQ(files_below(root),
                  c.folder.isEmpty() ? QStringList() : QStringList{c.folder + "/pic.jpg"});
        EXPECT_TRUE(log_text().contains(c.log_fragment)) << log_text().toStdString();
    }
}

TEST_F(PostProcessorTest, CustomFolderAndPostSubfolders) {
    // The title matches the filter "Alice" used in the first run, and its colon can't stay in the
    // folder name of the second run, so one post serves both checks.
    const QJsonObject post =
        post_with_files("801", "Alice: part 2", {{"a.jpg", "/801/a.jpg"}, {"b.jpg", "/801/b.jpg"}});
    // A single-post download with a custom folder: every file goes there, whatever matched.
    WorkerResult result = process(post_options(post, [&](WorkerOptionsDraft& o) {
        o.settings.output_dir = root() + "/custom";
        // Equals the id of the post, which marks this as the download of a single chosen post; the
        // custom folder name is tested together with it.
        o.settings.target_post_id_from_initial_url = QStringLiteral("801");
        o.settings.custom_folder_name = QStringLiteral("My Pick");
        // On its own this filter would accept the post through its title and put the files in a
        // folder named Alice. It is set to show that the custom folder takes precedence.
        o.settings.char_filter_scope = CharFilterScope::Title;
        o.settings.filter_character_list = _parse_character_filters("Alice");
    }));
    EXPECT_EQ(result.downloaded, 2);
    EXPECT_EQ(files_below(root() + "/custom"), (QStringList{"My Pick/a.jpg", "My Pick/b.jpg"}));

    // A folder per post with subfolders off: directly below the download folder.
    result = process(post_options(post, [&](WorkerOptionsDraft& o) {
        // The options are built anew from the post, so the custom folder and the filter of the
        // first run don't carry over.
        o.settings.output_dir = root() + "/per_post";
        o.settings.use_subfolders = false;
        o.settings.use_post_subfolders = true;
        // The first run saved the same two files. With its hashes still in the set they could be
        // taken for duplicates, and the expected count of 2 would not be reached.
        o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
    }));
    EXPECT_EQ(result.downloaded, 2);
    EXPECT_EQ(files_below(root() + "/per_post"),
              (QStringList{"Alice part 2/a.jpg", "Alice part 2/b.jpg"}));
}

TEST_F(PostProcessorTest, DuplicateNamesAndInvalidAttachments) {
    // Only the files that can be reached are served. The other attachments must be turned down
    // from their data alone, before anything is requested.
    serve("/900/a.jpg");
    serve("/900/other/a.jpg");
    serve("/900/b.png");
    // The log numbers attachments from 1 and leaves the main file out. The second a.jpg is 1,
    // b.png is 2, nopath.jpg is 3 and the path that ends in a slash is 4. That last one gets no
    // name, because nothing follows the slash.
    const QJsonObject post = PostJson("900")
                                 .title("Mixed")
                                 .file("a.jpg", "/900/a.jpg")
                                 .attachment("a.jpg", "/900/other/a.jpg")
                                 .attachment("", "/900/b.png")
                                 .attachment("nopath.jpg", "")
                                 .attachment("", "/900/dir/");
    // The junk entry is a plain string, not an object with name and path, so it is added to the
    // finished JSON as attachment 5. toArray() returns a copy, so the longer array has to be
    // inserted again to take effect.
    QJsonObject record = post;
    QJsonArray attachments = record.value("attachments").toArray();
    attachments.append(QStringLiteral("junk"));
    record.insert("attachments", attachments);

    const WorkerResult result = process(
        post_options(record, [&](WorkerOptionsDraft& o) { o.settings.use_subfolders = false; }));
    EXPECT_EQ(result.downloaded, 2);  // a.jpg and b.png (named after its path)
    // Only the repeated name counts as skipped, even though its path differs from the first. The
    // three invalid attachments are logged but appear in neither count.
    EXPECT_EQ(result.skipped, 1);     // the second a.jpg
    EXPECT_EQ(files_below(root()), (QStringList{"a.jpg", "b.png"}));
    const QString log = log_text();
    EXPECT_TRUE(
        log.contains("   -> Skip Duplicate Original Name (within post 900): 'a.jpg' "
                     "already processed/listed for this post."));
    EXPECT_TRUE(
        log.contains("   ⚠️ Skipping invalid attachment 3 for post 900: "
                     "{\"name\":\"nopath.jpg\",\"path\":\"\"}"))
        << log.toStdString();
    EXPECT_TRUE(
        log.contains("   ⚠️ Skipping attachment 4 for post 900: Missing name (Path: "
                     "900/dir/)"));
    EXPECT_TRUE(log.contains("   ⚠️ Skipping invalid attachment 5 for post 900: junk"));
    EXPECT_TRUE(
        log.contains("   Identified 2 unique original file(s) for potential download "
                     "from post 900."));
}

// Server paths that hold characters an address may not: each file is asked for under its
// percent-encoded path (escapes the server put in the path are sent as they are) and saved
// under its API name (cleaned as every name is) with the server's bytes.
TEST_F(PostProcessorTest, ServerPathsWithSpacesAndOtherCharactersAreEncodedOnTheWire) {
    struct Case {
        QString name;         // the API name
        QString saved;        // the name on disk
        QString path;         // the post's path for the file
        QString served_path;  // where the fake site keeps it (decoded)
        QString target;       // the request target expected on the wire
    };
    // An unencoded '#' or '?' would end the path and start a fragment or a query, so they must go
    // out as %23 and %3F. In "100%.jpg" the '%' is not followed by two hex digits, so it is a
    // literal and becomes %25, while the %20 in the last row is already an escape and must not
    // turn into %2520. Other characters are encoded as their UTF-8 bytes, so é becomes %C3%A9. On
    // disk '#' and '%' are dropped from the name.
    const std::vector<Case> cases = {
        {"my file.jpg", "my file.jpg", "/ab/my file.jpg", "/ab/my file.jpg",
         "/data/ab/my%20file.jpg"},
        {"part#2.png", "part2.png", "/ab/part#2.png", "/ab/part#2.png", "/data/ab/part%232.png"},
        {"why.gif", "why.gif", "/ab/why?.gif", "/ab/why?.gif", "/data/ab/why%3F.gif"},
        {"100%.jpg", "100.jpg", "/ab/100%.jpg", "/ab/100%.jpg", "/data/ab/100%25.jpg"},
        {"café 夏.webp", "café 夏.webp", "/ab/café 夏.webp", "/ab/café 夏.webp",
         "/data/ab/caf%C3%A9%20%E5%A4%8F.webp"},
        {"pre encoded.jpg", "pre encoded.jpg", "/ab/pre%20encoded.jpg", "/ab/pre encoded.jpg",
         "/data/ab/pre%20encoded.jpg"},
    };
    // All paths go into a single post: the first row is its main file and the others are
    // attachments, so both ways of naming a file are covered.
    PostJson post("950");
    post.title("Odd paths");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Registered under the decoded path, without the /data that the request target has in
        // front.
        serve(cases[i].served_path);
        if (i == 0) {
            post.file(cases[i].name, cases[i].path);
        } else {
            post.attachment(cases[i].name, cases[i].path);
        }
    }

    const WorkerResult result = process(
        post_options(post, [](WorkerOptionsDraft& o) { o.settings.use_subfolders = false; }));
    EXPECT_EQ(result.downloaded, static_cast<int>(cases.size())) << log_text().toStdString();
    QStringList targets;
    for (const test_support::RecordedRequest& request : server_.requests()) {
        // The target is taken as it was sent. A decoded path would look the same for a correct and
        // a faulty escape.
        targets << request.raw_target;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Exactly one request per target also shows that no file was first tried under another
        // spelling and then asked for again.
        EXPECT_EQ(targets.count(c.target), 1) << targets.join(' ').toStdString();
        // Compared inside EXPECT_TRUE, so a failure prints the saved file names and not the bytes
        // of an image.
        EXPECT_TRUE(read_file(root() + "/" + c.saved) == served(c.served_path))
            << files_below(root()).join(QLatin1Char('|')).toStdString();
    }
}

// A string in place of the attachment list must cost the post its attachments only. The main file
// comes from another field and is still saved.
TEST_F(PostProcessorTest, AttachmentsThatAreNoListCountAsNone) {
    serve("/901/main.jpg");
    const QJsonObject post =
        PostJson("901").title("T").file("main.jpg", "/901/main.jpg").set("attachments", "oops");
    const WorkerResult result = process(
        post_options(post, [](WorkerOptionsDraft& o) { o.settings.use_subfolders = false; }));
    EXPECT_EQ(result.downloaded, 1);
    EXPECT_TRUE(
        log_text().contains("⚠️ Corrupt attachment data for post 901 (expected list, got "
                            "string). Skipping attachments."));
}

TEST_F(PostProcessorTest, ContentImagesAndThumbnailsOnly) {
    // Own files: an image, an archive and a video; the text shows one more image.
    auto make_post = [&](const QString& id) {
        // The image is registered without /data, whereas the text refers to it with /data and no
        // host, so the worker has to complete the address itself.
        serve("/inline/" + id + "/extra.png");
        return post_with_files(id, "Thumbs",
                               {{"cover.jpg", "/" + id + "/cover.jpg"},
                                {"pack.7z", "/" + id + "/pack.7z"},
                                {"clip.mp4", "/" + id + "/clip.mp4"}},
                               "<p><img src=\"/data/inline/" + id + "/extra.png\"></p>");
    };
    // The two switches are not independent: with thumbnails on, the scan decides whether the
    // images come from the post's own files or from its text.
    struct Case {
        const char* name;
        bool thumbnails;
        bool scan;
        QStringList expected;
    };
    // With both switches on, cover.jpg is left out although it is an image, because only the text
    // is used as a source. The expected lists are written in sorted order, since they are compared
    // with files_below() directly.
    const std::vector<Case> cases = {
        {"everything plus the text's image",
         false,
         true,
         {"clip.mp4", "cover.jpg", "extra.png", "pack.7z"}},
        {"thumbnails only: the post's own images", true, false, {"cover.jpg"}},
        {"thumbnails with the scan: only the text's images", true, true, {"extra.png"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::number(950 + index);
        const QString root = this->root() + "/t" + QString::number(index++);
        const WorkerResult result = process(post_options(make_post(id), [&](WorkerOptionsDraft& o) {
            o.settings.output_dir = root;
            o.settings.use_subfolders = false;
            o.settings.download_thumbnails = c.thumbnails;
            o.settings.scan_content_for_images = c.scan;
            // A new set for each row, so that content saved in an earlier row can't influence
            // whether a file counts as a duplicate here.
            o.run.saved_files.downloaded_file_hashes = make_shared_text_set();
        }));
        EXPECT_EQ(result.downloaded, c.expected.size());
        // Files that the mode leaves out are not skipped files. In the thumbnails row pack.7z and
        // clip.mp4 go unmentioned in the counts, so the result is 1 and 0.
        EXPECT_EQ(result.skipped, 0);
        EXPECT_EQ(files_below(root), c.expected);
    }

    // Thumbnails only, a post of archives alone: nothing to fetch, nothing counted.
    const QJsonObject archives =
        post_with_files("960", "Archives", {{"a.zip", "/960/a.zip"}, {"b.rar", "/960/b.rar"}});
    const WorkerResult result = process(post_options(
        archives, [](WorkerOptionsDraft& o) { o.settings.download_thumbnails = true; }));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_TRUE(
        log_text().contains("   -> No API image thumbnails found for post 960 in "
                            "thumbnail-only mode."));
}

TEST_F(PostProcessorTest, LinksOnlyReportsLinksAndFetchesNothing) {
    // The text has two links, but only the mega.nz one may be reported. The patreon.com link must
    // be filtered out, which the single expected event confirms.
    const QJsonObject post = post_with_files("970", "Links post", {{"a.jpg", "/970/a.jpg"}},
                                             "<a href=\"https://mega.nz/folder/x\">Pack</a> <a "
                                             "href=\"https://www.patreon.com/u\">p</a>");
    const WorkerResult result = process(
        post_options(post, [](WorkerOptionsDraft& o) { o.settings.extract_links_only = true; }));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_TRUE(files_below(root()).isEmpty());
    // An empty folder alone would not rule out a download that was thrown away, so the server is
    // asked as well.
    EXPECT_EQ(server_.request_count("/data/970/a.jpg"), 0);
    const QList<WorkerEvent> links = events_of(WorkerEventKind::ExternalLink);
    // ASSERT and not EXPECT, because the next statement reads links[0], which must not be touched
    // when the list is empty.
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0].as_external_link(),
              (ExternalLinkEvent{"Links post", "Pack", "https://mega.nz/folder/x", "mega"}));
    EXPECT_TRUE(
        log_text().contains("   Extract Links Only mode: Finished processing post 970 "
                            "for links."));
}

TEST_F(PostProcessorTest, DateBasedStyleNumbersFilesInNaturalOrder) {
    // Listed out of order on purpose. Sorted naturally they are Page1, page2, page10, so they must
    // receive the numbers 7, 8 and 9 in that order; plain text order would put page10 before
    // page2.
    const QJsonObject post = post_with_files("980", "Chapter",
                                             {{"page10.jpg", "/980/page10.jpg"},
                                              {"page2.jpg", "/980/page2.jpg"},
                                              {"Page1.jpg", "/980/Page1.jpg"}});
    const QByteArray page1 = served("/980/Page1.jpg");
    // Holds the next free number and is shared with the worker through the pointer. It starts at 7
    // to show that numbering continues from a given value, and after three files it must stand at
    // 10.
    auto counter = std::make_shared<CounterCell>(7);
    const WorkerResult result = process(post_options(post, [&](WorkerOptionsDraft& o) {
        o.settings.use_subfolders = false;
        o.settings.manga_mode_active = true;
        o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
        o.worker.manga_date_file_counter_ref = counter;
        // One file thread, so the files are worked on one after another in the sorted order.
        o.settings.num_file_threads = 1;
    }));
    EXPECT_EQ(result.downloaded, 3);
    EXPECT_EQ(files_below(root()), (QStringList{"007.jpg", "008.jpg", "009.jpg"}));
    // The names alone would look right in any order of the pages. The content shows that number
    // 007 really went to Page1.jpg.
    EXPECT_EQ(read_file(root() + "/007.jpg"), page1);
    EXPECT_EQ(counter->peek(), 10);
    EXPECT_TRUE(
        log_text().contains("   Manga Date Mode: Sorted 3 files within post 980 by "
                            "original name for sequential numbering."));
}

TEST_F(PostProcessorTest, CancelledBeforeTheStartCountsNothing) {
    const QJsonObject post = post_with_files("990", "T", {{"a.jpg", "/990/a.jpg"}});
    // Set before process() is called, so the worker finds the request at its first check. Unlike a
    // post rejected by a filter, a cancelled one doesn't count its files as skipped.
    cancel_->set();
    const WorkerResult result = process(post_options(post));
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_EQ(server_.request_count("/data/990/a.jpg"), 0);
}

// Cancelling while the first of three files is arriving: that file is abandoned, the two
// others never start and are not counted, and no partial file is left.
TEST_F(PostProcessorTest, CancellationWhileFilesDownload) {
    const QJsonObject post = post_with_files(
        "991", "T", {{"a.jpg", "/991/a.jpg"}, {"b.jpg", "/991/b.jpg"}, {"c.jpg", "/991/c.jpg"}});
    // Follows post_with_files(), which sets up its own a.jpg under the same path. The large body
    // has to be the one in use, as a small file would be complete before the cancel arrives.
    server_.add_generated_file("/data/991/a.jpg", 6 * download_test::kMiB);
    server_.add_fault("/data/991/a.jpg", test_support::Fault::throttle(2 * download_test::kMiB));

    // Cancelled once the first half MiB of a.jpg is on its way: the file is mid-transfer.
    std::thread canceller([&] {
        // Runs on a second thread because process() blocks this one until the post is done. EXPECT
        // lets the thread go on to set the cancel flag even if the wait times out, so the download
        // is stopped in that case too.
        EXPECT_TRUE(server_.wait_for_body_bytes("/data/991/a.jpg", download_test::kMiB / 2,
                                                std::chrono::seconds(20)));
        cancel_->set();
    });
    const WorkerResult result = process(post_options(post, [](WorkerOptionsDraft& o) {
        o.settings.use_subfolders = false;
        // With a single file thread b.jpg and c.jpg can't start while a.jpg is still arriving,
        // which the check for zero requests of b.jpg relies on.
        o.settings.num_file_threads = 1;
    }));
    // Needed before the thread object goes out of scope, since destroying a std::thread that is
    // still joinable ends the program.
    canceller.join();
    EXPECT_EQ(result.downloaded, 0);
    // The abandoned a.jpg may or may not be counted, so both 0 and 1 are accepted. A 2 would mean
    // that a file which never started was counted.
    EXPECT_LE(result.skipped, 1);
    EXPECT_TRUE(files_below(root()).isEmpty()) << files_below(root()).join(", ").toStdString();
    EXPECT_EQ(server_.request_count("/data/991/b.jpg"), 0);
    EXPECT_TRUE(log_text().contains("   Post 991 processing interrupted/cancelled."));
    // The summary belongs to posts that ran to their end, so an interrupted one must log the line
    // above in its place.
    EXPECT_FALSE(log_text().contains("   Post 991 Summary:"));
}

// The files of one post on four threads: every file saved once, the kept-original names of all
// of them gathered, the counts added up on the processing thread.
using PostFilePoolConcurrency = PostsFixture;

TEST_F(PostFilePoolConcurrency, FilesOfOnePostOnSeveralThreads) {
    // Names and expected paths are built in ascending order, f0.jpg to f7.jpg, so neither list
    // needs sorting before it is compared.
    std::vector<std::pair<QString, QString>> files;
    QStringList expected;
    for (int i = 0; i < 8; ++i) {
        const QString name = QStringLiteral("f%1.jpg").arg(i);
        files.push_back({name, "/pool/" + name});
        expected << "Pool/" + name;
    }
    const QJsonObject post = post_with_files("1234", "Pool", files);
    const WorkerResult result = process(post_options(post, [](WorkerOptionsDraft& o) {
        o.settings.use_subfolders = false;
        o.settings.use_post_subfolders = true;
        o.settings.num_file_threads = 4;
        o.settings.manga_mode_active = true;
        // The original-name style is what makes the worker report kept_original_names, which are
        // checked below.
        o.settings.manga_filename_style = MangaFilenameStyle::OriginalName;
    }));
    EXPECT_EQ(result.downloaded, 8);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_TRUE(result.retry_jobs.isEmpty());
    // The files may finish in any order on four threads, so the names are sorted before they are
    // compared. A lost or doubled name still shows.
    QStringList kept = result.kept_original_names;
    kept.sort();
    QStringList names;
    for (const auto& file : files) {
        names << file.first;
    }
    EXPECT_EQ(kept, names);
    EXPECT_EQ(files_below(root()), expected);
    // This run keeps the fixture's own hash set, so eight entries mean that each file's content
    // was recorded and no insertion from a thread was lost.
    EXPECT_EQ(hashes_->size(), 8);
}

// A post with many files hands them to its pool a few at a time: every file that is handed
// over (the line naming the filter term it matched comes just before) finds at most
// FILE_TASKS_QUEUED_PER_THREAD per thread still waiting to be gathered, so a post with a
// million attachments never holds a million tasks. Every file is still saved.
TEST_F(PostFilePoolConcurrency, ManyFilesGoToThePoolThroughAShortQueue) {
    // Has to stay well above FILE_TASKS_QUEUED_PER_THREAD * kThreads + 1. With fewer files the
    // limit checked at the end could not be exceeded, even by a queue without any bound.
    constexpr int kFiles = 120;
    // Being constexpr, it can be used in the options lambda below without a capture.
    constexpr int kThreads = 4;
    std::vector<std::pair<QString, QString>> files;
    for (int i = 0; i < kFiles; ++i) {
        // Pads the number to three digits, as in page_007.jpg. The common prefix makes every name
        // match the filter "page".
        const QString name = QStringLiteral("page_%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
        files.push_back({name, "/many/" + name});
    }
    const QJsonObject post = post_with_files("77", "Many", files);
    const WorkerResult result = process(post_options(post, [](WorkerOptionsDraft& o) {
        o.settings.num_file_threads = kThreads;
        // The filter rejects nothing here. It is set for the log line it causes for each file,
        // which marks the moment of the hand-over.
        o.settings.filter_character_list = _parse_character_filters("page");
        o.settings.char_filter_scope = CharFilterScope::Files;
    }));
    EXPECT_EQ(result.downloaded, kFiles);
    EXPECT_EQ(files_below(root()).size(), kFiles);

    // The log is replayed in order with two running counts. If 9 files have been handed over and 4
    // saved, 5 are waiting or running, and the highest such value is kept.
    int handed_over = 0;
    int saved = 0;
    int most_waiting = 0;
    for (const QString& line : lines()) {
        if (line.startsWith("   File 'page_") && line.contains("matches char filter term")) {
            ++handed_over;
            // Measured right after the hand-over count goes up, since the difference can only
            // reach a new peak there; a saved file lowers it.
            most_waiting = std::max(most_waiting, handed_over - saved);
        } else if (line.startsWith("✅ Saved: ")) {
            ++saved;
        }
    }
    // These two counts also guard the last check: if the log texts changed and no line were
    // recognised, most_waiting would stay 0 and pass without having measured anything.
    EXPECT_EQ(handed_over, kFiles);
    EXPECT_EQ(saved, kFiles);
    // The file about to be handed over, plus those waiting or running.
    EXPECT_LE(most_waiting, FILE_TASKS_QUEUED_PER_THREAD * kThreads + 1);
}
