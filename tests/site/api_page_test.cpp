// The listing's page reader and the compact post record: a page read event by event must come
// out as the whole-document reader reads it, and a post's attachments must stay compact.

#include "site/api_page.h"
#include "site/api_client.h"
#include "site/post_record.h"
#include "tests/support/hostile_pages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The whole-document reading of a body, as the listing read pages before.
std::optional<ApiPage> read_whole(const QByteArray& body, QString* error) {
    // On failure the decoder's message stays in `error`, so the comparison below can hold it
    // against the page reader's message.
    const std::optional<QJsonValue> value = decode_api_json(body, error);
    if (!value) {
        return std::nullopt;
    }
    return api_page_of(*value);
}

// Turns each record back into a plain object, in list order, so two pages compare by the JSON they
// stand for and not by how a record stores it.
QList<QJsonObject> objects_of(const QList<PostRecord>& posts) {
    QList<QJsonObject> objects;
    for (const PostRecord& post : posts) {
        objects << post.to_object();
    }
    return objects;
}

}  // namespace

TEST(ApiPageTest, ReadsEveryBodyAsTheWholeDocumentReaderDoes) {
    // 300 opening brackets closed by 300 more is valid JSON, so both readers must accept it, yet
    // the page reader is expected to turn to whole reading for this depth.
    const QByteArray deep = QByteArray(300, '[') + QByteArray(300, ']');
    // The same 300 levels, here as the single element of a post's attachments, which checks that
    // depth is noticed inside an attachment as well.
    const QByteArray deep_attachment =
        R"([{"id":"1","attachments":[)" + QByteArray(300, '[') + QByteArray(300, ']') + "]}]";
    struct Case {
        const char* what;
        QByteArray body;
        // Whether both readers must accept the body; when false, both must refuse it with the same
        // message.
        bool taken;
        // Compared only for accepted bodies, so the refused rows leave it at its default.
        bool by_events = true;  // read event by event rather than whole
    };
    const Case cases[] = {
        {"posts with every kind of attachment",
         R"([{"id":"1","title":"T\u00e9 \ud83d\ude00","attachments":[{"name":"a.jpg","path":"/a/a.jpg"},)"
         R"("bare",12,-0,0.1,1e300,12345678901234567890,9007199254740993,true,null,[1,[2,{}]],)"
         R"({"name":"q\"\\\/\b\f\n\r\t\u0000x","path":"/b"},{}]},)"
         R"({"id":2,"file":{"name":"f","path":"/f"},"attachments":[]},7,"x",[1],null,{}])",
         true},
        {"numbers the way the whole-document reader reads them",
         R"([{"id":0.0e300,"n":[-0.0,1E+2,9007199254740992],)"
         R"("attachments":[-9223372036854775808,9223372036854775808,0.0e300,123456789012345678901234567890,2.5e-3]}])",
         true},
        {"a whole number beyond 2^53 outside the attachments",
         R"([{"id":9007199254740993,"k":[1,{"n":-9007199254740995}]}])", true, false},
        {"an answer that is no list", R"({"error":"Not found","status":404})", true},
        {"a bare string", R"("just text")", true},
        {"null", "null", true},
        {"an empty list with spaces", " \n[ ]\t", true},
        {"attachments that are no list", R"([{"id":"1","attachments":"none"}])", true},
        {"attachments given twice, the list last",
         R"([{"id":"1","attachments":"none","attachments":[{"path":"/x"}]}])", true},
        {"an attachments key deeper down stays a plain value",
         R"([{"id":"1","file":{"attachments":[1,2]}}])", true},
        {"half a surrogate pair, as some encoders write it",
         R"([{"id":"1","title":"cut \ud83d","attachments":[{"path":"/p\udc00"}]}])", true, false},
        {"a lone low surrogate in a title, a key and an attachment",
         R"([{"id":"1","t\udd30":"x \udd30","attachments":[{"path":"/\udfff"}]}])", true, false},
        {"a raw tab inside a string", "[{\"id\":\"1\",\"title\":\"a\tb\"}]", true, false},
        {"deep nesting at the top", deep, true, false},
        {"deep nesting inside an attachment", deep_attachment, true, false},
        {"nothing at all", "", false},
        {"two values", "[1] [2]", false},
        {"a NUL byte after the value", QByteArray("[\"\"]\0\0\"", 7), false},
        {"a trailing comma", R"([{"id":"1"},])", false},
        {"a number too large", "[1e400]", false},
        {"a number too small inside an attachment",
         R"([{"id":"1","attachments":[{"size":1e-400}]}])", false},
        {"invalid UTF-8", "[\"\xff\"]", false},
        {"an unterminated list", R"([{"id":"1","attachments":[{"path":"/a"})", false},
        {"an HTML page", "<html><body>Maintenance</body></html>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString whole_error;
        QString page_error;
        const std::optional<ApiPage> whole = read_whole(c.body, &whole_error);
        const std::optional<ApiPage> page = decode_post_page(c.body, &page_error);
        // Each reader is held to the table and not just to the other, so two readers wrong in the
        // same way still fail. The asserts also guard the dereferences below.
        ASSERT_EQ(whole.has_value(), c.taken) << whole_error.toStdString();
        ASSERT_EQ(page.has_value(), c.taken) << page_error.toStdString();
        // A refused body has no page to compare, so the message is all there is to check.
        if (!c.taken) {
            EXPECT_FALSE(page_error.isEmpty());
            EXPECT_EQ(page_error, whole_error);
            continue;
        }
        // Checked against the table because the results alone cannot show it: a page reader that
        // always read whole would pass the other comparisons.
        EXPECT_EQ(page->read_by_events, c.by_events);
        EXPECT_EQ(page->is_list, whole->is_list);
        EXPECT_EQ(page->size, whole->size);
        EXPECT_EQ(page->other, whole->other);
        EXPECT_EQ(objects_of(page->posts), objects_of(whole->posts));
    }
}

