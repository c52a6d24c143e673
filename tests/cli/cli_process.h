#pragma once

// Running tolvex-cli as a child process from a test, and the small file helpers the CLI tests
// share.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace cli_test_support {

struct CliResult {
    int exit_code = -1;
    bool crashed = false;
    QString out;
    QString err;

    QStringList out_lines() const { return out.split('\n'); }
};

// Runs the command line to its end; `while_running` may act on the process meanwhile.
inline CliResult run_cli(const QStringList& arguments,
                         const std::function<void(QProcess&)>& while_running = {},
                         const QString& program = QStringLiteral(TOLVEX_CLI_PATH)) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    EXPECT_TRUE(process.waitForStarted(10000));
    if (while_running) {
        while_running(process);
    }
    EXPECT_TRUE(process.waitForFinished(120000)) << "tolvex-cli did not finish";
    CliResult result;
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.exit_code = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

inline QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// `size` bytes that differ with `salt` (and `seed`): the content of a fake server file, made the
// same on every run so that its MD5 can be checked.
inline QByteArray pattern_bytes(int salt, int size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed ^ static_cast<quint32>(salt);
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace cli_test_support
