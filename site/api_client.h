#pragma once

// The client of the sites' JSON API: one page of a creator's posts, the comments of one post,
// and the post listing, a lazy sequence of batches of post records. Network, protocol and
// decoding failures become log lines or failure texts; nothing half-read gets through.

#include "net/event_flag.h"
#include "net/http_client.h"
#include "site/post_record.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

using ApiLogger = std::function<void(const QString&)>;
using RequestHeaders = QList<QPair<QString, QString>>;

// A batch of post records handed to the consumer of the listing: at most 50.
using PostBatch = QList<PostRecord>;

// The outcome of one API request: the decoded JSON value, or the failure text. A failure caused
// by the cancellation flag carries a text containing "cancelled by user".
struct ApiResult {
    // A page of the post listing that is a list has its posts in `posts` instead (its objects as
    // post records, in order; `list_size` counts all its elements) and an empty array here.
    QJsonValue value;
    QList<PostRecord> posts;
    int list_size = 0;
    std::optional<QString> error;
    // The answer was not JSON (an HTML page, say): it is logged and taken as an empty list, but
    // it is no sign that the list has ended.
    bool wrong_content_type = false;
    // What went wrong, in a few words for the end of a download ("could not connect to the site
    // x.localhost", "HTTP 503 (Service Unavailable)"); the HTTP status of an error answer.
    QString cause;
    int http_status = 0;

    bool ok() const { return !error.has_value(); }
    bool is_cancellation() const {
        return error.has_value() && error->toLower().contains(QLatin1String("cancelled by user"));
    }
};

// The API pages its post list by 50; the listing waits between page requests to stay polite to
// the API, and a paused listing looks at the flags twice a second.
inline constexpr int API_PAGE_SIZE = 50;
inline constexpr std::chrono::milliseconds API_PAGE_SPACING{600};
inline constexpr std::chrono::milliseconds API_PAUSE_POLL{500};
inline constexpr int API_CONNECT_TIMEOUT_MS = 10000;
inline constexpr int API_LIST_READ_TIMEOUT_MS = 60000;
inline constexpr int API_COMMENTS_READ_TIMEOUT_MS = 30000;
inline constexpr int API_BODY_EXCERPT_CHARS = 200;
// A page request that failed on the way (network, time-out, 5xx) is asked again this many
// times, after the back-off of the download's rate-limit policy (5 s, doubling).
inline constexpr int API_PAGE_RETRIES = 3;

// The headers of every list request.
RequestHeaders api_list_headers();

// The JSON name of a value's type ("array", "object", "string", "number", "boolean", "null"),
// as shown in log lines about unexpected API answers.
QString json_type_name(const QJsonValue& value);

// Decodes the body of an API answer: any one JSON value (an array, an object, a bare string,
// null); nothing, with the reason in `error`, for invalid JSON or a body holding no value or
// several.
std::optional<QJsonValue> decode_api_json(const QByteArray& body, QString* error);

// The post records of one page: its objects, in order; values of any other type are left out.
QList<PostRecord> post_records_of_page(const QJsonArray& page);

// A post's id as text (a JSON number is accepted too); empty when the record has none.
QString post_id_text(const QJsonObject& post);
QString post_id_text(const PostRecord& post);

// Fetches "{api_url_base}?o={offset}". Flags and cookies may be absent. `network` is the
// download's (its rate-limit waits and warm connections); without one the request keeps to
// itself. A failure on the way (network, time-out, 5xx) is asked again API_PAGE_RETRIES times
// before it is the result; a rate-limit answer is waited out first (see net::DownloadNetwork).
ApiResult fetch_posts_paginated(const QString& api_url_base, const RequestHeaders& headers,
                                qint64 offset, const ApiLogger& logger,
                                const EventFlagPtr& cancellation_event,
                                const EventFlagPtr& pause_event,
                                const std::optional<net::CookieMap>& cookies_dict,
                                net::DownloadNetwork* network = nullptr);

// Fetches the comment list of one post from the host `api_domain`, asking again as
// fetch_posts_paginated does.
ApiResult fetch_post_comments(const QString& api_domain, const QString& service,
                              const QString& user_id, const QString& post_id,
                              const RequestHeaders& headers, const ApiLogger& logger,
                              const EventFlagPtr& cancellation_event,
                              const EventFlagPtr& pause_event,
                              const std::optional<net::CookieMap>& cookies_dict,
                              net::DownloadNetwork* network = nullptr);

