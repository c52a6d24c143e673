#include "engine/start/app_directory.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

bool is_system_program_directory(const QString& dir) {
    const QString path = QFileInfo(dir).canonicalFilePath();
    if (path.isEmpty()) {
        return false;
    }
    // A packaged program lives in the system's own folders; even where it could write there
    // (run as root), its per-user files belong in the user's data folder.
    return path == QLatin1String("/bin") || path == QLatin1String("/sbin") ||
           path == QLatin1String("/usr") || path.startsWith(QLatin1String("/usr/"));
}

QString resolve_application_directory(const QString& executable_dir, bool* is_executable_dir) {
    const QFileInfo info(executable_dir);
    if (!executable_dir.isEmpty() && info.isDir() && info.isWritable() &&
        !is_system_program_directory(executable_dir)) {
        if (is_executable_dir != nullptr) {
            *is_executable_dir = true;
        }
        return QDir(executable_dir).absolutePath();
    }
    // An installed program usually may not write beside itself: keep the files per user.
    QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data_dir.isEmpty()) {
        data_dir = QDir::home().absoluteFilePath(QStringLiteral(".tolvex-downloader"));
    }
    QDir().mkpath(data_dir);
    if (is_executable_dir != nullptr) {
        *is_executable_dir = false;
    }
    return data_dir;
}

QString application_folder_line(const QString& chosen, const QString& executable_dir,
                                bool is_executable_dir) {
    if (is_executable_dir) {
        return QStringLiteral("ℹ️ Application folder: the program's own folder (%1).")
            .arg(chosen);
    }
    const QString why = is_system_program_directory(executable_dir)
                            ? QStringLiteral("as the program is installed in a system folder (%1)")
                                  .arg(executable_dir)
                            : QStringLiteral("as the program's own folder (%1) is not writable")
                                  .arg(executable_dir);
    return QStringLiteral("ℹ️ Application folder: the per-user data folder (%1), %2.")
        .arg(chosen, why);
}
