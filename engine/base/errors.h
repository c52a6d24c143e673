#pragma once

#include <QString>

#include <exception>

// Failure texts of the post processing: the message of a caught failure, and the short
// diagnostic line that follows an unexpected-failure log line: where it was caught, in plain
// words that name no function of the program ("while reading the post's comments"), and the
// type of the failure.
QString exception_text(const std::exception_ptr& error);
QString short_trace(const QString& where, const std::exception_ptr& error);
