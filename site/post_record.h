#pragma once

// A post of the listing as the download reads it. Its fields are a JSON object, all but one: a
// post may list a million attachments, and a document tree of them takes some 300 bytes each,
// so a list of attachments is kept as the compact JSON text of each element in one shared buffer
// and an element is decoded only when it is read. Copies share their storage; a change to one
// copy leaves the others as they were. Not to be changed from two threads at once.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// A list of JSON values held as their compact JSON texts, one after the other.
class JsonTextList {
  public:
    JsonTextList() = default;
    explicit JsonTextList(const QJsonArray& values);

    int size() const { return data_ ? static_cast<int>(data_->ends.size()) : 0; }
    bool isEmpty() const { return size() == 0; }

    // Element `index`, decoded; Undefined when there is no such element.
    QJsonValue at(int index) const;

    void append(const QJsonValue& value);
    // Appends the JSON text of one value. The text must hold exactly one valid JSON value (the
    // page reader writes it from what it parsed); a text that does not reads back as Null.
    void append_text(const char* text, int bytes);

    QJsonArray to_array() const;
    // The bytes the list holds (its texts and their ends), for the memory it takes.
    qint64 held_bytes() const;

    bool operator==(const JsonTextList& other) const { return to_array() == other.to_array(); }

  private:
    struct Data {
        QByteArray text;
        std::vector<int> ends;  // where each element's text ends in `text`
    };
    Data& writable();

    std::shared_ptr<Data> data_;
};

class PostRecord {
  public:
    PostRecord() = default;
    // Takes an object apart: its list of attachments, when it has one, goes into the compact
    // form. Implicit, so that a record written as a JSON object serves wherever a post does.
    PostRecord(const QJsonObject& object);  // NOLINT(google-explicit-constructor)

    // A field's value; Undefined when absent. A list of attachments is decoded whole when asked
    // for by name: the download reads it element by element through attachment_list().
    QJsonValue value(const QString& key) const;
    QJsonValue value(QLatin1String key) const;
    QJsonValue operator[](const QString& key) const { return value(key); }
    bool contains(const QString& key) const;
    bool isEmpty() const { return fields_.isEmpty() && !attachments_; }

    void insert(const QString& key, const QJsonValue& value);
    void remove(const QString& key);

    // The post's attachments when they are a list; null when the field is absent or holds
    // another value (which value() then gives).
    const JsonTextList* attachment_list() const { return attachments_ ? &*attachments_ : nullptr; }
    void set_attachment_list(JsonTextList list);

    // Every field but a list of attachments.
    const QJsonObject& fields() const { return fields_; }
    // The whole record as one object (its attachments decoded).
    QJsonObject to_object() const;

    bool operator==(const PostRecord& other) const { return to_object() == other.to_object(); }
    bool operator!=(const PostRecord& other) const { return !(*this == other); }

  private:
    QJsonObject fields_;
    std::optional<JsonTextList> attachments_;
};

// The key under which a post lists its attachments.
inline QString attachments_key() {
    return QStringLiteral("attachments");
}