TEST(ApiPageTest, PostsKeepTheirFieldsAndTheirAttachmentsInOrder) {
    QString error;
    const std::optional<ApiPage> page = decode_post_page(
        R"([{"id":"9","title":"Nine","attachments":[{"name":"a","path":"/1"},"odd",{"path":"/3"}]},)"
        R"(5,{"id":"10"}])",
        &error);
    ASSERT_TRUE(page) << error.toStdString();
    EXPECT_TRUE(page->is_list);
    // The list holds two objects and the number 5. The 5 counts towards the size but makes no
    // post, hence 3 here and 2 posts.
    EXPECT_EQ(page->size, 3);
    ASSERT_EQ(page->posts.size(), 2);
    const PostRecord& first = page->posts.at(0);
    EXPECT_EQ(post_id_text(first), "9");
    EXPECT_EQ(first.value(QLatin1String("title")).toString(), "Nine");
    // A null pointer must end the test here, since the next line dereferences it.
    ASSERT_NE(first.attachment_list(), nullptr);
    // This refers into the post held by `page`, so `page` has to outlive it.
    const JsonTextList& attachments = *first.attachment_list();
    ASSERT_EQ(attachments.size(), 3);
    EXPECT_EQ(attachments.at(0), QJsonValue(QJsonObject{{"name", "a"}, {"path", "/1"}}));
    // An attachment that is no object keeps its place, so the one after it stays at index 2.
    EXPECT_EQ(attachments.at(1), QJsonValue("odd"));
    EXPECT_EQ(attachments.at(2), QJsonValue(QJsonObject{{"path", "/3"}}));
    // Index 3 is one past the end and must give an undefined value.
    EXPECT_TRUE(attachments.at(3).isUndefined());
    // The list is held apart from the other fields, and `to_object` has to bring the two together
    // again.
    EXPECT_FALSE(first.fields().contains("attachments"));
    EXPECT_EQ(page->posts.at(1).attachment_list(), nullptr);
    EXPECT_FALSE(page->posts.at(1).contains("attachments"));

    // A key given twice keeps its last value, as in the whole-document reading (which cannot be
    // compared here: Qt's reader leaks the container a repeated key replaces).
    const std::optional<ApiPage> twice = decode_post_page(
        R"([{"id":"1","attachments":[{"path":"/x"}],"attachments":{"k":1}}])", &error);
    ASSERT_TRUE(twice) << error.toStdString();
    ASSERT_EQ(twice->posts.size(), 1);
    // The first value was a list and the last an object, so the list already gathered must be gone
    // and {"k":1} kept as a plain value.
    EXPECT_EQ(twice->posts.at(0).attachment_list(), nullptr);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(twice->posts.at(0).to_object(),
              (QJsonObject{{"id", "1"}, {"attachments", QJsonObject{{"k", 1}}}}));
}

