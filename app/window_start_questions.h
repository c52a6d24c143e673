#pragma once

// The download plan's questions asked as the window's dialogs, through its prompts object (so
// tests answer them in place of a user), and the plan's log lines sent to the window's log.

#include "engine/start/download_plan.h"
#include "ui/prompts.h"

#include <functional>

class KnownNamesPanel;
class QWidget;

class WindowStartQuestions : public DownloadStartQuestions {
  public:
    // `window` parents the dialogs; names added at a start go to the known-names panel; every
    // line goes to `log`.
    WindowStartQuestions(QWidget* window, std::function<WindowPrompts&()> prompts,
                         KnownNamesPanel& known_names_panel,
                         std::function<void(const QString&)> log)
        : window_(window),
          prompts_(std::move(prompts)),
          known_names_panel_(known_names_panel),
          log_(std::move(log)) {}

    void log(const QString& line) override;
    void notify(const StartMessage& message) override;
    bool confirm(const StartQuestion& question) override;
    NewNamesChoice offer_new_names(const FilterList& candidates) override;
    std::optional<KnownNameEntry> add_known_name(const QString& name, bool is_group,
                                                 const QStringList& aliases) override;
    void known_names_added() override;

    // A message box of the start as the window's prompts show it.
    static PromptRequest prompt_for(const StartMessage& message);
    static PromptRequest prompt_for(const StartQuestion& question);

  private:
    QWidget* window_;
    std::function<WindowPrompts&()> prompts_;
    KnownNamesPanel& known_names_panel_;
    std::function<void(const QString&)> log_;
};
