#pragma once

// Shared fixture of the window tests: a window built on the offscreen platform with its
// settings store and application directory in a fresh temporary folder, and a prompts object
// that answers every dialog in place of a user (so no test ever blocks on a modal box).

#include "app/main_window.h"
#include "ui/desktop_notifier.h"
#include "ui/known_names_panel.h"
#include "ui/log_panel.h"
#include "ui/prompts.h"
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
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
    bool open_url_answer = true;

    // The add-names question of a download start: the entries offered, and scripted results
    // taken in order (when none is left: Cancel Download, as closing the dialog means).
    QList<FilterList> confirm_add_all_calls;
    QList<ConfirmAddAllResult> confirm_add_all_answers;
    // The pick dialog of "Add to Filter": the known names offered, and scripted choices taken
    // in order (when none is left: cancelled).
    QList<QList<KnownNameEntry>> filter_dialog_calls;
    QList<std::optional<QList<KnownNameEntry>>> filter_dialog_answers;
    // Other dialogs: their titles, and what to do with each in place of running it (absent:
    // reject it without showing it).
    QStringList dialog_titles;
    std::function<int(QDialog&)> dialog_handler;

    // Runs when a box is asked for, before it is answered (a user acting while it shows).
    std::function<void(const PromptRequest&)> on_message;

    PromptAnswer show_message(QWidget*, const PromptRequest& request) override {
        messages << request;
        if (on_message) {
            on_message(request);
        }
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
        return open_url_answer;
    }
    ConfirmAddAllResult confirm_add_all(QWidget*, const FilterList& entries) override {
        confirm_add_all_calls << entries;
        return confirm_add_all_answers.isEmpty() ? ConfirmAddAllResult{}
                                                 : confirm_add_all_answers.takeFirst();
    }
    std::optional<QList<KnownNameEntry>> choose_known_names_for_filter(
        QWidget*, const QList<KnownNameEntry>& known) override {
        filter_dialog_calls << known;
        return filter_dialog_answers.isEmpty() ? std::nullopt : filter_dialog_answers.takeFirst();
    }
    // The one-line questions asked ((title, label) pairs) and scripted answers taken in order
    // (when none is left: cancelled).
    QList<QPair<QString, QString>> text_questions;
    QList<std::optional<QString>> text_answers;
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& label,
                                    const QString&) override {
        text_questions << qMakePair(title, label);
        return text_answers.isEmpty() ? std::nullopt : text_answers.takeFirst();
    }
    int exec_dialog(QDialog& dialog) override {
        dialog_titles << dialog.windowTitle();
        return dialog_handler ? dialog_handler(dialog) : QDialog::Rejected;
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

// Records the desktop notifications in place of the desktop.
class RecordingNotifier : public DesktopNotifier {
  public:
    explicit RecordingNotifier(std::shared_ptr<QList<QPair<QString, QString>>> calls)
        : calls_(std::move(calls)) {}
    void notify(const QString& title, const QString& body) override {
        calls_->append(qMakePair(title, body));
    }

  private:
    std::shared_ptr<QList<QPair<QString, QString>>> calls_;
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
        // The window wears the dark theme whatever the desktop of the machine prefers; the
        // theme's tests choose their own.
        store(THEME_KEY, QStringLiteral("Dark"));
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

    MainWindow& make_window(bool show = true) {
        MainWindowOptions options;
        options.app_dir = app_dir();
        options.prompts = prompts_;
        // No session bus: the System theme would follow the Qt palette.
        options.color_scheme_watcher =
            new ColorSchemeWatcher(QDBusConnection(QStringLiteral("tolvex-tests-no-bus")));
        QDir().mkpath(options.app_dir);
        window_ = std::make_unique<MainWindow>(options);
        QObject::connect(window_.get(), &MainWindow::log_signal,
                         [this](const QString& line) { logs_ << line; });
        // The desktop is never told anything by a test: the notifications are recorded.
        window_->controller().set_notifier(std::make_unique<RecordingNotifier>(notifications_));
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
    std::unique_ptr<MainWindow> window_;
    QStringList logs_;
    // (title, body) of every desktop notification the window sent.
    std::shared_ptr<QList<QPair<QString, QString>>> notifications_ =
        std::make_shared<QList<QPair<QString, QString>>>();
};
