#pragma once

// Shared fixture of the window tests: a window built on the offscreen platform with its
// settings store and application directory in a fresh temporary folder, and a prompts object
// that answers every dialog in place of a user (so no test ever blocks on a modal box).

#include "app/downloader_app.h"
#include "ui/prompts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <ostream>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[';
    for (const QString& text : list) {
        *out << '"' << text.toStdString() << "\", ";
    }
    *out << ']';
}

class FakePrompts : public WindowPrompts {
  public:
    struct FileCall {
        QString title;
        QString start;
        QString filters;
    };

    // Every message box asked for, in order.
    QList<PromptRequest> messages;
    // Scripted answers, taken in order; when none is left a box is closed (its reject button).
    QList<PromptAnswer> answers;

    QList<FileCall> directory_calls;
    QString directory_answer;
    QList<FileCall> open_file_calls;
    QString open_file_answer;
    QList<FileCall> save_file_calls;
    QString save_file_answer;
    QList<QUrl> opened_urls;

    PromptAnswer show_message(QWidget*, const PromptRequest& request) override {
        messages << request;
        if (answers.isEmpty()) {
            return reject_answer_of(request);
        }
        return answers.takeFirst();
    }
    QString choose_directory(QWidget*, const QString& title, const QString& start) override {
        directory_calls << FileCall{title, start, QString()};
        return directory_answer;
    }
    QString choose_open_file(QWidget*, const QString& title, const QString& start,
                             const QString& filters) override {
        open_file_calls << FileCall{title, start, filters};
        return open_file_answer;
    }
    QString choose_save_file(QWidget*, const QString& title, const QString& proposed,
                             const QString& filters) override {
        save_file_calls << FileCall{title, proposed, filters};
        return save_file_answer;
    }
    bool open_url(const QUrl& url) override {
        opened_urls << url;
        return true;
    }

    static PromptAnswer custom(int index) {
        PromptAnswer answer;
        answer.custom_button = index;
        return answer;
    }
    static PromptAnswer standard(QMessageBox::StandardButton button) {
        PromptAnswer answer;
        answer.standard_button = button;
        return answer;
    }
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           temp_.filePath(QStringLiteral("settings")));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           temp_.filePath(QStringLiteral("settings")));
        prompts_ = std::make_shared<FakePrompts>();
    }

    void TearDown() override {
        window_.reset();
        QStandardPaths::setTestModeEnabled(false);
    }

    // Values the window finds in its store at start.
    void store(const QString& key, const QVariant& value) {
        QSettings settings(CONFIG_ORGANIZATION_NAME, CONFIG_APP_NAME_MAIN);
        settings.setValue(key, value);
        settings.sync();
    }

    QVariant stored(const QString& key) {
        QSettings settings(CONFIG_ORGANIZATION_NAME, CONFIG_APP_NAME_MAIN);
        return settings.value(key);
    }

    QString app_dir() const { return temp_.filePath(QStringLiteral("app")); }

    DownloaderApp& make_window(bool show = true) {
        DownloaderAppOptions options;
        options.app_dir = app_dir();
        options.prompts = prompts_;
        QDir().mkpath(options.app_dir);
        window_ = std::make_unique<DownloaderApp>(options);
        QObject::connect(window_.get(), &DownloaderApp::log_signal,
                         [this](const QString& line) { logs_ << line; });
        if (show) {
            window_->resize(1200, 800);
            window_->show();
        }
        return *window_;
    }

    // Whether the widget would be shown while its window is shown.
    static bool shown(const QWidget* widget) { return widget->isVisible(); }

    int count_logs(const QString& line) const { return logs_.count(line); }

    QTemporaryDir temp_;
    std::shared_ptr<FakePrompts> prompts_;
    std::unique_ptr<DownloaderApp> window_;
    QStringList logs_;
};
