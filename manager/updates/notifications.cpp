#include "manager/updates/notifications.h"

#include <mutex>

namespace ostrevan {

namespace {
std::mutex& shower_mutex() {
    static std::mutex m;
    return m;
}
NoticeShower& shower() {
    static NoticeShower s;
    return s;
}
}  // namespace

NotificationIdentity notification_identity() { return {}; }

void set_notice_shower(NoticeShower s) {
    std::lock_guard lock(shower_mutex());
    shower() = std::move(s);
}

int check_and_show_notifications(const QString&, const QString&) { return 0; }

bool register_device(const QString&, const QString&, const QString&, const QString&) { return false; }

void register_for_apns() {}

std::optional<QString> get_apns_token() { return std::nullopt; }

bool apns_native_registration_enabled() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

}  // namespace ostrevan
