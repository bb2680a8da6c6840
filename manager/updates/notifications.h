#pragma once

// Notices from the notification service and the device registration. This
// build has no notification client yet: nothing is fetched or shown, and
// nothing is registered.

#include <QString>

#include <functional>
#include <optional>

namespace ostrevan {

// Who the notification service knows the user as; both empty while there
// is no account session, and then no check or registration runs.
struct NotificationIdentity {
    QString email;
    QString key;
    bool usable() const { return !email.trimmed().isEmpty() && !key.trimmed().isEmpty(); }
};
NotificationIdentity notification_identity();

// How a notice reaches the user (the tray's balloon once set_tray_icon has
// run); true when it was shown.
using NoticeShower = std::function<bool(const QString& title, const QString& message)>;
void set_notice_shower(NoticeShower shower);

// The number of notices shown.
int check_and_show_notifications(const QString& email, const QString& key);
bool register_device(const QString& email, const QString& key, const QString& machine_id,
                     const QString& device_token);
void register_for_apns();
std::optional<QString> get_apns_token();
bool apns_native_registration_enabled();

}  // namespace ostrevan
