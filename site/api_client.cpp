/*
 * Fetches one page of a creator's post listing, or one post's comments, as JSON over HTTP, and
 * turns the pages into a lazy sequence of post batches. Both requests go through fetch_json, which
 * repeats fetch_json_once after passing failures. PostBatches::State drives the listing: each
 * next() call fetches a page in site order, or in manga mode the first call collects every page,
 * sorts the posts oldest first and later calls hand out slices. Manga post texts may wait in a
 * PostTexts spool file and must be restored before use. Cancel and pause flags are looked at
 * between steps and during waits.
 */
#include "site/api_client.h"

#include "site/addresses.h"
#include "site/api_page.h"
#include "site/cookies.h"
#include "site/site_config.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTemporaryFile>
#include <QUrl>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <numeric>
#include <typeinfo>

namespace {

// Larger than any real page of 50 posts, small enough to keep a misbehaving server in check.
constexpr qint64 MAX_API_BODY_BYTES = 64 * 1024 * 1024;
// Enough bytes for the 200-character excerpt even when every character takes four bytes.
constexpr qint64 EXCERPT_BYTES = API_BODY_EXCERPT_CHARS * 4 + 16;

// An empty logger drops the line, so callers never have to test for one.
void log_line(const ApiLogger& logger, const QString& line) {
    if (logger) {
        logger(line);
    }
}

// The default logger that download_from_api installs. The flush makes each line show at once even
// when standard output is a pipe or a file and therefore buffered.
void print_to_stdout(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The diagnostic that goes with an "unexpected error" log line: to standard error only.
void report_unexpected(const char* where, const std::exception& error) {
    std::fprintf(stderr, "Unexpected error in %s: %s (%s)\n", where, error.what(),
                 typeid(error).name());
    std::fflush(stderr);
}

// A missing flag counts as not set, so a caller that passes no cancel or pause flag simply gets
// neither behaviour.
bool is_set(const EventFlagPtr& flag) {
    return flag && flag->is_set();
}

// Holds while the pause flag is set, looking at the flags every poll interval. Returns true when
// the wait ended because the cancellation flag was set.
bool wait_while_paused(const EventFlagPtr& pause_event, const EventFlagPtr& cancellation_event) {
    return wait_out_pause(PauseHold(pause_event.get(), cancellation_event.get(), API_PAUSE_POLL)) ==
           PauseHoldEnd::Stopped;
}

// Decodes first and cuts afterwards, so the limit counts UTF-16 units rather than bytes and the
// cut does not split a UTF-8 sequence of the body.
QString excerpt(const QByteArray& body) {
    return QString::fromUtf8(body).left(API_BODY_EXCERPT_CHARS);
}

// Any JSON value may stand at the top of a body (an error object, a bare string, null), but the
// Qt parser accepts only arrays and objects there. Wrapping the body in a one-element array lets
// it read every value; a body holding no value or several is rejected.
std::optional<QJsonValue> decode_json(const QByteArray& body, QString* error) {
    // A body of null becomes [null] and gives one value; an empty body becomes [] and is refused
    // below; a body of 1,2 becomes [1,2] and is refused as holding two values. The two reserved
    // bytes are the brackets.
    QByteArray wrapped;
    wrapped.reserve(body.size() + 2);
    wrapped.append('[').append(body).append(']');
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1 at character %2")
                     .arg(parse_error.errorString(),
                          QString::number(std::max(0, parse_error.offset - 1)));
        return std::nullopt;
    }
    // The value count is the only thing left to check here: the wrapped text parsed, but it may
    // still hold none or several values. Exactly one means that the body itself was a single JSON
    // value.
    const QJsonArray array = document.array();
    if (array.size() != 1) {
        *error = array.isEmpty() ? QStringLiteral("no JSON value in the response")
                                 : QStringLiteral("more than one JSON value in the response");
        return std::nullopt;
    }
    return array.at(0);
}

// The wording of one kind of API request in its log lines and failure texts.
struct FetchWording {
    QString cancelled_before;        // logged when cancelled before the request
    QString cancelled_failure;       // the failure text of a cancellation
    QString paused;                  // logged when the pause flag holds the request
    QString cancelled_while_paused;  // logged when cancelled during that wait
    QString resumed;                 // logged when the wait is over
    QString subject;                 // "offset 50" or "comments for post 7"
    QString decode_source;           // "offset 50" or "comments API for post 7"
    QString fetching;                // logged just before the request goes out
    QString wrong_type;              // the warning's opening words, up to the content type
    bool post_page = false;          // a page of the post listing (read into post records)
};

// Every failed request is built here: a null value together with the error text. Callers add
// http_status and cause afterwards where they know them.
ApiResult failure(const QString& text) {
    ApiResult result;
    result.value = QJsonValue();
    result.error = text;
    return result;
}

// One request of a page. *transport_error tells the caller whether the failure is one worth
// asking again for.
ApiResult fetch_json_once(const QString& url, const RequestHeaders& headers, int read_timeout_ms,
                          const ApiLogger& logger, const EventFlagPtr& cancellation_event,
                          const EventFlagPtr& pause_event,
                          const std::optional<net::CookieMap>& cookies, const FetchWording& wording,
                          net::DownloadNetwork* network, net::HttpError* transport_error) {
    // Cancellation is tested before the pause, so a request that is already cancelled returns at
    // once instead of first waiting for a pause to end.
    if (is_set(cancellation_event)) {
        log_line(logger, wording.cancelled_before);
        return failure(wording.cancelled_failure);
    }
    // The pause is waited out before anything is sent. Without a pause none of the three pause
    // lines is logged, and a cancel during the wait ends the request with the same failure text as
    // a cancel before it.
    if (is_set(pause_event)) {
        log_line(logger, wording.paused);
        if (wait_while_paused(pause_event, cancellation_event)) {
            log_line(logger, wording.cancelled_while_paused);
            return failure(wording.cancelled_failure);
        }
        log_line(logger, wording.resumed);
    }
    log_line(logger, wording.fetching);

    // Exceptions thrown from here on become an ordinary failure result. The log lines above stand
    // outside, so an exception from the logger there travels up to the listing loops, which have
    // their own handlers.
    try {
        net::HttpRequest request;
        request.url = url;
        request.headers = headers;
        request.cookies = cookies;
        request.cookie_domains = site_config::site_cookie_domains();
        request.connect_timeout_ms = API_CONNECT_TIMEOUT_MS;
        request.read_timeout_ms = read_timeout_ms;
        // A cancel ends a page that trickles in at once, not after its time-out.
        if (cancellation_event) {
            // The request gets raw pointers to both flags. They stay valid because the caller's
            // shared flag pointers outlive this blocking call.
            request.stop_flags.push_back(cancellation_event.get());
        }
        request.pause_flag = pause_event.get();
        request.network = network;
        request.traffic = net::Traffic::Api;
        request.log = logger;

        // Translates a network error for two readers: error is the full text with the address for
        // the log, cause a few words for the final message. It also copies the error out, which is
        // what fetch_json consults to decide on a retry. It serves failures both of opening the
        // request and of reading the body.
        const auto transport_failure = [&](const net::HttpError& error) {
            *transport_error = error;
            // A cancel noticed inside the network layer gives the same text as one noticed before
            // the request, so callers treat the two alike.
            if (error.kind == net::HttpErrorKind::Cancelled) {
                return failure(wording.cancelled_failure);
            }
            if (error.kind == net::HttpErrorKind::Timeout) {
                // A time-out with a proxy named in the error is blamed on the proxy, not on the
                // site, since the site may never have been reached.
                ApiResult result = failure(
                    QStringLiteral("Timeout fetching %1 from %2").arg(wording.subject, url));
                result.cause =
                    error.proxy.isEmpty()
                        ? QStringLiteral("%1 did not answer in time").arg(QUrl(url).host())
                        : QStringLiteral("could not connect to the proxy %1").arg(error.proxy);
                return result;
            }
            // The three values go in through a single arg() call, which replaces all markers in
            // one pass. A percent escape in the address, such as %20, is therefore not mistaken
            // for a marker.
            QString text = QStringLiteral("Error fetching %1 from %2: %3")
                               .arg(wording.subject, url, error.message);
            if (error.kind == net::HttpErrorKind::HttpStatus) {
                text += QStringLiteral(" (Status: %1, Body: %2)")
                            .arg(QString::number(error.status), error.body_excerpt);
            }
            ApiResult result = failure(text);
            // The order of the cases matters: an HTTP status proves that an answer came back, so
            // it wins over the proxy; a named proxy wins over a plain connection failure; whatever
            // is left counts as an answer that could not be read.
            if (error.kind == net::HttpErrorKind::HttpStatus) {
                result.http_status = error.status;
                result.cause = QStringLiteral("HTTP %1").arg(error.status);
            } else if (!error.proxy.isEmpty()) {
                result.cause = QStringLiteral("could not connect to the proxy %1").arg(error.proxy);
            } else if (error.kind == net::HttpErrorKind::Connection) {
                result.cause = QStringLiteral("could not connect to %1").arg(QUrl(url).host());
            } else {
                result.cause =
                    QStringLiteral("the answer of %1 could not be read").arg(QUrl(url).host());
            }
            return result;
        };

        // A response object comes back even when the request failed, so ok() has to be asked
        // before the headers or the body are used.
        net::HttpResponse response = net::http_get(request);
        if (!response.ok()) {
            return transport_failure(response.error());
        }

        // The header is lower-cased and searched rather than compared whole, because it may carry
        // a parameter, as in "application/json; charset=utf-8".
        const QString content_type =
            response.headers().value(QStringLiteral("Content-Type")).toLower();
        if (!content_type.contains(QLatin1String("application/json"))) {
            // Only the start of the body is read, enough for the log excerpt, and the response is
            // closed without fetching the rest of what may be a large HTML page.
            QByteArray head;
            response.read(head, EXCERPT_BYTES);
            response.close();
            log_line(logger, QStringLiteral("%1%2. Body: %3")
                                 .arg(wording.wrong_type, content_type, excerpt(head)));
            // This is not an error result: the value is an empty list, so it is not retried and a
            // listing ends as if the page were empty. The wrong_content_type flag is what lets a
            // caller tell it from a real empty page.
            ApiResult empty;
            empty.value = QJsonArray();
            empty.wrong_content_type = true;
            return empty;
        }

        // The body arrives only now, so the connection can still break, time out or be cancelled
        // here. That is why ok() is asked a second time before the bytes are decoded.
        const QByteArray body = response.read_all(MAX_API_BODY_BYTES);
        if (!response.ok()) {
            return transport_failure(response.error());
        }
        QString decode_error;
        // Captures by reference, so decode_error is read when the lambda is called, after one of
        // the two decoders below has filled it.
        const auto decode_failure = [&] {
            ApiResult result =
                failure(QStringLiteral("Error decoding JSON from %1 (%2): %3. Response text: %4")
                            .arg(wording.decode_source, url, decode_error, excerpt(body)));
            result.cause = QStringLiteral("the site's answer was not valid JSON");
            return result;
        };
        // A listing page is decoded straight into post records. For a list, value is then just an
        // empty array that marks the type; the posts are in posts and their number in list_size.
        // Judging emptiness by value would make every page look empty. Any other JSON, such as an
        // error object, is passed on in value.
        if (wording.post_page) {
            std::optional<ApiPage> page = decode_post_page(body, &decode_error);
            if (!page) {
                return decode_failure();
            }
            ApiResult result;
            result.value = page->is_list ? QJsonValue(QJsonArray()) : page->other;
            result.posts = std::move(page->posts);
            result.list_size = page->size;
            return result;
        }
        // Comments take the general route: the whole decoded value is handed back, whatever its
        // type, and the caller checks it.
        std::optional<QJsonValue> value = decode_json(body, &decode_error);
        if (!value) {
            return decode_failure();
        }
        ApiResult result;
        result.value = *value;
        return result;
    } catch (const std::exception& error) {
        return failure(QStringLiteral("Unexpected error fetching %1 (%2): %3")
                           .arg(wording.subject, url, QString::fromUtf8(error.what())));
    }
}

// A page request that failed on the way (the network, a time-out, a server error) is asked again
// a few times, waiting longer each time; one the server refused (4xx) or could not be read as
// JSON is not. A rate-limit answer is waited out inside the request itself (see
// net::DownloadNetwork); one that still stands after that many answers is not asked again.
bool worth_asking_again(const net::HttpError& error) {
    return error.is_retryable() ||
           (error.kind == net::HttpErrorKind::HttpStatus && error.status >= 500);
}

// Waits before the next attempt, held longer while the download is paused. True when the
// cancellation flag ended the wait.
bool wait_before_retry(std::chrono::milliseconds wait, const EventFlagPtr& pause_event,
                       const EventFlagPtr& cancellation_event) {
    // The steady clock keeps the wait right when the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (is_set(cancellation_event)) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // Both conditions must hold: the time is up and nothing is paused. A pause that outlasts
        // the wait therefore holds the retry back, while a pause that ends earlier adds nothing to
        // it.
        if (now >= until && !is_set(pause_event)) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // Once the time is up, left is zero or negative, so the plain poll interval is used while
        // the pause lasts. Before that the sleep is cut to the time remaining, so the last step
        // does not overshoot. Setting the cancel flag ends the sleep early.
        sleep_unless_set(cancellation_event.get(),
                         now >= until ? API_PAUSE_POLL : std::min(left, API_PAUSE_POLL));
    }
}

