/*
 * Sends a notification as an asynchronous D-Bus call and falls back to a temporary tray icon when
 * the session bus is not connected or the reply is an error. The parent object, held through a
 * weak pointer, owns both the pending-call watcher and the tray icon. When it is destroyed they go
 * with it, and a late reply then shows nothing.
 */
#include "ui/desktop_notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QIcon>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

namespace {

const QString NOTIFICATIONS_SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString NOTIFICATIONS_PATH = QStringLiteral("/org/freedesktop/Notifications");
// The desktop entry's name, which notification services use for the icon and the sender.
const QString APP_ICON = QStringLiteral("org.tolvexdownloader.TolvexDownloader");
constexpr int TRAY_MESSAGE_MS = 10000;

class SystemDesktopNotifier : public DesktopNotifier {
  public:
    explicit SystemDesktopNotifier(QObject* parent) : parent_(parent) {}

    void notify(const QString& title, const QString& body) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || parent_ == nullptr) {
            show_in_tray(parent_, title, body);
            return;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(NOTIFICATIONS_SERVICE, NOTIFICATIONS_PATH,
                                           NOTIFICATIONS_SERVICE, QStringLiteral("Notify"));
        // 0 replaces no earlier notification, the empty list and map stand for no actions and no
        // hints, and -1 leaves the expiry time to the service.
        call << QApplication::applicationDisplayName() << 0u << APP_ICON << title << body
             << QStringList() << QVariantMap() << -1;
        // Sent without waiting: a bus without the service answers with an error later, and the
        // tray (if any) shows the message then.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), parent_);
        // The strings are captured by value because notify has returned long before the reply
        // arrives.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [watcher, parent = parent_, title, body] {
                             if (watcher->isError()) {
                                 show_in_tray(parent, title, body);
                             }
                             // Deleted later, not at once, since the watcher is still emitting its
                             // signal here.
                             watcher->deleteLater();
                         });
    }

  private:
    static void show_in_tray(QObject* parent, const QString& title, const QString& body) {
        if (parent == nullptr || !QSystemTrayIcon::isSystemTrayAvailable() ||
            !QSystemTrayIcon::supportsMessages()) {
            return;  // neither: nothing to tell it to
        }
        auto* tray = new QSystemTrayIcon(QApplication::windowIcon(), parent);
        tray->show();
        tray->showMessage(title, body, QSystemTrayIcon::Information, TRAY_MESSAGE_MS);
        // With the icon as the timer's context, nothing fires if the parent has already deleted
        // it.
        QTimer::singleShot(TRAY_MESSAGE_MS, tray, &QObject::deleteLater);
    }

    QPointer<QObject> parent_;
};

}  // namespace

std::unique_ptr<DesktopNotifier> make_desktop_notifier(QObject* parent) {
    return std::make_unique<SystemDesktopNotifier>(parent);
}
