#include "site/api_page.h"

#include "site/api_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVariant>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vector>

namespace {

// Deeper values are left to the whole-answer reader, which has its own limit.
constexpr std::size_t kMaxDepth = 256;

// Builds the page from the reader's events. Containers under construction stand on a stack;
// the elements of a post's list of attachments are written straight back out as compact JSON
// texts.
class PageBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PageBuilder> {
  public:
    PageBuilder() : writer_(text_) {}

    ApiPage take_page() {
        if (!page_.is_list) {
            page_.other = root_;
        }
        return std::move(page_);
    }

    // ---- the reader's events ----
    bool Null() {
        return scalar([] { return QJsonValue(QJsonValue::Null); },
                      [this] { return writer_.Null(); });
    }
    bool Bool(bool b) {
        return scalar([b] { return QJsonValue(b); }, [&] { return writer_.Bool(b); });
    }
    // A number comes as its text and is read as the whole-document reader reads it (whole
    // numbers in the signed 64-bit range exactly, the rest as doubles; one out of range is an
    // error), so both agree on every number; inside an attachment it is written as it came.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        const std::optional<QJsonValue> value = number_value(text, length);
        if (!value) {
            return false;
        }
        // Qt keeps a whole number beyond 2^53 exactly only in a document it read itself (it
        // goes through a double when put into another object or list): such a page is read
        // whole unless the number stands inside an attachment, which is kept as its text.
        if (!writing() && !exact_in_a_container(*value)) {
            return false;
        }
        return scalar([&value] { return *value; },
                      [&] { return writer_.RawValue(text, length, rapidjson::kNumberType); });
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (holds_a_lone_surrogate(text, length)) {
            return false;
        }
        return scalar([&] { return QJsonValue(QString::fromUtf8(text, static_cast<int>(length))); },
                      [&] { return writer_.String(text, length); });
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (holds_a_lone_surrogate(text, length)) {
            return false;
        }
        if (writing()) {
            return writer_.Key(text, length);
        }
        stack_.back().key = QString::fromUtf8(text, static_cast<int>(length));
        return true;
    }
    bool StartObject() { return start(Frame::Object); }
    bool EndObject(rapidjson::SizeType) { return end(Frame::Object); }
    bool StartArray() { return start(Frame::Array); }
    bool EndArray(rapidjson::SizeType) { return end(Frame::Array); }

  private:
    struct Frame {
        enum Kind { PageList, Post, Attachments, Array, Object };
        Kind kind = Array;
        QString key;  // the member being read (Object, Post)
        QJsonArray array;
        QJsonObject object;
        PostRecord post;
        JsonTextList attachments;
    };

    static std::optional<QJsonValue> number_value(const char* text, rapidjson::SizeType length) {
        QByteArray wrapped;
        wrapped.reserve(static_cast<int>(length) + 2);
        wrapped.append('[').append(text, static_cast<int>(length)).append(']');
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
        if (error.error != QJsonParseError::NoError || document.array().size() != 1) {
            return std::nullopt;
        }
        return document.array().at(0);
    }

    // The reader turns the escape of a lone low surrogate (\udc00 to \udfff) into the bytes of
    // a code point UTF-8 has not got (0xED 0xB0 to 0xBF ...); the whole-document reader keeps it
    // as a lone UTF-16 unit. Such a page is read whole.
    static bool holds_a_lone_surrogate(const char* text, rapidjson::SizeType length) {
        for (rapidjson::SizeType i = 0; i + 1 < length; ++i) {
            if (static_cast<unsigned char>(text[i]) == 0xED &&
                static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
                return true;
            }
        }
        return false;
    }

    static bool exact_in_a_container(const QJsonValue& number) {
        const QVariant variant = number.toVariant();
        if (variant.userType() != QMetaType::LongLong) {
            return true;
        }
        constexpr qint64 kExact = qint64(1) << 53;
        const qint64 whole = variant.toLongLong();
        return whole <= kExact && whole >= -kExact;
    }

    // Inside a list of attachments every event goes to the writer.
    bool writing() const { return !stack_.empty() && stack_.back().kind == Frame::Attachments; }