// The retry loop around fetch_json_once. It makes one first attempt and at most API_PAGE_RETRIES
// more, and hands back the result of the last attempt as it stands, error text and cause included.
ApiResult fetch_json(const QString& url, const RequestHeaders& headers, int read_timeout_ms,
                     const ApiLogger& logger, const EventFlagPtr& cancellation_event,
                     const EventFlagPtr& pause_event, const std::optional<net::CookieMap>& cookies,
                     const FetchWording& wording, net::DownloadNetwork* network) {
    // A request outside a download still waits out its own rate limits.
    std::unique_ptr<net::DownloadNetwork> own_network;
    // The private network object lives until this function returns, so it spans all attempts and
    // the rate-limit state it holds carries over from one to the next.
    if (network == nullptr) {
        net::DownloadNetwork::Options options;
        options.share_connections = false;
        own_network = std::make_unique<net::DownloadNetwork>(options);
        network = own_network.get();
    }
    const net::RateLimitPolicy& policy = network->rate_limits().policy();
    std::chrono::milliseconds backoff = policy.first_backoff;
    for (int retry = 1;; ++retry) {
        // Fresh for every attempt, so the error of an earlier attempt cannot influence the
        // decision about this one.
        net::HttpError transport_error;
        ApiResult result =
            fetch_json_once(url, headers, read_timeout_ms, logger, cancellation_event, pause_event,
                            cookies, wording, network, &transport_error);
        // With API_PAGE_RETRIES at 3, for example, attempts 1 to 3 may be followed by another and
        // the fourth is final, because retry is then 4. A cancellation is returned at once,
        // whatever the transport error says.
        if (result.ok() || retry > API_PAGE_RETRIES || result.is_cancellation() ||
            !worth_asking_again(transport_error)) {
            return result;
        }
        // Rounded up for the log line only: a wait of 1500 ms is announced as 2 s. The wait itself
        // uses the exact value.
        const auto wait_seconds = std::chrono::ceil<std::chrono::seconds>(backoff).count();
        log_line(logger, QStringLiteral("   ⚠️ %1 Asking again in %2 s (retry %3/%4).")
                             .arg(*result.error)
                             .arg(wait_seconds)
                             .arg(retry)
                             .arg(API_PAGE_RETRIES));
        if (wait_before_retry(backoff, pause_event, cancellation_event)) {
            log_line(logger, wording.cancelled_before);
            return failure(wording.cancelled_failure);
        }
        // The wait doubles after each failure up to the policy's limit. Starting at 2 s with a
        // limit of 5 s, the waits would be 2, 4, 5 and 5 s.
        backoff = std::min(backoff * 2, policy.longest_backoff);
    }
}

