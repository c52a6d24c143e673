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
