/*
 * Picks the folder for the program's own files: the executable's folder when it is writable,
 * otherwise a per-user data folder that is created on demand.
 */
#include "engine/app_directory.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// The flag is optional: pass null when the choice does not matter.
QString resolve_application_directory(const QString& executable_dir, bool* is_executable_dir) {
    const QFileInfo info(executable_dir);
    if (!executable_dir.isEmpty() && info.isDir() && info.isWritable()) {
        if (is_executable_dir != nullptr) {
            *is_executable_dir = true;
        }
        return QDir(executable_dir).absolutePath();
    }
    // An installed program usually may not write beside itself: keep the files per user.
    QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Qt returns an empty path when it can determine no location, so a hidden folder in the home
    // directory takes over.
    if (data_dir.isEmpty()) {
        data_dir = QDir::home().absoluteFilePath(QStringLiteral(".tolvex-downloader"));
    }
    QDir().mkpath(data_dir);
    if (is_executable_dir != nullptr) {
        *is_executable_dir = false;
    }
    return data_dir;
}
