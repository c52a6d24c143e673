#pragma once

// Reading one page of the post listing. A page is parsed event by event, and the posts of a list
// become post records as they are read: no document tree of the whole page stands in between,
// so a page of 45 MB (one post with a million attachments) takes little more than its own bytes.

#include "site/post_record.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

struct ApiPage {
    // Whether the answer is a list; how many elements it holds; its objects, in order.
    bool is_list = false;
    int size = 0;
    QList<PostRecord> posts;
    // The answer when it is not a list (an error object, a bare string, null).
    QJsonValue other;
    // Read event by event; false when the page had to be read whole (see decode_post_page).
    bool read_by_events = true;
};

// Decodes the body of a listing answer. Any one JSON value may stand there; nothing, with the
// reason in `error`, for invalid JSON or a body holding no value or several. A body that the
// event reader cannot take (an escape of half a surrogate pair, say, which the API's own
// encoder may write) is read as the answers of other requests are (decode_api_json), so both
// accept and refuse the same bodies.
std::optional<ApiPage> decode_post_page(const QByteArray& body, QString* error);

// The same page from an answer read whole.
ApiPage api_page_of(const QJsonValue& value);