// Elements that are not objects are skipped, so the result can be shorter than the page, or empty
// for a page that has entries.
QList<PostRecord> objects_of(const QJsonArray& page) {
    QList<PostRecord> records;
    records.reserve(page.size());
    for (const QJsonValue& value : page) {
        if (value.isObject()) {
            records.append(value.toObject());
        }
    }
    return records;
}

// The fields of a post record that the download reads (id, title, the files and the two dates,
// and its text when asked for): the manga listing keeps only these while it collects every page
// for the sort. A field left out is never inserted: a removed value's bytes would stay in the
// object's storage.
PostRecord fields_read_by_the_download(const PostRecord& post, bool with_content) {
    static const QStringList kept = {QStringLiteral("id"),          QStringLiteral("title"),
                                     QStringLiteral("content"),     QStringLiteral("file"),
                                     QStringLiteral("attachments"), QStringLiteral("published"),
                                     QStringLiteral("added")};
    // Builds a new record from the wanted fields instead of deleting the others from a copy. A key
    // that the post lacks stays absent rather than becoming null, so later contains() tests give
    // the same answer as on the full record.
    PostRecord slim;
    for (const QString& key : kept) {
        if (!with_content && key == QLatin1String("content")) {
            continue;
        }
        const auto found = post.fields().constFind(key);
        if (found != post.fields().constEnd()) {
            slim.insert(key, *found);
        }
    }
    // The attachment list can be held apart from the plain fields, so the loop above would miss it
    // and it is carried over separately.
    if (const JsonTextList* attachments = post.attachment_list()) {
        slim.set_attachment_list(*attachments);
    }
    return slim;
}

// Turns a scalar JSON value into text, so that an id sent as a number and one sent as a string
// compare equal: 1001 and "1001" both give 1001. Null, a missing value, an array and an object
// give an empty text.
QString text_of(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Qt's JSON numbers are read here as doubles. Below 9.0e15, which is under 2^53, a whole
        // double is exact and converts to qint64 without loss, so it prints as plain digits.
        // Larger or fractional numbers are printed with 17 significant digits, which is enough to
        // identify the double.
        if (std::floor(number) == number && std::fabs(number) < 9.0e15) {
            return QString::number(static_cast<qint64>(number));
        }
        return QString::number(number, 'g', 17);
    }
    if (value.isBool()) {
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return QString();
}

}  // namespace

// The Accept header asks for the one content type that fetch_json_once goes on to decode.
RequestHeaders api_list_headers() {
    return {{QStringLiteral("User-Agent"), QStringLiteral("Mozilla/5.0")},
            {QStringLiteral("Accept"), QStringLiteral("application/json")}};
}

// Gives the type name for the messages about an answer that should have been a list. Undefined
// leaves the switch and shares the final return.
QString json_type_name(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Array:
            return QStringLiteral("array");
        case QJsonValue::Object:
            return QStringLiteral("object");
        case QJsonValue::String:
            return QStringLiteral("string");
        case QJsonValue::Double:
            return QStringLiteral("number");
        case QJsonValue::Bool:
            return QStringLiteral("boolean");
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Undefined:
            break;
    }
    return QStringLiteral("undefined");
}

std::optional<QJsonValue> decode_api_json(const QByteArray& body, QString* error) {
    return decode_json(body, error);
}

