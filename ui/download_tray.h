#pragma once

// The tray icon while a download runs, only where the desktop shows a tray: its tooltip says
// where the download stands (the status line), its menu shows or hides the window, pauses or
// resumes, and quits (closing the window as its close button does, with the same question).
// When the download ends the icon goes, and a window hidden through it shows again, so that
// the program never stays out of reach.

#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

class DownloadTray : public QObject {
    Q_OBJECT

  public:
    // `tray_available` says whether the desktop shows a tray (QSystemTrayIcon's answer unless
    // a test gives its own).
    explicit DownloadTray(QWidget* window, std::function<bool()> tray_available = {});
    ~DownloadTray() override;

    // A download runs (or not), paused or not.
    void set_running(bool running, bool paused);
    // The status line of the download, for the tooltip.
    void set_progress(const QString& line);

    // Whether the icon is in the tray now.
    bool shown() const;
    QString tooltip() const;
    QAction* show_hide_action() const { return show_hide_action_; }
    QAction* pause_resume_action() const { return pause_resume_action_; }
    QAction* quit_action() const { return quit_action_; }

  Q_SIGNALS:
    void pause_resume_requested();

  private:
    void _toggle_window();
    void _update_texts();

    QWidget* window_;
    std::function<bool()> tray_available_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* show_hide_action_ = nullptr;
    QAction* pause_resume_action_ = nullptr;
    QAction* quit_action_ = nullptr;
    bool running_ = false;
    bool paused_ = false;
    QString line_;
};
