/*
 * Claims part files, moves finished files to names nobody else holds, and measures free space, all
 * through direct system calls on encoded paths. Exclusivity comes from the kernel rather than from
 * a check beforehand: creation uses O_EXCL, and the move tries an exclusive rename, then a hard
 * link, then an empty placeholder. Failures come back as errno values or text, so callers can tell
 * a taken name from a disk error. The only shared state is the free space probe, guarded by its
 * mutex.
 */
#include "engine/transfer/disk_io.h"

#include <QDir>
#include <QFile>

#include <mutex>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

// ---------------------------------------------------------------------------------------------
// Paths and files
// ---------------------------------------------------------------------------------------------

QByteArray native_path(const QString& path) {
    return QFile::encodeName(path);
}

bool path_exists(const QString& path) {
    struct stat info {};
    return ::lstat(native_path(path).constData(), &info) == 0;
}

QString join_path(const QString& folder, const QString& name) {
    if (folder.isEmpty()) {
        return name;
    }
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString last_component(const QString& folder) {
    // Cleaning drops a trailing slash first, so "/a/b/" gives "b" rather than an empty name; "/"
    // itself gives an empty string.
    const QString clean = QDir::cleanPath(folder);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? clean.mid(slash + 1) : clean;
}

int claim_part_file(const QString& folder, const QString& name, QString* path, QString* error,
                    int* error_number) {
    // For "a.jpg" the candidates are "a.jpg.part", "a.jpg.1.part", "a.jpg.2.part" and so on. The
    // caller owns the returned descriptor and must close it.
    for (int n = 0; n < MAX_FREE_NAME_CANDIDATES; ++n) {
        const QString candidate =
            join_path(folder, n == 0 ? name + QStringLiteral(".part")
                                     : QStringLiteral("%1.%2.part").arg(name).arg(n));
        const int fd = ::open(native_path(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        // Kept at once, since building the message below may change errno. Only EEXIST moves on to
        // the next number; another error ends the search.
        const int open_error = errno;
        if (open_error != EEXIST) {
            *error =
                QStringLiteral("cannot create '%1': %2").arg(candidate, errno_text(open_error));
            if (error_number != nullptr) {
                *error_number = open_error;
            }
            return -1;
        }
    }
    *error = QStringLiteral("no free part file name for '%1'").arg(name);
    if (error_number != nullptr) {
        *error_number = EEXIST;
    }
    return -1;
}

bool remove_file(const QString& path, QString* error) {
    if (::unlink(native_path(path).constData()) == 0 || errno == ENOENT) {
        return true;
    }
    if (error != nullptr) {
        *error = errno_text(errno);
    }
    return false;
}

int rename_no_replace(const QString& from, const QString& to) {
    const QByteArray source = native_path(from);
    const QByteArray target = native_path(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    // These values mean the exclusive flag is not supported here. Others, EEXIST among them, are
    // the real answer and go to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // File systems without an exclusive rename: a hard link is just as exclusive.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    // Nor hard links: claim the name with an empty file, then move the content over it.
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    if (::rename(source.constData(), target.constData()) != 0) {
        // Saved before unlink can overwrite it; removing the placeholder frees the name again.
        const int error = errno;
        ::unlink(target.constData());
        return error;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Free space
// ---------------------------------------------------------------------------------------------

namespace {

std::mutex g_free_space_mutex;
FreeSpaceProbe g_free_space_probe;

}  // namespace

std::optional<qint64> free_disk_space(const QString& folder) {
    FreeSpaceProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_free_space_mutex);
        // Copied under the lock but called outside it, so a slow probe does not block others and
        // one that sets a new probe cannot deadlock.
        probe = g_free_space_probe;
    }
    if (probe) {
        return probe(folder);
    }
    struct statvfs info {};
    if (::statvfs(native_path(folder).constData(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. Widening both factors first keeps the product in 64 bits.
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

void set_free_space_probe_for_tests(FreeSpaceProbe probe) {
    std::lock_guard<std::mutex> lock(g_free_space_mutex);
    g_free_space_probe = std::move(probe);
}