QList<PostRecord> post_records_of_page(const QJsonArray& page) {
    return objects_of(page);
}

// Both overloads go through text_of, so ids can be compared as text whichever form a post is held
// in. A post without an id gives an empty text.
QString post_id_text(const QJsonObject& post) {
    return text_of(post.value(QLatin1String("id")));
}

QString post_id_text(const PostRecord& post) {
    return text_of(post.value(QLatin1String("id")));
}

namespace {

// The ids of a page's posts, in order: the mark of a page that comes back again.
QStringList ids_of(const QList<PostRecord>& records) {
    // A record without an id adds an empty text instead of being skipped, so the list keeps one
    // entry per record and the positions still match.
    QStringList ids;
    ids.reserve(records.size());
    for (const PostRecord& record : records) {
        ids << post_id_text(record);
    }
    return ids;
}

}  // namespace

// Fetches a single page despite its name: the loops in PostBatches::State do the paging. It only
// prepares the address and the wording; post_page makes the result come back as post records.
ApiResult fetch_posts_paginated(const QString& api_url_base, const RequestHeaders& headers,
                                qint64 offset, const ApiLogger& logger,
                                const EventFlagPtr& cancellation_event,
                                const EventFlagPtr& pause_event,
                                const std::optional<net::CookieMap>& cookies_dict,
                                net::DownloadNetwork* network) {
    const QString offset_text = QString::number(offset);
    FetchWording wording;
    wording.cancelled_before = QStringLiteral("   Fetch cancelled before request.");
    wording.cancelled_failure = QStringLiteral("Fetch operation cancelled by user.");
    wording.paused = QStringLiteral("   Post fetching paused...");
    wording.cancelled_while_paused = QStringLiteral("   Post fetching cancelled while paused.");
    wording.resumed = QStringLiteral("   Post fetching resumed.");
    wording.subject = QStringLiteral("offset ") + offset_text;
    wording.decode_source = wording.subject;
    wording.wrong_type = QStringLiteral("⚠️ Unexpected content type from API: ");
    wording.post_page = true;

    const QString url = api_page_address(api_url_base, offset);
    // The page number is derived from the offset and is meant for the reader: with 50 posts a
    // page, offset 100 is shown as page 3. An offset between two page starts is rounded down.
    wording.fetching = QStringLiteral("   Fetching: %1 (Page approx. %2)")
                           .arg(url, QString::number(offset / API_PAGE_SIZE + 1));
    return fetch_json(url, headers, API_LIST_READ_TIMEOUT_MS, logger, cancellation_event,
                      pause_event, cookies_dict, wording, network);
}

// Uses the same request path as the listing, with its own wording and read time-out. Since
// post_page stays false, the comments arrive as a plain JSON value in value, and posts is not
// filled.
ApiResult fetch_post_comments(const QString& api_domain, const QString& service,
                              const QString& user_id, const QString& post_id,
                              const RequestHeaders& headers, const ApiLogger& logger,
                              const EventFlagPtr& cancellation_event,
                              const EventFlagPtr& pause_event,
                              const std::optional<net::CookieMap>& cookies_dict,
                              net::DownloadNetwork* network) {
    const QString url = comments_address(api_domain, service, user_id, post_id);
    FetchWording wording;
    wording.cancelled_before = QStringLiteral("   Comment fetch cancelled before request.");
    wording.cancelled_failure = QStringLiteral("Comment fetch operation cancelled by user.");
    wording.paused = QStringLiteral("   Comment fetching paused...");
    wording.cancelled_while_paused = QStringLiteral("   Comment fetching cancelled while paused.");
    wording.resumed = QStringLiteral("   Comment fetching resumed.");
    wording.subject = QStringLiteral("comments for post ") + post_id;
    wording.decode_source = QStringLiteral("comments API for post ") + post_id;
    wording.fetching = QStringLiteral("   Fetching comments: ") + url;
    wording.wrong_type = QStringLiteral("⚠️ Unexpected content type from comments API: ");
    return fetch_json(url, headers, API_COMMENTS_READ_TIMEOUT_MS, logger, cancellation_event,
                      pause_event, cookies_dict, wording, network);
}

// ----------------------------------------------------------------------------------------------
// The post listing

namespace {

// The manga-mode sort key: the date text (published, else added, else the earliest possible
// date) and the id as a whole number. ISO 8601 texts sort in time order character by character.
struct MangaSortKey {
    QString date;
    qint64 number = 0;

    // Dates decide first and ids only break ties. Ids are compared as numbers because as text "10"
    // would come before "9"; of two posts with the same date, number 9 therefore sorts ahead of
    // number 10.
    bool operator<(const MangaSortKey& other) const {
        const int by_date = QString::compare(date, other.date, Qt::CaseSensitive);
        if (by_date != 0) {
            return by_date < 0;
        }
        return number < other.number;
    }
};

// Builds the key from the slimmed record, so id, published and added must stay among the fields
// that fields_read_by_the_download keeps. Each fallback logs a warning, hence the caller computes
// a key once per post and not inside the comparison.
MangaSortKey manga_sort_key(const PostRecord& post, const ApiLogger& logger) {
    const QString id = post_id_text(post);
    MangaSortKey key;
    const QString published = text_of(post.value(QLatin1String("published")));
    const QString added = text_of(post.value(QLatin1String("added")));
    if (!published.isEmpty()) {
        key.date = published;
    } else if (!added.isEmpty()) {
        key.date = added;
        log_line(logger,
                 QStringLiteral("    ⚠️ Post ID %1 missing 'published' date, using 'added' "
                                "date '%2' for primary sorting.")
                     .arg(id, added));
    } else {
        // Sorts before any real ISO date because texts are compared character by character, so
        // posts without a date come first.
        key.date = QStringLiteral("0000-00-00T00:00:00");
        log_line(logger,
                 QStringLiteral("    ⚠️ Post ID %1 missing both 'published' and 'added' "
                                "dates. Placing at start of sort (using default earliest "
                                "date).")
                     .arg(id));
    }

    // A post with no id at all counts as 0 without a warning. An id that is present but not a
    // whole number, including null, which becomes an empty text, also gives 0 but is logged.
    const QString number_text = post.contains(QLatin1String("id")) ? id : QStringLiteral("0");
    bool ok = false;
    const qint64 number = number_text.trimmed().toLongLong(&ok);
    if (ok) {
        key.number = number;
    } else {
        log_line(logger,
                 QStringLiteral("    ⚠️ Post ID '%1' is not a valid integer for secondary "
                                "sorting, using 0.")
                     .arg(id));
    }
    return key;
}

}  // namespace