// The post listing. Nothing is requested until the first call of next(); in the plain listing
// each further page is requested only when the consumer asks for the next batch, in manga mode
// every page is fetched (and sorted oldest first) before the first batch. next() returns nothing
// once the sequence has ended (after the last batch, a logged failure or cancellation) and never
// throws. Move-only; not to be shared between threads.
class QTemporaryFile;

// The texts of the posts a manga listing collects, kept in a temporary file beside the download
// while the run goes on (a creator may have thousands of posts with hundreds of kB of text
// each). A record the listing hands out holds, as its "content", a reference to its text there
// ({"spooled_text": [offset, bytes]}); restore() puts the text back just before the post is
// processed. The file has no name on disk once open, so nothing stays behind however the
// program ends. Safe to share between threads.
class PostTexts {
  public:
    explicit PostTexts(QString folder);
    ~PostTexts();
    PostTexts(const PostTexts&) = delete;
    PostTexts& operator=(const PostTexts&) = delete;

    // Stores a text; the reference to put in its place, or nothing (`error` says why).
    std::optional<QJsonObject> keep(const QString& text, QString* error);
    // Puts back the text a record refers to; a record without a reference stays as it is.
    // False, the "content" then left out, when the text cannot be read back.
    bool restore(PostRecord& post, QString* error = nullptr) const;

  private:
    QString folder_;
    mutable std::mutex mutex_;
    std::unique_ptr<QTemporaryFile> file_;
};
using PostTextsPtr = std::shared_ptr<PostTexts>;

class PostBatches {
  public:
    struct State;

    explicit PostBatches(std::unique_ptr<State> state);
    PostBatches(PostBatches&&) noexcept;
    PostBatches& operator=(PostBatches&&) noexcept;
    ~PostBatches();

    std::optional<PostBatch> next();

    // Whether the sequence ended on an error or an unexpected answer (an address that names no
    // creator, a failed page request, an answer that is no list of posts, a post address whose
    // post was never found) rather than at the end of the posts or on a cancel.
    bool ended_on_error() const;
    // Why, in a few words: "creator not found (HTTP 404)", "could not connect to the proxy
    // 127.0.0.1:3128 (from https_proxy)"; empty when the listing did not fail.
    QString failure_cause() const;

    // Where the texts of the manga listing's posts are kept; null when none is. Whoever
    // processes a post restores its text first (PostTexts::restore).
    PostTextsPtr post_texts() const;

  private:
    std::unique_ptr<State> state_;
};

// What the post listing is asked for. Only the address is required; the rest may stay as it is.
struct ApiListingRequest {
    ApiListingRequest() = default;
    explicit ApiListingRequest(QString address, ApiLogger log = {})
        : api_url_input(std::move(address)), logger(std::move(log)) {}

    // A creator's address, or a post's (whose page range is then ignored).
    QString api_url_input;
    // Where the listing's lines go; empty: standard output.
    ApiLogger logger;
    // The pages of a creator to list, counted from 1; absent: from the first, to the last.
    std::optional<int> start_page;
    std::optional<int> end_page;
    // Manga mode lists every page first and hands the posts over oldest first.
    bool manga_mode = false;
    // Whether the download reads a post's text (its "content": the outside-link scan, links
    // only, the content image scan). While the manga listing collects every page it keeps the
    // texts only then, and in a temporary file in `post_text_folder` (the system's temporary
    // folder when that is empty or missing) rather than in memory (see PostTexts).
    bool keep_post_text = true;
    QString post_text_folder;
    // Either flag may be absent. A set pause flag holds the listing between page requests.
    EventFlagPtr cancellation_event;
    EventFlagPtr pause_event;
    // Cookies are read (through prepare_cookies_for_request) only when `use_cookie` is on and
    // `app_base_dir` is given; they go to the site hosts only.
    bool use_cookie = false;
    QString cookie_text;
    std::optional<QString> selected_cookie_file;
    std::optional<QString> app_base_dir;
    // The download's network (see fetch_posts_paginated); every page request goes through it.
    net::DownloadNetworkPtr network;
};

PostBatches download_from_api(ApiListingRequest request);
