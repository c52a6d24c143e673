// One API page: the body decoded, its post records taken out, and the fields the download
// reads from each record (id, title, content, the main file and the attachments), whatever
// their type or absence. The listing reads its pages event by event (decode_post_page); what it
// takes, refuses and makes of a page must be what the whole-document reader gives.

#include "fuzz_support.h"

#include "engine/naming/post_fields.h"
#include "site/api_client.h"
#include "site/api_page.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <cmath>

namespace {

void check_file_ref(const QJsonValue& value) {
    const std::optional<PostFileRef> ref = post_file_ref(value);
    if (!value.isObject()) {
        FUZZ_CHECK(!ref, "a file taken from a value that is no object");
        return;
    }
    const QJsonObject map = value.toObject();
    const QString path = post_field_text(map.value(QLatin1String("path")));
    if (path.isEmpty()) {
        FUZZ_CHECK(!ref, "a file without a path");
        return;
    }
    FUZZ_CHECK(ref && ref->path == path, "the file's path is not the record's");
    const QString name = post_field_text(map.value(QLatin1String("name")));
    if (!name.isEmpty()) {
        FUZZ_CHECK(ref->api_name == name, "the file's name is not the record's");
    } else {
        FUZZ_CHECK(path.endsWith(ref->api_name) && !ref->api_name.contains(QLatin1Char('/')),
                   "a name that is not the last segment of the path");
    }
}

void check_record(const PostRecord& post) {
    const QJsonValue id = post.value(QLatin1String("id"));
    const QString id_text = post_id_text(post);
    if (id.isString()) {
        FUZZ_CHECK(id_text == id.toString(), "a text id read otherwise");
    } else if (id.isDouble()) {
        FUZZ_CHECK(!id_text.isEmpty(), "a number id read as nothing");
        bool ok = false;
        const double back = id_text.toDouble(&ok);
        FUZZ_CHECK(ok && back == id.toDouble(), "a number id whose text is another number");
    } else if (!id.isBool()) {
        FUZZ_CHECK(id_text.isEmpty(), "an id taken from an absent or structured value");
    }
    for (const char* key : {"title", "content", "published", "added"}) {
        const QJsonValue field = post.value(QLatin1String(key));
        const QString text = post_field_text(field);
        if (field.isString()) {
            FUZZ_CHECK(text == field.toString(), "a text field read otherwise");
        } else if (!field.isDouble()) {
            FUZZ_CHECK(text.isEmpty(), "text from a field that is no text or number");
        }
    }
    check_file_ref(post.value(QLatin1String("file")));
    if (const JsonTextList* attachments = post.attachment_list()) {
        FUZZ_CHECK(!post.fields().contains(attachments_key()), "attachments kept twice");
        for (int i = 0; i < attachments->size(); ++i) {
            check_file_ref(attachments->at(i));
        }
    } else {
        FUZZ_CHECK(!post.value(attachments_key()).isArray(),
                   "a list of attachments not kept as one");
    }
}

// Whether a value holds a whole number beyond 2^53, which Qt writes out as a double.
bool has_inexact_whole_number(const QJsonValue& value) {
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) {
            if (has_inexact_whole_number(item)) {
                return true;
            }
        }
        return false;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (has_inexact_whole_number(it.value())) {
                return true;
            }
        }
        return false;
    }
    const QVariant number = value.toVariant();
    constexpr qint64 kExact = qint64(1) << 53;
    return value.isDouble() && number.userType() == QMetaType::LongLong &&
           (number.toLongLong() > kExact || number.toLongLong() < -kExact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body = fuzz::bytes_of(data, size);
    QString error;
    const std::optional<QJsonValue> value = decode_api_json(body, &error);
    QString page_error;
    const std::optional<ApiPage> page_read = decode_post_page(body, &page_error);
    FUZZ_CHECK(page_read.has_value() == value.has_value(),
               "the listing's reader and the whole-document reader disagree on taking a page");
    if (!value) {
        FUZZ_CHECK(!error.isEmpty(), "a refused page without a reason");
        FUZZ_CHECK(page_error == error, "a refused page with another reason");
        return 0;
    }
    FUZZ_CHECK(!value->isUndefined(), "an undefined value from a page");
    // What was read, written out again, reads back the same. (Qt's reader takes raw control
    // characters inside strings, which JSON forbids; a key holding a raw NUL then does not
    // compare equal to itself written with an escape, so such pages are left out here. Qt
    // writes whole numbers as doubles: one beyond 2^53 comes back as another number.)
    if (!body.contains('\0') && !has_inexact_whole_number(*value)) {
        const QByteArray written = QJsonDocument(QJsonArray{*value}).toJson(QJsonDocument::Compact);
        QString again_error;
        const std::optional<QJsonValue> again =
            decode_api_json(written.mid(1, written.size() - 2), &again_error);
        FUZZ_CHECK(again && *again == *value, "the page written out reads otherwise");
    }

    FUZZ_CHECK(page_read->is_list == value->isArray(), "a list read as none, or the reverse");
    if (!value->isArray()) {
        FUZZ_CHECK(page_read->other == *value, "an answer that is no list read otherwise");
        return 0;
    }
    const QJsonArray page = value->toArray();
    const QList<PostRecord> records = post_records_of_page(page);
    QList<QJsonObject> objects;
    for (const QJsonValue& item : page) {
        if (item.isObject()) {
            objects << item.toObject();
        }
    }
    FUZZ_CHECK(records.size() == objects.size(), "records lost or made up");
    FUZZ_CHECK(page_read->size == page.size(), "the listing's reader counts the page otherwise");
    FUZZ_CHECK(page_read->posts.size() == objects.size(), "the listing's reader lost posts");
    for (int i = 0; i < objects.size(); ++i) {
        FUZZ_CHECK(records.at(i).to_object() == objects.at(i), "a record that is not its object");
        FUZZ_CHECK(page_read->posts.at(i).to_object() == objects.at(i),
                   "the listing's reader made another record of a post");
        check_record(page_read->posts.at(i));
    }
    return 0;
}
