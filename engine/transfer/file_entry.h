#pragma once

// One file of a post to fetch, as the post processor lists it and the file downloader (and the
// retry session) receive it.

#include "site/api_client.h"  // RequestHeaders

#include <QString>

struct FileEntry {
    QString url;   // full address of the file
    QString name;  // file name as the site gives it
    // The name every decision and log line about the file uses. A null text means absent: the
    // API name is then `name`.
    QString _original_name_for_log;
    bool _is_thumbnail = false;       // one of the post's own files with an image extension
    bool _from_content_scan = false;  // found in the post's HTML rather than its file list

    // The API name: `_original_name_for_log`, or `name` when that is absent.
    QString api_name() const {
        return _original_name_for_log.isNull() ? name : _original_name_for_log;
    }

    bool operator==(const FileEntry& other) const {
        return url == other.url && name == other.name &&
               _original_name_for_log == other._original_name_for_log &&
               _is_thumbnail == other._is_thumbnail &&
               _from_content_scan == other._from_content_scan;
    }
    bool operator!=(const FileEntry& other) const { return !(*this == other); }
};
