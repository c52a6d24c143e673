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

// Writes all of `data` to `fd`, at `offset` when it is 0 or more (pwrite) or at the current
// position otherwise, retrying short writes and interruptions. On failure stores errno in
// *error and returns false.
inline bool write_fully(int fd, const char* data, qint64 size, qint64 offset, int* error) {
    while (size > 0) {
        const ssize_t written = offset >= 0 ? ::pwrite(fd, data, static_cast<size_t>(size), offset)
                                            : ::write(fd, data, static_cast<size_t>(size));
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