    // A value that is no container: written inside a list of attachments, else made and added.
    template <typename Make, typename Write>
    bool scalar(Make make, Write write) {
        if (writing()) {
            if (!write()) {
                return false;
            }
            end_of_attachment_value();
            return true;
        }
        add(make());
        return true;
    }

    // After a value written inside a list of attachments: at the list's own level it is one
    // element, complete.
    void end_of_attachment_value() {
        if (writer_depth_ == 0) {
            Frame& list = stack_.back();
            list.attachments.append_text(text_.GetString(), static_cast<int>(text_.GetSize()));
            text_.Clear();
            writer_.Reset(text_);
        }
    }

    bool start(Frame::Kind container) {
        if (stack_.size() + writer_depth_ >= kMaxDepth) {
            return false;
        }
        if (writing()) {
            ++writer_depth_;
            return container == Frame::Object ? writer_.StartObject() : writer_.StartArray();
        }
        Frame frame;
        frame.kind = container;
        if (stack_.empty() && container == Frame::Array) {
            frame.kind = Frame::PageList;
            page_.is_list = true;
        } else if (!stack_.empty() && stack_.back().kind == Frame::PageList &&
                   container == Frame::Object) {
            frame.kind = Frame::Post;
        } else if (!stack_.empty() && stack_.back().kind == Frame::Post &&
                   container == Frame::Array && stack_.back().key == attachments_key()) {
            frame.kind = Frame::Attachments;
        }
        stack_.push_back(std::move(frame));
        return true;
    }

    bool end(Frame::Kind container) {
        if (writer_depth_ > 0) {
            --writer_depth_;
            if (!(container == Frame::Object ? writer_.EndObject() : writer_.EndArray())) {
                return false;
            }
            end_of_attachment_value();
            return true;
        }
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        switch (frame.kind) {
            case Frame::PageList:
                return true;
            case Frame::Post:
                page_.posts.append(std::move(frame.post));
                ++page_.size;
                return true;
            case Frame::Attachments:
                stack_.back().post.set_attachment_list(std::move(frame.attachments));
                return true;
            case Frame::Array:
                add(frame.array);
                return true;
            case Frame::Object:
                add(frame.object);
                return true;
        }
        return false;
    }

    // A complete value (not inside a list of attachments) joins its container.
    void add(const QJsonValue& value) {
        if (stack_.empty()) {
            root_ = value;
            return;
        }
        Frame& top = stack_.back();
        switch (top.kind) {
            case Frame::PageList:
                ++page_.size;  // not a post: counted, not kept
                break;
            case Frame::Post:
                top.post.insert(top.key, value);
                break;
            case Frame::Array:
                top.array.append(value);
                break;
            case Frame::Object:
                top.object.insert(top.key, value);
                break;
            case Frame::Attachments:
                break;  // written, never added
        }
    }

    std::vector<Frame> stack_;
    rapidjson::StringBuffer text_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
    std::size_t writer_depth_ = 0;  // containers open inside the current attachment
    QJsonValue root_;
    ApiPage page_;
};

}  // namespace

ApiPage api_page_of(const QJsonValue& value) {
    ApiPage page;
    if (!value.isArray()) {
        page.other = value;
        return page;
    }
    const QJsonArray list = value.toArray();
    page.is_list = true;
    page.size = list.size();
    page.posts = post_records_of_page(list);
    return page;
}

std::optional<ApiPage> decode_post_page(const QByteArray& body, QString* error) {
    {
        PageBuilder builder;
        rapidjson::MemoryStream stream(body.constData(), static_cast<std::size_t>(body.size()));
        rapidjson::Reader reader;
        constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                                    rapidjson::kParseIterativeFlag |
                                    rapidjson::kParseNumbersAsStringsFlag;
        // The reader takes a NUL byte for the end of its input: a page read to its last byte
        // or none.
        if (!reader.Parse<kFlags>(stream, builder).IsError() &&
            stream.Tell() == static_cast<std::size_t>(body.size())) {
            return builder.take_page();
        }
    }
    const std::optional<QJsonValue> value = decode_api_json(body, error);
    if (!value) {
        return std::nullopt;
    }
    ApiPage page = api_page_of(*value);
    page.read_by_events = false;
    return page;
}
