#include "manager/updates/ui/tray_notices.h"

#include "manager/app/background.h"
#include "manager/app/logging.h"
#include "manager/updates/notifications.h"

#include <QPointer>

#include <mutex>

namespace ostrevan {

namespace {

constexpr int kNoticeBalloonMs = 5000;

std::mutex& probe_mutex() {
    static std::mutex m;
    return m;
}
std::function<bool()>& probe_slot() {
    static std::function<bool()> probe;
    return probe;
}

bool tray_shows_messages() {
    std::function<bool()> probe;
    {
        std::lock_guard lock(probe_mutex());
        probe = probe_slot();
    }
    if (probe) return probe();
    return QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages();
}

// The bridge of the tray set last; replaced at the next set.
QPointer<UICallbackBridge>& current_bridge() {
    static QPointer<UICallbackBridge> bridge;
    return bridge;
}

}  // namespace

void set_tray_messages_probe(std::function<bool()> probe) {
    std::lock_guard lock(probe_mutex());
    probe_slot() = std::move(probe);
}

void set_tray_icon(QSystemTrayIcon* tray, TrayBalloon balloon) {
    if (QPointer<UICallbackBridge>& old = current_bridge()) {
        delete old.data();
        old = nullptr;
    }
    if (!tray || !tray_shows_messages()) {
        if (tray)
            log_info("ostrevan.notifications",
                     QStringLiteral("No system tray messages; notices use the system notifier"));
        set_notice_shower({});
        return;
    }
    // The bridge dies with the tray: once it is gone a notice counts as not
    // shown and goes to the system notifier; a post already under way is
    // dropped.
    auto* bridge = new UICallbackBridge(tray);
    current_bridge() = bridge;
    const UICallbackBridge::Poster post = bridge->poster();
    QPointer<QSystemTrayIcon> guarded(tray);
    set_notice_shower([post, guarded, balloon](const QString& title, const QString& message) {
        if (!post.alive()) return false;
        post([guarded, balloon, title = notice_title_shown(title), message = notice_message_shown(message)] {
            if (!guarded) return;
            if (balloon) {
                balloon(title, message, QSystemTrayIcon::Information, kNoticeBalloonMs);
            } else {
                guarded->showMessage(title, message, QSystemTrayIcon::Information, kNoticeBalloonMs);
            }
        });
        return true;
    });
}

}  // namespace ostrevan
