#pragma once

// Disk and path helpers shared by the file and multi-part downloaders: sizes in log lines,
// writing to raw file descriptors, claiming part files, exclusive renames and free space.

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <unistd.h>

// Bytes as MiB with two decimals, as log lines show sizes.
inline QString size_mb(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 2);
}

// The system's text for an errno value.
inline QString errno_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The most one write call hands to the system. Kernels that give a large write a large page
// cache folio take small writes much faster when memory has to be found for the file's pages
// (about 0.35 s per GiB in 32 KiB writes against 2.5 s in 1 MiB writes, measured on a
// virtual machine), and the extra calls cost next to nothing.
inline constexpr qint64 kWriteStep = 32 * 1024;

// Writes all of `data` to `fd`, at `offset` when it is 0 or more (pwrite) or at the current
// position otherwise, in calls of at most kWriteStep bytes, retrying short writes and
// interruptions. On failure stores errno in *error and returns false.
inline bool write_fully(int fd, const char* data, qint64 size, qint64 offset, int* error) {
    while (size > 0) {
        const size_t step = static_cast<size_t>(size < kWriteStep ? size : kWriteStep);
        const ssize_t written =
            offset >= 0 ? ::pwrite(fd, data, step, offset) : ::write(fd, data, step);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return false;
        }
        data += written;
        size -= written;
        if (offset >= 0) {
            offset += written;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Paths and files
// ---------------------------------------------------------------------------------------------

// How many ".part" and numeric-suffix candidates are tried before giving up on a folder.
inline constexpr int MAX_FREE_NAME_CANDIDATES = 100000;

// The path as the file system takes it.
QByteArray native_path(const QString& path);
// Whether anything (a dangling link too) has this path.
bool path_exists(const QString& path);
// "{folder}/{name}", with one slash; the name alone when the folder is empty.
QString join_path(const QString& folder, const QString& name);
// The last component of a folder path.
QString last_component(const QString& folder);

// Creates "{folder}/{name}.part", or "{folder}/{name}.{n}.part" when that is taken, only if it
// does not exist yet, so two downloads of the same name never share a part file. Returns the
// open descriptor and its path, or -1 with errno's text (and the errno value in `error_number`
// when given).
int claim_part_file(const QString& folder, const QString& name, QString* path, QString* error,
                    int* error_number = nullptr);

// Removes a file; a file that is already gone is no error.
bool remove_file(const QString& path, QString* error = nullptr);

// Moves `from` to `to` only when `to` does not exist, in one step. Returns 0, or the errno.
int rename_no_replace(const QString& from, const QString& to);

// ---------------------------------------------------------------------------------------------
// Free space
// ---------------------------------------------------------------------------------------------

// Space that a download always leaves free on the download folder's file system: a file whose
// announced size would eat into it is not started, and a body without a length stops once it
// reaches it, with a "not enough disk space" line, and its part file is removed.
inline constexpr qint64 DISK_SPACE_MARGIN = 64 * 1048576;

// Bytes of a folder's file system that this program may still fill, or nothing when that
// cannot be told (then no limit applies).
using FreeSpaceProbe = std::function<std::optional<qint64>(const QString& folder)>;
std::optional<qint64> free_disk_space(const QString& folder);
// Test-only: answers free_disk_space() with this probe for the whole process (an empty
// function restores the file system's own figure), so tests need not fill a disk.
void set_free_space_probe_for_tests(FreeSpaceProbe probe);