// A post with a great many attachments: each takes about the bytes of its own text, where a
// document tree of them takes some 300 bytes each.
TEST(ApiPageTest, AHugeListOfAttachmentsStaysCompact) {
    constexpr int kCount = 200000;
    const QByteArray body = test_support::huge_post_page(kCount);
    // The text around the attachments is counted too, but shared among 200000 it hardly moves the
    // average.
    const double text_bytes_each = double(body.size()) / kCount;

    QString error;
    const std::optional<ApiPage> page = decode_post_page(body, &error);
    ASSERT_TRUE(page) << error.toStdString();
    EXPECT_TRUE(page->read_by_events);
    ASSERT_EQ(page->posts.size(), 1);
    const JsonTextList* attachments = page->posts.at(0).attachment_list();
    ASSERT_NE(attachments, nullptr);
    ASSERT_EQ(attachments->size(), kCount);
    // The bound grows with the text: at 40 bytes of text each, for example, it would allow 88
    // bytes held.
    EXPECT_LT(double(attachments->held_bytes()) / kCount, 2 * text_bytes_each + 8);
    // Samples both ends, index 199999 being the last, and one place between, to show that lookup
    // by index finds the right text.
    for (const int i : {0, 1, 4321, kCount - 1}) {
        const QString name = test_support::huge_post_attachment_name(i);
        EXPECT_EQ(attachments->at(i),
                  QJsonValue(QJsonObject{{"name", name}, {"path", "/a/" + name}}));
    }
}

TEST(PostRecordTest, AnObjectAndItsRecordGoBothWaysAndCopiesStayApart) {
    // The bare 2 makes the list a mixed one, so the round trip covers more than objects.
    const QJsonObject object{{"id", "3"},
                             {"title", "Three"},
                             {"attachments", QJsonArray{QJsonObject{{"path", "/x"}}, 2}}};
    PostRecord record = object;  // the form tests and the retry write records in
    EXPECT_EQ(record.to_object(), object);
    ASSERT_NE(record.attachment_list(), nullptr);
    EXPECT_EQ(record.attachment_list()->size(), 2);
    EXPECT_EQ(record.value("attachments"), object.value("attachments"));

    // Both edits go to the copy, and the original is then compared in full, so a change leaking
    // through shared storage would show.
    PostRecord copy = record;
    copy.insert("attachments", QJsonArray{QJsonObject{{"path", "/y"}}});
    copy.insert("title", "Changed");
    EXPECT_EQ(record.to_object(), object);
    // Inserting replaces the list and does not append: one entry, not three.
    EXPECT_EQ(copy.attachment_list()->size(), 1);

    // A whole number beyond 2^53 keeps every digit (Qt would write it as a double).
    const QJsonObject big =
        QJsonDocument::fromJson(
            R"({"attachments":[{"size":9007199254740993,"n":-9223372036854775808}]})")
            .object();
    // As a double, 9007199254740993 would round to 9007199254740992. The temporary record lives
    // until the end of the full expression, so the list pointer stays valid for the lookup.
    EXPECT_EQ(PostRecord(big).attachment_list()->at(0), big.value("attachments").toArray().at(0));

    // Attachments that turn into another value, or go, leave no list behind.
    copy.insert("attachments", "none");
    EXPECT_EQ(copy.attachment_list(), nullptr);
    EXPECT_EQ(copy.value("attachments"), QJsonValue("none"));
    copy.remove("attachments");
    EXPECT_FALSE(copy.contains("attachments"));
    // Only the attachments are gone; the id from the original and the copy's changed title remain.
    EXPECT_EQ(copy.to_object(), (QJsonObject{{"id", "3"}, {"title", "Changed"}}));
}
