#include "manager/updates/ui/tray_notices.h"

#include "manager/app/background.h"
#include "manager/updates/notifications.h"

#include <QPointer>
#include <QSystemTrayIcon>

namespace ostrevan {

void set_tray_icon(QSystemTrayIcon* tray) {
    if (!tray) {
        set_notice_shower({});
        return;
    }
    // The bridge dies with the tray; a post after that is dropped.
    auto* bridge = new UICallbackBridge(tray);
    const UICallbackBridge::Poster post = bridge->poster();
    QPointer<QSystemTrayIcon> guarded(tray);
    set_notice_shower([post, guarded](const QString& title, const QString& message) {
        if (!post.alive()) return false;
        post([guarded, title, message] {
            if (guarded) guarded->showMessage(title, message, QSystemTrayIcon::Information, 5000);
        });
        return true;
    });
}

}  // namespace ostrevan
