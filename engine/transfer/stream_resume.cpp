/*
 * Decides whether a cut body can be continued, and whether the server's answer really continues
 * it. resume_validator() reads the headers of an earlier answer; its value travels in a
 * ResumePoint to ask_for_rest(), and judge_resume_answer() checks the reply against that same
 * point. Nothing is kept between the calls, so the caller must pass an unchanged point to both.
 */
#include "engine/transfer/stream_resume.h"

std::optional<QString> resume_validator(const net::HttpHeaders& headers) {
    if (!headers.value(QStringLiteral("Accept-Ranges"))
             .contains(QLatin1String("bytes"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    const QString etag = headers.value(QStringLiteral("ETag")).trimmed();
    // A weak tag such as W/"abc" fails the leading-quote test and falls through to Last-Modified.
    // The size check rejects a lone quote character, which would match at both ends.
    if (etag.startsWith(QLatin1Char('"')) && etag.endsWith(QLatin1Char('"')) && etag.size() >= 2) {
        return etag;
    }
    const QString modified = headers.value(QStringLiteral("Last-Modified")).trimmed();
    if (!modified.isEmpty()) {
        return modified;
    }
    return std::nullopt;
}

void ask_for_rest(net::HttpRequest* request, const ResumePoint& point) {
    request->range = std::make_pair(point.offset, qint64(-1));
    request->if_range = point.validator;
}

ResumeAnswer judge_resume_answer(const net::HttpResponse& response, const ResumePoint& point,
                                 qint64* total, net::HttpError* error) {
    *total = -1;
    const int status = response.status();
    if (status == 200) {
        *total = response.content_length().value_or(-1);
        return ResumeAnswer::StartsOver;
    }
    const QString field = response.headers().value(QStringLiteral("Content-Range"));
    if (status == 206) {
        const std::optional<net::ContentRange> range = net::parse_content_range(field);
        const std::optional<qint64> length = response.content_length();
        // With offset 1000, "bytes 1000-4999/5000" passes with a Content-Length of 4000 or none,
        // while 1000-2999/5000 is refused because it stops short of the end.
        if (range && range->first == point.offset &&
            (!length || *length == range->last - range->first + 1) &&
            (range->total < 0 || range->last + 1 == range->total)) {
            *total = range->total;
            return ResumeAnswer::Continues;
        }
    }
    error->kind = net::HttpErrorKind::IncompleteBody;
    error->status = status;
    error->message =
        QStringLiteral("Response does not continue the file at byte %1 (status %2%3) for url: %4")
            .arg(point.offset)
            .arg(status)
            .arg(field.isEmpty() ? QStringLiteral(", no Content-Range")
                                 : QStringLiteral(", Content-Range '%1'").arg(field))
            .arg(response.effective_url());
    return ResumeAnswer::Refused;
}
