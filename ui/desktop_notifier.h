#pragma once

// A desktop notification at the end of a download ("Download finished: N downloaded, M skipped,
// K failed"), for a user who has switched to another window. It goes to the desktop's
// notification service (org.freedesktop.Notifications on the session bus), or, where there is
// none, to the system tray's message; where neither exists nothing happens, quietly. The call
// never waits for the desktop.
//
// The window holds a DesktopNotifier; tests put in one that records the calls.

#include <QString>

#include <memory>

class QObject;

class DesktopNotifier {
  public:
    virtual ~DesktopNotifier() = default;
    virtual void notify(const QString& title, const QString& body) = 0;
};

// The desktop's own: the notification service, else the tray, else nothing. `parent` owns what
// the tray needs while its message shows.
std::unique_ptr<DesktopNotifier> make_desktop_notifier(QObject* parent);
