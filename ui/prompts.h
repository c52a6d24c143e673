#pragma once

// Every modal question the window asks goes through one object, so that the window's tests
// can answer in place of a user and never block on a dialog. The default implementation shows
// real Qt message boxes and file choosers; tests hand the window their own when they build it.

#include "engine/naming/filters.h"
#include "ui/confirm_add_all_dialog.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include <optional>

class QDialog;
class QWidget;

// One custom button of a message box.
struct PromptButton {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
};

// A message box as the window wants it shown.
struct PromptRequest {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    Qt::TextFormat text_format = Qt::AutoText;
    // Either standard buttons ...
    QMessageBox::StandardButtons standard_buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_standard_button = QMessageBox::NoButton;
    // ... or custom ones (used when not empty).
    QList<PromptButton> custom_buttons;
    int default_custom_button = -1;
};

// What the user did. Closing a box without pressing a button counts as its reject button:
// for standard buttons the No/Cancel button offered, for custom ones the first button with
// the reject role.
struct PromptAnswer {
    QMessageBox::StandardButton standard_button = QMessageBox::NoButton;
    int custom_button = -1;
};

class WindowPrompts {
  public:
    virtual ~WindowPrompts() = default;

    virtual PromptAnswer show_message(QWidget* parent, const PromptRequest& request);
    // Empty result: the user cancelled.
    virtual QString choose_directory(QWidget* parent, const QString& title,
                                     const QString& start_dir);
    virtual QString choose_open_file(QWidget* parent, const QString& title,
                                     const QString& start_dir, const QString& filters);
    virtual QString choose_save_file(QWidget* parent, const QString& title,
                                     const QString& proposed_path, const QString& filters);
    // Opens a file or web address with the desktop's default application. The opener is
    // started and left to run: this never waits for the application it starts.
    virtual bool open_url(const QUrl& url);

    // The add-names question of a download start (ConfirmAddAllDialog over the window).
    virtual ConfirmAddAllResult confirm_add_all(QWidget* parent, const FilterList& new_entries);
    // The pick dialog of "Add to Filter" (KnownNamesFilterDialog): the ticked entries, or
    // nothing when the user cancelled.
    virtual std::optional<QList<KnownNameEntry>> choose_known_names_for_filter(
        QWidget* parent, const QList<KnownNameEntry>& known_names);
    // Asks for one line of text (the search of "Find in Log"); nothing when the user cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title,
                                            const QString& label, const QString& text);
    // Runs any other modal dialog (the feature guide) and returns its result code.
    virtual int exec_dialog(QDialog& dialog);

    // Conveniences over show_message.
    void information(QWidget* parent, const QString& title, const QString& text);
    void warning(QWidget* parent, const QString& title, const QString& text);
    void critical(QWidget* parent, const QString& title, const QString& text);
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button);
};

// The reject button of a request: what closing the box means.
PromptAnswer reject_answer_of(const PromptRequest& request);
