/*
 * Puts the window's questions to the user as modal Qt dialogs and turns the outcome into plain
 * values. Message boxes, including the information, warning, critical and question helpers, go
 * through show_message, so overriding that one virtual method answers them too. It uses
 * reject_answer_of both to choose the button that Escape presses and to supply an answer when no
 * known button was clicked. File, text and list dialogs bypass this path and report a cancel by an
 * empty string or an empty optional.
 */
#include "ui/prompts.h"

#include "ui/known_names_filter_dialog.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>

// Fills one half of the answer, depending on the kind of buttons requested. For "Proceed Anyway"
// and "Cancel" it gives custom_button 1. With no reject role among custom buttons the answer keeps
// its defaults, -1 and NoButton.
PromptAnswer reject_answer_of(const PromptRequest& request) {
    PromptAnswer answer;
    if (!request.custom_buttons.isEmpty()) {
        for (int i = 0; i < request.custom_buttons.size(); ++i) {
            if (request.custom_buttons[i].role == QMessageBox::RejectRole) {
                answer.custom_button = i;
                return answer;
            }
        }
        return answer;
    }
    // The order is the priority: a box with Yes, No and Cancel yields Cancel, one with Yes and No
    // yields No. Ok comes last, so a box offering nothing but Ok still has an answer for being
    // closed.
    for (QMessageBox::StandardButton candidate :
         {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Close, QMessageBox::Abort,
          QMessageBox::Ok}) {
        if (request.standard_buttons.testFlag(candidate)) {
            answer.standard_button = candidate;
            return answer;
        }
    }
    return answer;
}

PromptAnswer WindowPrompts::show_message(QWidget* parent, const PromptRequest& request) {
    QMessageBox box(request.icon, request.title, request.text, QMessageBox::NoButton, parent);
    box.setTextFormat(request.text_format);
    PromptAnswer rejected = reject_answer_of(request);
    // Filled in the order of the request, so a position here equals the index in custom_buttons,
    // however the platform arranges the buttons on screen.
    QList<QAbstractButton*> custom;
    if (!request.custom_buttons.isEmpty()) {
        for (int i = 0; i < request.custom_buttons.size(); ++i) {
            QPushButton* button =
                box.addButton(request.custom_buttons[i].text, request.custom_buttons[i].role);
            custom.append(button);
            // The default index of -1 matches no button and leaves the choice of default to Qt.
            if (i == request.default_custom_button) {
                box.setDefaultButton(button);
            }
        }
        if (rejected.custom_button >= 0) {
            box.setEscapeButton(custom[rejected.custom_button]);
        }
    } else {
        box.setStandardButtons(request.standard_buttons);
        if (request.default_standard_button != QMessageBox::NoButton) {
            box.setDefaultButton(request.default_standard_button);
        }
        if (rejected.standard_button != QMessageBox::NoButton) {
            box.setEscapeButton(rejected.standard_button);
        }
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // No button was recorded, as when a box is closed that has no escape button to stand in.
    if (clicked == nullptr) {
        return rejected;
    }
    PromptAnswer answer;
    if (!custom.isEmpty()) {
        answer.custom_button = custom.indexOf(clicked);
        // The button is looked up by pointer. One that isn't in the list gives -1, and the reject
        // answer is returned in its place.
        return answer.custom_button >= 0 ? answer : rejected;
    }
    answer.standard_button = box.standardButton(clicked);
    return answer.standard_button != QMessageBox::NoButton ? answer : rejected;
}

QString WindowPrompts::choose_directory(QWidget* parent, const QString& title,
                                        const QString& start_dir) {
    return QFileDialog::getExistingDirectory(parent, title, start_dir);
}

QString WindowPrompts::choose_open_file(QWidget* parent, const QString& title,
                                        const QString& start_dir, const QString& filters) {
    return QFileDialog::getOpenFileName(parent, title, start_dir, filters);
}

QString WindowPrompts::choose_save_file(QWidget* parent, const QString& title,
                                        const QString& proposed_path, const QString& filters) {
    return QFileDialog::getSaveFileName(parent, title, proposed_path, filters);
}

bool WindowPrompts::open_url(const QUrl& url) {
    // The desktop's own opener gets the address as one argument: nothing passes through a shell.
    return QDesktopServices::openUrl(url);
}

ConfirmAddAllResult WindowPrompts::confirm_add_all(QWidget* parent, const FilterList& new_entries) {
    ConfirmAddAllDialog dialog(new_entries, parent);
    return dialog.exec_and_get_result();
}

std::optional<QList<KnownNameEntry>> WindowPrompts::choose_known_names_for_filter(
    QWidget* parent, const QList<KnownNameEntry>& known_names) {
    KnownNamesFilterDialog dialog(known_names, parent);
    // An empty optional means cancelled; an accepted dialog returns its list, even if nothing was
    // ticked, so callers can tell the two apart.
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.get_selected_entries();
}

int WindowPrompts::exec_dialog(QDialog& dialog) {
    return dialog.exec();
}

// Leaves the request's default of a single Ok button. The answer is dropped, since closing the box
// and pressing Ok mean the same here.
void WindowPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    PromptRequest request;
    request.icon = QMessageBox::Information;
    request.title = title;
    request.text = text;
    show_message(parent, request);
}

void WindowPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    PromptRequest request;
    request.icon = QMessageBox::Warning;
    request.title = title;
    request.text = text;
    show_message(parent, request);
}

void WindowPrompts::critical(QWidget* parent, const QString& title, const QString& text) {
    PromptRequest request;
    request.icon = QMessageBox::Critical;
    request.title = title;
    request.text = text;
    show_message(parent, request);
}

// The result is one of the offered buttons even when the box is closed, provided they include one
// that reject_answer_of knows: with Yes and No, closing gives No.
QMessageBox::StandardButton WindowPrompts::question(QWidget* parent, const QString& title,
                                                    const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton default_button) {
    PromptRequest request;
    request.icon = QMessageBox::Question;
    request.title = title;
    request.text = text;
    request.standard_buttons = buttons;
    request.default_standard_button = default_button;
    return show_message(parent, request).standard_button;
}

std::optional<QString> WindowPrompts::ask_text(QWidget* parent, const QString& title,
                                               const QString& label, const QString& text) {
    // Tells an accepted empty line from a cancel, as both leave the returned text empty.
    bool accepted = false;
    const QString answer =
        QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &accepted);
    if (!accepted) {
        return std::nullopt;
    }
    return answer;
}
