/*
 * Keeps a tray icon in step with a download. set_running makes the icon the first time a download
 * runs where a tray is available, and afterwards only shows or hides it. set_running, set_progress
 * and the window toggle all end in _update_texts, which works out labels and tooltip from the
 * window's visibility and the stored state. Pausing is only passed on as a signal.
 */
#include "ui/download_tray.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

DownloadTray::DownloadTray(QWidget* window, std::function<bool()> tray_available)
    : QObject(window), window_(window), tray_available_(std::move(tray_available)) {
    // set_running calls this function without a check, so an empty one is replaced here.
    if (!tray_available_) {
        tray_available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    // The window owns the menu, since setContextMenu does not take ownership.
    menu_ = new QMenu(window_);
    show_hide_action_ = menu_->addAction(QString());
    pause_resume_action_ = menu_->addAction(QString());
    menu_->addSeparator();
    quit_action_ = menu_->addAction(QStringLiteral("Quit"));
    connect(show_hide_action_, &QAction::triggered, this, &DownloadTray::_toggle_window);
    // paused_ does not change here; the label follows once set_running is called with the new
    // state.
    connect(pause_resume_action_, &QAction::triggered, this, &DownloadTray::pause_resume_requested);
    // Quitting is closing the window: the question about the running download comes as ever.
    connect(quit_action_, &QAction::triggered, this, [this] {
        // A hidden window is shown first, so that a question asked on closing has a visible window
        // behind it.
        if (!window_->isVisible()) {
            window_->show();
        }
        window_->close();
    });
    _update_texts();
}

DownloadTray::~DownloadTray() {
    // The icon has no parent, so it is deleted by hand; a null pointer is fine here.
    delete icon_;
}

bool DownloadTray::shown() const {
    return icon_ != nullptr && icon_->isVisible();
}

QString DownloadTray::tooltip() const {
    return icon_ != nullptr ? icon_->toolTip() : QString();
}

void DownloadTray::set_running(bool running, bool paused) {
    running_ = running;
    paused_ = paused;
    // The tray is asked about only while there is no icon, so a desktop without one is asked again
    // at the next running call.
    if (running_ && icon_ == nullptr && tray_available_()) {
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull()) {
            icon = QApplication::style()->standardIcon(QStyle::SP_ArrowDown);
        }
        icon_ = new QSystemTrayIcon(icon);
        icon_->setContextMenu(menu_);
        connect(icon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Trigger is a plain click; other reasons, such as the one for the context
                    // menu, are left alone.
                    if (reason == QSystemTrayIcon::Trigger) {
                        _toggle_window();
                    }
                });
    }
    if (icon_ != nullptr) {
        icon_->setVisible(running_);
    }
    if (!running_) {
        // Otherwise the next download would start with the old line in its tooltip.
        line_.clear();
        // Never out of reach: without the icon the window shows again.
        if (!window_->isVisible()) {
            window_->show();
        }
    }
    _update_texts();
}

void DownloadTray::set_progress(const QString& line) {
    line_ = line;
    _update_texts();
}

void DownloadTray::_toggle_window() {
    if (window_->isVisible()) {
        window_->hide();
    } else {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    // Comes after the show or hide, as the label is read from the window's visibility.
    _update_texts();
}

void DownloadTray::_update_texts() {
    show_hide_action_->setText(window_->isVisible() ? QStringLiteral("Hide Window")
                                                    : QStringLiteral("Show Window"));
    pause_resume_action_->setText(paused_ ? QStringLiteral("Resume Download")
                                          : QStringLiteral("Pause Download"));
    pause_resume_action_->setEnabled(running_);
    if (icon_ != nullptr) {
        const QString title = window_->windowTitle();
        icon_->setToolTip(line_.isEmpty() ? title : title + QLatin1Char('\n') + line_);
    }
}