namespace {

// A post the manga listing holds until every page is in: the fields the download reads, its
// text (when it has one and the download reads it) by reference to the listing's PostTexts.
struct CollectedPost {
    PostRecord fields;
};

// Marks a content value as a reference into the spool file: an object with this key holding an
// array of byte offset and byte length. keep writes that shape and restore recognises it.
const QString SPOOLED_TEXT_KEY = QStringLiteral("spooled_text");

}  // namespace

PostTexts::PostTexts(QString folder) : folder_(std::move(folder)) {}

// Defined here, where QTemporaryFile is a complete type, because destroying the owned file needs
// its full definition.
PostTexts::~PostTexts() = default;

// Appends a text to the spool file and returns the reference that restore reads back. The file is
// created on the first call, so a listing without texts never makes one. On failure nothing is
// returned and the caller still has the text.
std::optional<QJsonObject> PostTexts::keep(const QString& text, QString* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
        // The chosen folder is used only if it is set and exists as a directory; otherwise the
        // system's temporary folder takes its place.
        const QString folder =
            !folder_.isEmpty() && QFileInfo(folder_).isDir() ? folder_ : QDir::tempPath();
        auto file = std::make_unique<QTemporaryFile>(
            QDir(folder).filePath(QStringLiteral(".tolvex-post-texts-XXXXXX")));
        if (!file->open()) {
            *error = file->errorString();
            return std::nullopt;
        }
        QFile::remove(file->fileName());  // the open file stays usable
        // Stored only after a successful open, so a failed attempt leaves file_ empty and a later
        // call would try again.
        file_ = std::move(file);
    }
    // Offset and length count UTF-8 bytes, not characters. In an empty file "abc" is kept as [0,
    // 3], and "é" after it as [3, 2].
    const QByteArray bytes = text.toUtf8();
    const qint64 offset = file_->size();
    // The seek is needed on every call because a restore in between may have left the position in
    // the middle of the file. A short write counts as a failure, so no reference to an incomplete
    // text is handed out.
    if (!file_->seek(offset) || file_->write(bytes) != bytes.size()) {
        *error = file_->errorString();
        return std::nullopt;
    }
    return QJsonObject{{SPOOLED_TEXT_KEY, QJsonArray{double(offset), double(bytes.size())}}};
}

// Replaces a reference in the post's content with the text itself. A post whose content is plain
// text, missing or not a reference is left as it is and counts as success, so it can be called on
// any post, and a second call does nothing.
bool PostTexts::restore(PostRecord& post, QString* error) const {
    const QJsonValue content = post.value(QLatin1String("content"));
    const QJsonArray place = content.toObject().value(SPOOLED_TEXT_KEY).toArray();
    if (!content.isObject() || place.size() != 2) {
        return true;
    }
    const qint64 offset = static_cast<qint64>(place.at(0).toDouble());
    const qint64 size = static_cast<qint64>(place.at(1).toDouble());
    QByteArray bytes;
    {
        // Seek and read share one position in the file, so both happen under the lock that keep
        // takes too. Otherwise another thread could move the position between them.
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_ && file_->seek(offset)) {
            bytes = file_->read(size);
        }
    }
    // Fewer bytes than promised means that the text is lost. The content is then removed, so later
    // code meets a post without text rather than the internal reference object. A kept empty text
    // has size 0 and passes this test.
    if (bytes.size() != size) {
        if (error != nullptr) {
            *error = file_ ? file_->errorString() : QStringLiteral("no text file");
        }
        post.remove(QStringLiteral("content"));
        return false;
    }
    post.insert(QStringLiteral("content"), QString::fromUtf8(bytes));
    return true;
}

// What the caller asked for (the request itself), then where the sequence stands.
struct PostBatches::State : ApiListingRequest {
    // The phase starts at NotStarted and moves to Plain or MangaYield when start() succeeds, and
    // in the end to Done. It never leaves Done, so further calls keep returning nothing.
    enum class Phase { NotStarted, Plain, MangaYield, Done };

    Phase phase = Phase::NotStarted;
    bool failed = false;    // the sequence ended on an error or an unexpected answer
    QString failure_cause;  // why, in a few words (the first failure's)

    // Keeps the first cause only: later failures are usually consequences of it. The cause may be
    // empty, which still marks the sequence as failed.
    void fail(const QString& cause) {
        if (!failed) {
            failure_cause = cause;
        }
        failed = true;
    }
    // The cause of a failed page request. A creator the site does not know is answered 404.
    QString page_failure_cause(const ApiResult& result) const {
        // The creator wording is used only without a target post. For a post address a 404 is
        // reported as a plain HTTP status.
        if (result.http_status == 404 && !target_post_id) {
            return QStringLiteral("creator not found (HTTP 404)");
        }
        if (result.http_status > 0) {
            return QStringLiteral("the site answered HTTP %1").arg(result.http_status);
        }
        return result.cause.isEmpty() ? QStringLiteral("the page request failed") : result.cause;
    }
    // Set when the address names a single post. The listing then searches the creator's pages for
    // it and yields at most that one post.
    std::optional<QString> target_post_id;
    QString api_base;
    std::optional<net::CookieMap> cookies;

    // Plain listing: the page about to be fetched and whether the last page still has to be
    // stepped over (the step and the polite wait happen when the next batch is asked for).
    qint64 page = 1;
    // Counted in posts, while page counts from 1. The two always advance together, by
    // API_PAGE_SIZE and by 1.
    qint64 offset = 0;
    qint64 first_page = 1;
    bool advance_pending = false;
    bool target_found = false;
    // The post ids of the last page. An API that ignores the offset sends the same page
    // forever: a page that repeats the one before it ends the listing.
    QStringList previous_ids;

    // Manga mode: every post, sorted, handed over in slices.
    QList<CollectedPost> sorted_posts;
    // Index of the next post to hand over; the slots before it in sorted_posts have already been
    // emptied.
    int yielded = 0;
    // Stays null until the first text is spooled. It is shared with the caller through
    // PostBatches::post_texts().
    PostTextsPtr post_texts;
    bool spool_failed = false;  // the texts are then kept in memory

    void log(const QString& line) const { log_line(logger, line); }
    bool cancelled() const { return is_set(cancellation_event); }

