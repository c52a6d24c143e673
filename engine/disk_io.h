#pragma once

// Small helpers shared by the file and multi-part downloaders for sizes in log lines and for
// writing to raw file descriptors.

#include <QString>

#include <cerrno>
#include <cstring>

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
