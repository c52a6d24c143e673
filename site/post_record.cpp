/*
 * Keeps a post in two stores: a JSON object for its ordinary fields and, when the attachments are
 * an array, a list packed as JSON text. Appending serialises an element and notes where its text
 * ends; reading cuts out the slice between two ends and parses it again. The attachments key lives
 * in one store at a time, and lookups try the packed list first. Packed storage is shared between
 * copies until one of them appends.
 */
#include "site/post_record.h"

#include <QJsonDocument>
#include <QVariant>

namespace {

// The compact JSON text of a value. Qt writes every number as a double, so a whole number beyond
// 2^53 would come back as another number: those are written here digit for digit.
void write_json(const QJsonValue& value, QByteArray& out) {
    // Objects and arrays are walked here instead of being handed to Qt, so that a large whole
    // number deep inside them still reaches the Double case.
    switch (value.type()) {
        case QJsonValue::Object: {
            const QJsonObject object = value.toObject();
            out += '{';
            for (auto it = object.begin(); it != object.end(); ++it) {
                if (it != object.begin()) {
                    out += ',';
                }
                write_json(QJsonValue(it.key()), out);
                out += ':';
                write_json(it.value(), out);
            }
            out += '}';
            return;
        }
        case QJsonValue::Array: {
            const QJsonArray array = value.toArray();
            out += '[';
            for (int i = 0; i < array.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                write_json(array.at(i), out);
            }
            out += ']';
            return;
        }
        case QJsonValue::Double:
            if (value.toVariant().userType() == QMetaType::LongLong) {
                out += QByteArray::number(value.toVariant().toLongLong());
                return;
            }
            break;
        case QJsonValue::Undefined:
            out += "null";
            return;
        default:
            break;
    }
    // A scalar is written inside a list and the brackets are cut off: [true] is 6 bytes, of which
    // the 4 from offset 1 are kept.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out.append(wrapped.constData() + 1, wrapped.size() - 2);
}

}  // namespace

JsonTextList::JsonTextList(const QJsonArray& values) {
    for (const QJsonValue& value : values) {
        append(value);
    }
}

QJsonValue JsonTextList::at(int index) const {
    if (index < 0 || index >= size()) {
        return QJsonValue(QJsonValue::Undefined);
    }
    // Qt reads only arrays and objects at the top of a document: the element goes in a list of
    // one.
    const int begin = index == 0 ? 0 : data_->ends[static_cast<std::size_t>(index) - 1];
    // With the texts 7 and "ab" the ends are 1 and 5, so element 1 is the 4 bytes from offset 1.
    const int end = data_->ends[static_cast<std::size_t>(index)];
    QByteArray wrapped;
    wrapped.reserve(end - begin + 2);
    wrapped.append('[').append(data_->text.constData() + begin, end - begin).append(']');
    const QJsonArray one = QJsonDocument::fromJson(wrapped).array();
    // A text that fails to parse gives an empty array and one such as 1,2 gives two elements; both
    // become Null.
    return one.size() == 1 ? one.at(0) : QJsonValue(QJsonValue::Null);
}

void JsonTextList::append(const QJsonValue& value) {
    QByteArray text;
    write_json(value, text);
    append_text(text.constData(), text.size());
}

void JsonTextList::append_text(const char* text, int bytes) {
    Data& data = writable();
    data.text.append(text, bytes);
    data.ends.push_back(data.text.size());
}

JsonTextList::Data& JsonTextList::writable() {
    if (!data_) {
        data_ = std::make_shared<Data>();
    } else if (data_.use_count() > 1) {
        // The other copies keep the old storage; this list moves to its own full copy before it is
        // changed.
        data_ = std::make_shared<Data>(*data_);
    }
    return *data_;
}

QJsonArray JsonTextList::to_array() const {
    QJsonArray values;
    for (int i = 0; i < size(); ++i) {
        values.append(at(i));
    }
    return values;
}

// Counts reserved capacity, not just the bytes in use, and counts storage shared with other copies
// in full.
qint64 JsonTextList::held_bytes() const {
    if (!data_) {
        return 0;
    }
    return data_->text.capacity() + static_cast<qint64>(data_->ends.capacity() * sizeof(int));
}

PostRecord::PostRecord(const QJsonObject& object) : fields_(object) {
    const auto found = fields_.find(attachments_key());
    if (found != fields_.end() && found->isArray()) {
        // The array must be read out before the erase, which invalidates the iterator.
        attachments_ = JsonTextList(found->toArray());
        fields_.erase(found);
    }
}

QJsonValue PostRecord::value(const QString& key) const {
    if (attachments_ && key == attachments_key()) {
        return attachments_->to_array();
    }
    return fields_.value(key);
}

QJsonValue PostRecord::value(QLatin1String key) const {
    return value(QString(key));
}

bool PostRecord::contains(const QString& key) const {
    return (attachments_ && key == attachments_key()) || fields_.contains(key);
}

void PostRecord::insert(const QString& key, const QJsonValue& value) {
    if (key == attachments_key()) {
        if (value.isArray()) {
            set_attachment_list(JsonTextList(value.toArray()));
            return;
        }
        // Without this the old list would hide the new value, since value() looks at the list
        // first.
        attachments_.reset();
    }
    fields_.insert(key, value);
}

void PostRecord::remove(const QString& key) {
    if (key == attachments_key()) {
        attachments_.reset();
    }
    fields_.remove(key);
}

// An empty list still counts as present: contains() is then true and isEmpty() false.
void PostRecord::set_attachment_list(JsonTextList list) {
    fields_.remove(attachments_key());
    attachments_ = std::move(list);
}

QJsonObject PostRecord::to_object() const {
    QJsonObject whole = fields_;
    if (attachments_) {
        whole.insert(attachments_key(), attachments_->to_array());
    }
    return whole;
}