    // One step of the sequence. The first call runs start() and then calls itself once, now in the
    // phase that start() chose, so setting up and the first batch happen in the same call. In
    // manga mode that call takes as long as fetching all pages.
    std::optional<PostBatch> next() {
        switch (phase) {
            case Phase::NotStarted:
                if (!start()) {
                    phase = Phase::Done;
                    return std::nullopt;
                }
                return next();
            case Phase::Plain:
                return next_plain();
            case Phase::MangaYield:
                return next_manga_batch();
            case Phase::Done:
                break;
        }
        return std::nullopt;
    }

    // Takes the address apart and sets up either listing. False when the sequence is over.
    bool start() {
        const PostInfo info = extract_post_info(api_url_input);
        if (cancelled()) {
            log(QStringLiteral("   Download_from_api cancelled at start."));
            return false;
        }
        // Nothing has been requested yet at this point, so a bad address costs no network traffic.
        // It counts as a failure, unlike the cancellation above.
        if (!info.service || !info.user_id) {
            log(QStringLiteral("❌ Invalid URL or could not extract service/user: %1")
                    .arg(api_url_input));
            fail(QStringLiteral("the address names no creator"));
            return false;
        }
        target_post_id = info.post_id;
        // Clearing the range, not just logging, is what makes the later page-range tests harmless
        // for a post search: the post may be on any page.
        if (target_post_id && (start_page || end_page)) {
            log(QStringLiteral(
                "⚠️ Page range (start/end page) is ignored when a specific post URL "
                "is provided (searching all pages for the post)."));
            start_page.reset();
            end_page.reset();
        }
        // The post id is deliberately no part of this address. A post address thus lists the
        // creator's whole feed, and next_plain picks the post out of it.
        api_base = api_base_address(typed_host(api_url_input), *info.service, *info.user_id);
        // Without a base folder no cookies are prepared and the requests go out without any, even
        // if cookies were asked for.
        if (use_cookie && app_base_dir && !app_base_dir->isEmpty()) {
            cookies = prepare_cookies_for_request(use_cookie, cookie_text, selected_cookie_file,
                                                  app_base_dir, logger);
        }

        // Manga mode with a post address falls through to the plain listing, since a single post
        // needs no sorting.
        if (manga_mode && !target_post_id) {
            collect_manga_posts();
            // Returning false ends the sequence. If collecting failed before any post came in, the
            // recorded failure stays and ended_on_error() reports it.
            if (cancelled() || sorted_posts.isEmpty()) {
                return false;
            }
            phase = Phase::MangaYield;
            return true;
        }

        // For start page 3 with 50 posts a page the offset becomes 100. A start page of 1 or below
        // leaves the defaults, page 1 and offset 0.
        if (!target_post_id && start_page && *start_page > 1) {
            page = *start_page;
            offset = (page - 1) * API_PAGE_SIZE;
            log(QStringLiteral("   Starting from page %1 (calculated offset %2).")
                    .arg(QString::number(page), QString::number(offset)));
        }
        // Remembered so that an empty first page can be reported as "no posts" and a later empty
        // page as the normal end.
        first_page = page;
        phase = Phase::Plain;
        return true;
    }

    void wait_between_pages() const {
        // Spaces out the page requests; the cancel flag cuts the wait short, and the caller's next
        // flag test then ends the loop.
        sleep_unless_set(cancellation_event.get(), API_PAGE_SPACING);
    }

    // The common exit of the plain listing. A search that ends without its post is a failure, but
    // not when it was cancelled. If a page error came first, fail() keeps that cause and the empty
    // one given here changes nothing.
    std::optional<PostBatch> end_plain() {
        if (target_post_id && !target_found && !cancelled()) {
            log(QStringLiteral("❌ Target post %1 could not be found after checking all relevant "
                               "pages (final check after loop).")
                    .arg(*target_post_id));
            fail(QString());  // the end says that the post was not found
        }
        phase = Phase::Done;
        return std::nullopt;
    }

    // Fetches pages until one gives something to hand over or the listing ends. The loop is needed
    // because a page may contain no usable record or not hold the target post. Flags and the page
    // limit are tested before every request.
    std::optional<PostBatch> next_plain() {
        for (;;) {
            // Taken at the start of the following round or call, so a caller who stops after a
            // batch does not sit through a useless wait.
            if (advance_pending) {
                advance_pending = false;
                offset += API_PAGE_SIZE;
                page += 1;
                wait_between_pages();
            }
            // A cancel during the pause is only logged here; the flag is still set, and the test
            // just below ends the listing.
            if (is_set(pause_event)) {
                log(QStringLiteral("   Post fetching loop paused..."));
                if (wait_while_paused(pause_event, cancellation_event)) {
                    log(QStringLiteral("   Post fetching loop cancelled while paused."));
                } else {
                    log(QStringLiteral("   Post fetching loop resumed."));
                }
            }
            if (cancelled()) {
                log(QStringLiteral("   Post fetching loop cancelled."));
                return end_plain();
            }
            if (target_post_id && target_found) {
                return end_plain();
            }
            // The end page is included: with an end page of 3, pages 1 to 3 are fetched and the
            // loop stops at 4. A start page beyond the end page stops here before any request.
            if (!target_post_id && end_page && page > *end_page) {
                log(QStringLiteral("✅ Reached specified end page (%1) for creator feed. Stopping.")
                        .arg(*end_page));
                return end_plain();
            }

            const QString page_text = QString::number(page);
            const QString offset_text = QString::number(offset);
            ApiResult result;
            try {
                result =
                    fetch_posts_paginated(api_base, api_list_headers(), offset, logger,
                                          cancellation_event, pause_event, cookies, network.get());
            } catch (const std::exception& error) {
                log(QStringLiteral("❌ Unexpected error fetching page %1 (offset %2): %3")
                        .arg(page_text, offset_text, QString::fromUtf8(error.what())));
                report_unexpected("the post listing (page fetch)", error);
                fail(
                    QStringLiteral("an unexpected error: %1").arg(QString::fromUtf8(error.what())));
                return end_plain();
            }
            // Must come before the general error test: a cancelled result carries an error text
            // too, but the listing must not be marked as failed for it.
            if (result.is_cancellation()) {
                log(QStringLiteral("ℹ️ Pagination stopped due to cancellation: %1")
                        .arg(*result.error));
                return end_plain();
            }
            if (!result.ok()) {
                log(QStringLiteral("❌ %1\n   Aborting pagination at page %2 (offset %3).")
                        .arg(*result.error, page_text, offset_text));
                fail(page_failure_cause(result));
                return end_plain();
            }
            // Valid JSON of another type, for instance an error object sent with a success status,
            // ends up here.
            if (!result.value.isArray()) {
                log(QStringLiteral("❌ API Error: Expected list of posts, got %1 at page %2 "
                                   "(offset %3).")
                        .arg(json_type_name(result.value), page_text, offset_text));
                fail(QStringLiteral("the site answered with %1 instead of a list of posts")
                         .arg(json_type_name(result.value)));
                return end_plain();
            }

            // The size of the list decides, not the number of records: a page can have entries
            // without giving any record, and the listing then has to go on to the next page.
            if (result.list_size == 0) {
                // A page that was not JSON ends the listing like an empty one, but the posts
                // after it were never seen.
                if (result.wrong_content_type) {
                    fail(QStringLiteral("the site answered with a page that is not JSON"));
                }
                if (target_post_id) {
                    log(QStringLiteral("❌ Target post %1 not found after checking all available "
                                       "pages (API returned no more posts at offset %2).")
                            .arg(*target_post_id, offset_text));
                    fail(QString());  // the end says that the post was not found
                } else if (page == first_page) {
                    log(QStringLiteral("😕 No posts found on the first page checked (page %1, "
                                       "offset %2).")
                            .arg(page_text, offset_text));
                } else {
                    log(QStringLiteral("✅ Reached end of posts (no more content from API at "
                                       "offset %1).")
                            .arg(offset_text));
                }
                return end_plain();
            }

            const QList<PostRecord>& records = result.posts;
            // Tested before the records are handed over, so the repeated posts do not reach the
            // caller twice. Stopping here is not recorded as a failure by itself.
            if (repeats_previous_page(records)) {
                log(QStringLiteral(
                        "⚠️ Page %1 (offset %2) repeats the posts of the page before "
                        "it: the API is not moving on through the list. Stopping "
                        "here.")
                        .arg(page_text, offset_text));
                return end_plain();
            }
            // Set before the records are examined, so that both ways of going on, the next round
            // of this loop and the next call, step to the following page.
            advance_pending = true;
            if (target_post_id) {
                // Ids are compared as text, in the form post_id_text gives them. The batch
                // returned holds only the matching post, not the rest of its page.
                for (const PostRecord& record : records) {
                    if (post_id_text(record) == *target_post_id) {
                        log(QStringLiteral("🎯 Found target post %1 on page %2 (offset %3).")
                                .arg(*target_post_id, page_text, offset_text));
                        // The search is over once the post has been handed over.
                        target_found = true;
                        advance_pending = false;
                        phase = Phase::Done;
                        return PostBatch{record};
                    }
                }
                continue;
            }
            if (!records.isEmpty()) {
                return records;
            }
        }
    }

