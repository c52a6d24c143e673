#include "engine/start/app_directory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

// An installed program keeps Known.txt per user even when it runs as root and could write into
// /usr/bin; a folder of its own (a build tree, an unpacked copy) keeps the files beside it.
TEST(ApplicationDirectory, SystemProgramFoldersAreNeverTheApplicationDirectory) {
    QStandardPaths::setTestModeEnabled(true);
    for (const char* system_dir : {"/usr/bin", "/usr/local/bin", "/bin", "/usr"}) {
        if (!QDir(QString::fromUtf8(system_dir)).exists()) {
            continue;
        }
        EXPECT_TRUE(is_system_program_directory(QString::fromUtf8(system_dir))) << system_dir;
        bool beside_program = true;
        const QString chosen =
            resolve_application_directory(QString::fromUtf8(system_dir), &beside_program);
        EXPECT_FALSE(beside_program) << system_dir;
        EXPECT_EQ(chosen, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    }
    QTemporaryDir own;
    EXPECT_FALSE(is_system_program_directory(own.path()));
    EXPECT_FALSE(is_system_program_directory(QStringLiteral("/usrlocal-not-there")));
    QStandardPaths::setTestModeEnabled(false);
}

// The start line gives the true reason the per-user folder was taken.
TEST(ApplicationDirectory, StartLineSaysWhyThePerUserFolderWasTaken) {
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    const QString data = QStringLiteral("/home/u/.local/share/TolvexDownloader/tolvex");
    EXPECT_EQ(application_folder_line(own.path(), own.path(), true),
              "ℹ️ Application folder: the program's own folder (" + own.path() + ").");
    if (QDir(QStringLiteral("/usr/bin")).exists()) {
        // Run as an administrator the system folder is writable, but that is not the reason.
        EXPECT_EQ(application_folder_line(data, QStringLiteral("/usr/bin"), false),
                  "ℹ️ Application folder: the per-user data folder (" + data +
                      "), as the program is installed in a system folder (/usr/bin).");
    }
    EXPECT_EQ(application_folder_line(data, own.path(), false),
              "ℹ️ Application folder: the per-user data folder (" + data +
                  "), as the program's own folder (" + own.path() + ") is not writable.");
}
