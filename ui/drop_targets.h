#pragma once

// What something dragged onto the window means, by where it is dropped: links (a uri-list, or
// text, or a .txt file of links) anywhere give the address field one address of the two sites;
// a folder gives the folder field; a cookie file dropped on the cookie field becomes the cookie
// file. Anything else is refused with the reason.

#include <QString>

class QMimeData;

enum class DropPlace { Window, FolderField, CookieField };

struct DropOutcome {
    enum class Kind { Address, Folder, CookieFile, Refused };
    Kind kind = Kind::Refused;
    // The address, the folder or the cookie file.
    QString value;
    // Said when part of the drop was left out (several addresses: only the first is taken).
    QString note;
    // Why a refused drop was refused.
    QString reason;
};

// Whether a drag carries anything a drop could use (addresses or text): the window accepts
// the drag, and says on the drop why it refuses what it cannot use.
bool drop_is_offered(const QMimeData* data);

// The meaning of a drop at a place. A .txt file is read up to its first MiB.
DropOutcome interpret_drop(const QMimeData* data, DropPlace place);