    bool repeats_previous_page(const QList<PostRecord>& records) {
        QStringList ids = ids_of(records);
        // Pages without records never count as repeated, as two empty id lists would otherwise be
        // equal. Order matters too: the same ids in another order are a different page.
        const bool repeated = !ids.isEmpty() && ids == previous_ids;
        previous_ids = std::move(ids);
        return repeated;
    }

    // Fills sorted_posts with every post in the page range before anything is handed over, since
    // the oldest posts may be on the last page. The loop follows the same tests as next_plain, but
    // a break leads on to the sort instead of ending the sequence.
    void collect_manga_posts() {
        log(
            QStringLiteral("   Manga Mode: Fetching posts to sort by date (oldest processed "
                           "first)..."));
        qint64 manga_offset = 0;
        if (start_page && *start_page > 1) {
            manga_offset = (static_cast<qint64>(*start_page) - 1) * API_PAGE_SIZE;
            log(QStringLiteral("   Manga Mode: Starting fetch from page %1 (offset %2).")
                    .arg(QString::number(*start_page), QString::number(manga_offset)));
        } else if (start_page && *start_page == 1) {
            log(QStringLiteral("   Manga Mode: Starting fetch from page 1 (offset 0)."));
        }
        if (end_page) {
            log(QStringLiteral("   Manga Mode: Will fetch up to page %1.").arg(*end_page));
        }

        QList<CollectedPost> collected;
        for (;;) {
            if (is_set(pause_event)) {
                log(QStringLiteral("   Manga mode post fetching paused..."));
                if (wait_while_paused(pause_event, cancellation_event)) {
                    log(QStringLiteral("   Manga mode post fetching cancelled while paused."));
                } else {
                    log(QStringLiteral("   Manga mode post fetching resumed."));
                }
            }
            if (cancelled()) {
                log(QStringLiteral("   Manga mode post fetching cancelled."));
                break;
            }
            // Derived from the offset each time, so there is no second counter to keep in step:
            // offset 100 with 50 posts a page is page 3.
            const qint64 manga_page = manga_offset / API_PAGE_SIZE + 1;
            if (end_page && manga_page > *end_page) {
                log(QStringLiteral("   Manga Mode: Reached specified end page (%1). Stopping post "
                                   "fetch.")
                        .arg(*end_page));
                break;
            }

            ApiResult result;
            try {
                result =
                    fetch_posts_paginated(api_base, api_list_headers(), manga_offset, logger,
                                          cancellation_event, pause_event, cookies, network.get());
            } catch (const std::exception& error) {
                log(QStringLiteral("❌ Unexpected error during manga mode fetch: %1")
                        .arg(QString::fromUtf8(error.what())));
                report_unexpected("the manga-mode post listing (page fetch)", error);
                fail(
                    QStringLiteral("an unexpected error: %1").arg(QString::fromUtf8(error.what())));
                break;
            }
            if (result.is_cancellation()) {
                log(QStringLiteral("ℹ️ Manga mode pagination stopped due to cancellation: %1")
                        .arg(*result.error));
                break;
            }
            if (!result.ok()) {
                log(QStringLiteral("❌ %1\n   Aborting manga mode pagination.").arg(*result.error));
                // Only the fetching stops. The posts of the pages before this one are still sorted
                // and handed out, with the failure already recorded.
                fail(page_failure_cause(result));
                break;
            }
            if (!result.value.isArray()) {
                log(QStringLiteral("❌ API Error (Manga Mode): Expected list of posts, got %1.")
                        .arg(json_type_name(result.value)));
                fail(QStringLiteral("the site answered with %1 instead of a list of posts")
                         .arg(json_type_name(result.value)));
                break;
            }
            if (result.list_size == 0) {
                if (result.wrong_content_type) {
                    fail(QStringLiteral("the site answered with a page that is not JSON"));
                }
                log(QStringLiteral("✅ Reached end of posts (Manga Mode fetch all)."));
                if (end_page && manga_page <= *end_page && collected.isEmpty()) {
                    const int first = start_page && *start_page > 0 ? *start_page : 1;
                    log(QStringLiteral("   Manga Mode: No posts found within the specified page "
                                       "range (%1-%2).")
                            .arg(QString::number(first), QString::number(*end_page)));
                }
                break;
            }
            const QList<PostRecord>& records = result.posts;
            if (repeats_previous_page(records)) {
                log(QStringLiteral(
                        "⚠️ Manga Mode: Page %1 (offset %2) repeats the posts of the "
                        "page before it: the API is not moving on through the list. "
                        "Stopping the fetch.")
                        .arg(QString::number(manga_page), QString::number(manga_offset)));
                break;
            }
            // Each post is cut down as soon as its page arrives, so the full records of only one
            // page at a time are held by this loop.
            for (const PostRecord& record : records) {
                collected.append(collected_post(record));
            }
            manga_offset += API_PAGE_SIZE;
            wait_between_pages();
        }

        // A cancel discards what was collected. An error does not: sorted_posts is then built from
        // the pages that did arrive.
        if (cancelled() || collected.isEmpty()) {
            return;
        }
        log(QStringLiteral("   Manga Mode: Fetched %1 total posts. Sorting by publication date "
                           "(oldest first)...")
                .arg(collected.size()));
        // Each key once, in fetch order, so each warning appears once per post concerned.
        QVector<MangaSortKey> keys;
        keys.reserve(collected.size());
        for (const CollectedPost& post : collected) {
            keys.append(manga_sort_key(post.fields, logger));
        }
        // Sorts positions instead of the posts, so no records are moved about during the sort. If
        // the second post is the oldest of three and the first the newest, the order becomes 1, 2,
        // 0. The stable sort keeps posts with equal keys in fetch order.
        QVector<int> order(collected.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&keys](int a, int b) { return keys[a] < keys[b]; });
        sorted_posts.reserve(collected.size());
        for (int index : order) {
            sorted_posts.append(collected[index]);
        }
    }

    // Hands out the sorted posts in slices of API_PAGE_SIZE: 120 posts with a size of 50 give
    // batches of 50, 50 and 20. The test for the end comes before the one for cancellation, so a
    // listing already handed out in full ends without a cancellation line.
    std::optional<PostBatch> next_manga_batch() {
        if (yielded >= sorted_posts.size()) {
            phase = Phase::Done;
            return std::nullopt;
        }
        if (cancelled()) {
            log(QStringLiteral("   Manga mode post yielding cancelled."));
            phase = Phase::Done;
            return std::nullopt;
        }
        PostBatch batch;
        const int end = std::min<int>(sorted_posts.size(), yielded + API_PAGE_SIZE);
        for (; yielded < end; ++yielded) {
            batch.append(std::move(sorted_posts[yielded].fields));
            // Overwrites the slot so that whatever the move left behind is released too. Memory
            // use falls with every batch instead of lasting until the end.
            sorted_posts[yielded] = CollectedPost();
        }
        return batch;
    }

    // The post as the manga listing keeps it: the fields the download reads, and its text
    // only when the download reads it, then in the spool file.
    CollectedPost collected_post(const PostRecord& record) {
        CollectedPost post;
        const auto content = record.fields().constFind(QLatin1String("content"));
        std::optional<QJsonObject> reference;
        // Only a string is spooled. After the first failure no further attempt is made: later
        // texts stay in their posts, while those already spooled keep their references, so one
        // listing can mix both forms. PostTexts::restore handles either.
        if (keep_post_text && !spool_failed && content != record.fields().constEnd() &&
            content->isString()) {
            if (!post_texts) {
                post_texts = std::make_shared<PostTexts>(post_text_folder);
            }
            QString error;
            reference = post_texts->keep(content->toString(), &error);
            if (!reference) {
                spool_failed = true;
                log(QStringLiteral(
                        "⚠️ Manga Mode: post texts cannot be kept in a temporary file "
                        "(%1); they are kept in memory.")
                        .arg(error));
            }
        }
        // The text is copied into the slim post only when it is wanted and was not spooled. With a
        // reference it is left out here, and the small reference object takes its place under the
        // same key.
        post.fields = fields_read_by_the_download(record, keep_post_text && !reference);
        if (reference) {
            post.fields.insert(QStringLiteral("content"), *reference);
        }
        return post;
    }
};

