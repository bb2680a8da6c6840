#pragma once

// Notices from the maker's notification service and the registration of
// this device with it. The poll fetches the notices newer than the last one
// that brought any, shows each unseen one (through the channel the tray set,
// else the system's own notifier) and remembers what it showed in
// notifications.json of the settings folder. Every operation that touches
// the network or runs a tool blocks its caller and may run on any thread;
// failures are logged to ostrevan.notifications and never raised.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace ostrevan {

// On the update server's host: "<origin>/api/notifications" and
// "<origin>/api/devices/register".
QString NOTIFICATIONS_URL();
QString DEVICE_REGISTER_URL();

struct NotificationTimings {
    std::chrono::milliseconds fetch{10'000};
    std::chrono::milliseconds registration{10'000};
    std::chrono::milliseconds macos_tool{5'000};
    std::chrono::milliseconds windows_tool{10'000};
    std::chrono::milliseconds linux_tool{5'000};
    // The most of the service's answer that is read (notices, registration).
    qint64 max_answer_bytes = qint64(4) * 1024 * 1024;
};
NotificationTimings notification_timings();
void set_notification_timings(const NotificationTimings& timings);

// The most notices one poll shows, and the most ids the seen list keeps.
inline constexpr int NOTICES_PER_POLL = 3;
inline constexpr int SEEN_IDS_KEPT = 200;

struct Notice {
    QString id;                                  // absent: empty
    QString title = QStringLiteral("Ostrevan");  // absent: "Ostrevan"
    QString message;                             // absent: empty
};

struct NotificationState {
    QString last_checked;  // "%Y-%m-%dT%H:%M:%SZ" of the last poll that got notices; empty before
    QStringList seen_ids;  // oldest first
};

QString notification_state_path();
// A missing or unreadable file, or one without a JSON object, reads as empty.
NotificationState load_notification_state();
bool save_notification_state(const NotificationState& state);

// The notices newer than `since` (all of them when empty); empty on any
// failure, and for an answer that is not a list of objects.
std::vector<Notice> fetch_notifications(const QString& since = {});

// One poll; the number of notices shown.
int check_and_show_notifications();

// How a notice reaches the user once the tray has set one (its balloon);
// true when it was handed on. Empty: the system's own notifier.
using NoticeShower = std::function<bool(const QString& title, const QString& message)>;
void set_notice_shower(NoticeShower shower);

// The most a notice shows of its title and its message; a longer one is cut
// with "…" on every path. A desktop notice holds a few lines, and the
// system limits what one argument of a program may hold.
inline constexpr int NOTICE_TITLE_LIMIT = 200;
inline constexpr int NOTICE_MESSAGE_LIMIT = 2000;
QString notice_title_shown(const QString& title);
QString notice_message_shown(const QString& message);

// Through the shower when there is one, else the system's notifier; title
// and message cut first.
void show_system_notification(const QString& title, const QString& message);

// The system notifiers, each on its own system only.
#if defined(Q_OS_MACOS)
void _notify_macos(const QString& title, const QString& message);
#elif defined(Q_OS_WIN)
void _notify_windows(const QString& title, const QString& message);
#else
void _notify_linux(const QString& title, const QString& message);
#endif

// ---- How the notifiers pass text (pure, tested on every system) ----
// A backslash before every backslash and double quote; line breaks as the
// AppleScript escapes \n and \r, so the script stays on one line.
QString applescript_escape(const QString& text);
// The one-line script given to osascript, title and message cut.
QString macos_notification_script(const QString& title, const QString& message);
// Text for an XML element: &, <, >, " and ' as references, and the
// characters XML cannot hold at all dropped.
QString xml_escape_text(const QString& text);
// The toast document with title and message, cut, as text elements.
QString windows_toast_xml(const QString& title, const QString& message);
// The fixed PowerShell script; it reads the toast document from the
// environment variable below, so nothing of the notice is ever part of the
// script's own text.
QString windows_toast_script();
inline constexpr const char* WINDOWS_TOAST_XML_VARIABLE = "OSTREVAN_TOAST_XML";
// A notification server on Linux may read the body as markup (the title
// is plain by the protocol): the message with &, < and > as references.
QString linux_notification_body(const QString& message);
// The arguments given to notify-send: the title as written, the message as
// that body, both cut.
QStringList linux_notify_arguments(const QString& title, const QString& message);

// ---- Device registration ----
// "macos", "windows" or "linux" (every other system).
QString device_platform();
// The identifier the registration sends: HMAC-SHA256 of the raw machine id
// under the application key, in lower-case hex, so that the service never
// sees the raw id and two applications cannot link their ids.
QString hashed_machine_id(const QByteArray& raw_machine_id);
// The hashed id of this machine. Where the system gives no machine id, a
// random id made once and kept owner-only in the settings folder
// (machine_id_path()) is hashed instead.
QString registration_machine_id();
QString registration_machine_id(const QByteArray& system_id);
QString machine_id_path();
// The POST body: {"platform", "machine_id", "device_token"}.
QByteArray device_registration_body(const QString& machine_id, const QString& device_token);
// The service's `ok`, false on any failure.
bool register_device(const QString& machine_id, const QString& device_token = {});

// Apple's push service (macOS; elsewhere they do nothing and give nothing).
bool apns_native_registration_enabled();
void register_for_apns();
std::optional<QString> get_apns_token();

}  // namespace ostrevan
