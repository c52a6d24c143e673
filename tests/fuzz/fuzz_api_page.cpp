// One API page: the body decoded, its post records taken out, and the fields the download
// reads from each record (id, title, content, the main file and the attachments), whatever
// their type or absence.

#include "fuzz_support.h"

#include "engine/post_fields.h"
#include "site/api_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

void check_record(const QJsonObject& post) {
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
    const QJsonValue attachments = post.value(QLatin1String("attachments"));
    if (attachments.isArray()) {
        for (const QJsonValue& attachment : attachments.toArray()) {
            check_file_ref(attachment);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body = fuzz::bytes_of(data, size);
    QString error;
    const std::optional<QJsonValue> value = decode_api_json(body, &error);
    if (!value) {
        FUZZ_CHECK(!error.isEmpty(), "a refused page without a reason");
        return 0;
    }
    FUZZ_CHECK(!value->isUndefined(), "an undefined value from a page");
    // What was read, written out again, reads back the same. (Qt's reader takes raw control
    // characters inside strings, which JSON forbids; a key holding a raw NUL then does not
    // compare equal to itself written with an escape, so such pages are left out here.)
    if (!body.contains('\0')) {
        const QByteArray written = QJsonDocument(QJsonArray{*value}).toJson(QJsonDocument::Compact);
        QString again_error;
        const std::optional<QJsonValue> again =
            decode_api_json(written.mid(1, written.size() - 2), &again_error);
        FUZZ_CHECK(again && *again == *value, "the page written out reads otherwise");
    }

    if (!value->isArray()) {
        return 0;
    }
    const QJsonArray page = value->toArray();
    const QList<QJsonObject> records = post_records_of_page(page);
    int objects = 0;
    for (const QJsonValue& item : page) {
        objects += item.isObject() ? 1 : 0;
    }
    FUZZ_CHECK(records.size() == objects, "records lost or made up");
    for (const QJsonObject& record : records) {
        check_record(record);
    }
    return 0;
}