// The constructor and the defaulted members stand below State because creating, moving and
// destroying its owning pointer need the complete type.
PostBatches::PostBatches(std::unique_ptr<State> state) : state_(std::move(state)) {}
PostBatches::PostBatches(PostBatches&&) noexcept = default;
PostBatches& PostBatches::operator=(PostBatches&&) noexcept = default;
PostBatches::~PostBatches() = default;

std::optional<PostBatch> PostBatches::next() {
    // The state is gone after the object has been moved from; such an object behaves like a
    // finished sequence, and the accessors below allow for it as well.
    if (!state_) {
        return std::nullopt;
    }
    try {
        return state_->next();
    } catch (const std::exception& error) {
        // Only a failing logger or a failed allocation can get here; the listing just ends.
        report_unexpected("the post listing", error);
        // Done makes the end final: a later call returns nothing instead of resuming from a
        // half-finished step.
        state_->phase = State::Phase::Done;
        state_->fail(
            QStringLiteral("an unexpected error: %1").arg(QString::fromUtf8(error.what())));
        return std::nullopt;
    }
}

// Can be true while batches are still coming: in manga mode a page error is recorded before the
// first batch is handed out. The final verdict is to be read after next() has returned nothing.
bool PostBatches::ended_on_error() const {
    return state_ && state_->failed;
}

QString PostBatches::failure_cause() const {
    // May be empty even after a failure, namely when the target post was not found, so
    // ended_on_error() is the test for failure and not this text.
    return state_ && state_->failed ? state_->failure_cause : QString();
}

PostTextsPtr PostBatches::post_texts() const {
    // Null as long as no text has been spooled, which includes the whole plain listing. In manga
    // mode it is in place before the first batch that holds references comes out.
    return state_ ? state_->post_texts : nullptr;
}

// Only stores the request; the address is examined and the first page fetched when next() is first
// called, so a bad address shows up there and not here.
PostBatches download_from_api(ApiListingRequest request) {
    auto state = std::make_unique<PostBatches::State>();
    // Assigns just the request part of the state. The members that State adds, such as phase and
    // offset, keep their starting values.
    static_cast<ApiListingRequest&>(*state) = std::move(request);
    if (!state->logger) {
        state->logger = ApiLogger(print_to_stdout);
    }
    return PostBatches(std::move(state));
}
