#pragma once

// Continuing a body whose stream was cut, instead of fetching all of it again.
//
// A server that announced byte ranges ("Accept-Ranges: bytes") and a validator (a strong ETag,
// or Last-Modified) for a body can be asked for the rest of that same copy: "Range: bytes=N-"
// with "If-Range: {validator}". It answers 206 with the bytes from N on when its copy is still
// the one the held bytes came from, and 200 with the whole body when it has changed (or when it
// ignores ranges); the held bytes are then worthless. A 206 that starts anywhere but at N is
// refused, as any answer that is not what was asked for.
//
// The pieces here know nothing of where the held bytes are (memory, a part file of this run or
// one left by an earlier run): the caller keeps them, re-reads them into its digest, and appends
// what the continuation brings.

#include "net/http_client.h"

#include <QString>

#include <optional>

// Where a cut body stands: the bytes held, and the validator of the copy they came from.
struct ResumePoint {
    qint64 offset = 0;
    QString validator;
};

// The validator a later request may name in If-Range; nothing when the answer did not announce
// byte ranges or carried no usable validator (a weak ETag cannot serve: If-Range needs a strong
// one, so Last-Modified is taken then).
std::optional<QString> resume_validator(const net::HttpHeaders& headers);

// Makes the request ask for the rest: "Range: bytes={offset}-" and "If-Range: {validator}".
void ask_for_rest(net::HttpRequest* request, const ResumePoint& point);

enum class ResumeAnswer {
    Continues,   // 206 from the offset on: append the body to the held bytes
    StartsOver,  // 200: the whole body, perhaps of a new copy; the held bytes go
    Refused,     // anything else (a 206 from another byte): *error says what
};

// Reads the answer to a request made with ask_for_rest(). *total receives the size of the whole
// body when the answer says it (from Content-Range, or Content-Length for a 200), else -1.
ResumeAnswer judge_resume_answer(const net::HttpResponse& response, const ResumePoint& point,
                                 qint64* total, net::HttpError* error);
