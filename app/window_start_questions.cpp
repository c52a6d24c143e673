/*
 * Carries a download start's messages and questions to the user and brings the answers back. Each
 * message or question becomes a PromptRequest, is shown over the window through the prompts
 * object, which is fetched anew for each dialog, and the answer is reduced to a bool or a
 * NewNamesChoice. Names to be added go to the known-names panel instead, and saving them is a
 * separate call.
 */
#include "app/window_start_questions.h"

#include "engine/naming/known_names.h"
#include "ui/known_names_panel.h"

namespace {

QMessageBox::Icon icon_of(StartMessageLevel level) {
    switch (level) {
        case StartMessageLevel::Warning:
            return QMessageBox::Warning;
        case StartMessageLevel::Critical:
            return QMessageBox::Critical;
        case StartMessageLevel::Question:
            return QMessageBox::Question;
        case StartMessageLevel::Information:
            // Shares the return below the switch, so a value outside the enumerators also gets an
            // icon.
            break;
    }
    return QMessageBox::Information;
}

}  // namespace

PromptRequest WindowStartQuestions::prompt_for(const StartMessage& message) {
    PromptRequest request;
    request.icon = icon_of(message.level);
    request.title = message.title;
    request.text = message.text;
    request.text_format = message.rich_text ? Qt::RichText : Qt::AutoText;
    return request;
}

PromptRequest WindowStartQuestions::prompt_for(const StartQuestion& question) {
    PromptRequest request = prompt_for(question.message);
    // One non-empty text is enough to choose custom buttons; Yes and No appear only when both are
    // empty.
    if (question.accept_text.isEmpty() && question.reject_text.isEmpty()) {
        request.standard_buttons = QMessageBox::Yes | QMessageBox::No;
        request.default_standard_button =
            question.accept_is_default ? QMessageBox::Yes : QMessageBox::No;
    } else {
        // The order matters: confirm() takes index 0 as acceptance, and the default index below
        // counts on it too.
        request.custom_buttons = {{question.accept_text, QMessageBox::AcceptRole},
                                  {question.reject_text, QMessageBox::RejectRole}};
        request.default_custom_button = question.accept_is_default ? 0 : 1;
    }
    return request;
}

void WindowStartQuestions::log(const QString& line) {
    log_(line);
}

void WindowStartQuestions::notify(const StartMessage& message) {
    prompts_().show_message(window_, prompt_for(message));
}

bool WindowStartQuestions::confirm(const StartQuestion& question) {
    const PromptRequest request = prompt_for(question);
    const PromptAnswer answer = prompts_().show_message(window_, request);
    // The request tells which kind of buttons was shown, and so which field of the answer to read.
    // Anything other than Yes, or other than index 0, counts as a refusal.
    if (request.custom_buttons.isEmpty()) {
        return answer.standard_button == QMessageBox::Yes;
    }
    return answer.custom_button == 0;
}

NewNamesChoice WindowStartQuestions::offer_new_names(const FilterList& candidates) {
    const ConfirmAddAllResult result = prompts_().confirm_add_all(window_, candidates);
    if (result.code == CONFIRM_ADD_ALL_CANCEL_DOWNLOAD) {
        return NewNamesChoice::cancel_start();
    }
    // Accepting with nothing chosen falls through to skip, so the start goes on without adding
    // names.
    if (result.code == CONFIRM_ADD_ALL_ACCEPTED && !result.chosen.isEmpty()) {
        return NewNamesChoice::add(result.chosen);
    }
    return NewNamesChoice::skip();
}

std::optional<KnownNameEntry> WindowStartQuestions::add_known_name(const QString& name,
                                                                   bool is_group,
                                                                   const QStringList& aliases) {
    if (!known_names_panel_.add_new_character(name, is_group, aliases,
                                              /*suppress_similarity_question=*/true)) {
        return std::nullopt;
    }
    // Built from the arguments, not read back from the panel, and only after the panel reported
    // success.
    return make_known_name_entry(name, is_group, aliases);
}

void WindowStartQuestions::known_names_added() {
    // Names added at a start reach Known.txt at once (written atomically), not only on close.
    known_names_panel_.save_known_names();
}
