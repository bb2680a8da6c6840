/*
 * Polls the notification service, shows a few unseen notices per poll and registers the device. A
 * poll loads the seen state, sends its time along with the fetch, passes unseen notices to the
 * display functions and saves the state last. Timings and the notice shower are shared behind one
 * mutex and copied out before use, so that lock is not held during network or display work. A
 * second mutex covers a whole poll. The display half builds the text for each system's notifier,
 * escaped for the language that will read it.
 */
#include "manager/updates/notifications.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/http_client.h"
#include "manager/app/json.h"
#include "manager/app/logging.h"
#include "manager/app/received_text.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings_folder.h"
#include "manager/app/url_rules.h"
#include "manager/updates/updater.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSet>
#include <QSysInfo>
#include <QUrl>

#include <mutex>

namespace ostrevan {

namespace {

constexpr const char* kLog = "ostrevan.notifications";

// Not a secret: the service only needs an id that stays the same for this
// machine. Hashing under a key of this application's own keeps the raw
// machine id off the network and makes the value useless for linking the
// machine across other applications that send a hash of the same id.
constexpr char kMachineIdKey[] = "ostrevan-manager/device-registration/machine-id/v1";

// Guards the timings and the shower. It is not recursive, so code holding it must not call
// notification_timings() or service_request(), which lock it again.
std::mutex& module_mutex() {
    static std::mutex m;
    return m;
}
NotificationTimings& timings_slot() {
    static NotificationTimings t;
    return t;
}
NoticeShower& shower_slot() {
    static NoticeShower s;
    return s;
}
// Polls do not overlap in the program; this keeps the seen-state file's
// read-modify-write whole should two ever meet.
std::mutex& poll_mutex() {
    static std::mutex m;
    return m;
}

// A base ending in the updates path loses just that suffix, so host/app/api/updates gives
// host/app. Another base, such as host/app/feed, loses its whole path, query and fragment and
// gives host.
QString service_origin() {
    QString base = UPDATE_BASE();
    const QLatin1String area("/api/updates");
    if (base.endsWith(area)) {
        base.chop(area.size());
        return base;
    }
    return QUrl(base)
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::StripTrailingSlash);
}

// T and Z are quoted so that they are written as they stand. The poll reads this form back with
// Qt::ISODate, where the Z marks the time as UTC.
QString utc_now_text() {
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// The file's text with undecodable bytes dropped (a byte-order mark stays
// for the parser, which accepts it).
QByteArray without_undecodable_bytes(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    // Decoding turned each bad sequence into U+FFFD. One that was really in the file cannot be
    // told apart from those and is dropped as well.
    text.remove(QChar(QChar::ReplacementCharacter));
    return text.toUtf8();
}

// The one limit fills both timeout fields. The size cap is read when the request is built, so
// changed timings apply from the next request on.
HttpRequest service_request(const QString& url, std::chrono::milliseconds timeout) {
    HttpRequest req = _update_server_request(url);
    req.connect_timeout = timeout;
    req.timeout = timeout;
    req.max_body_bytes = notification_timings().max_answer_bytes;
    return req;
}

// The answer's JSON, or the reason it has none.
std::optional<Json> answer_json(const HttpResponse& resp, QString* error) {
    // A transport error is reported before the status is looked at, so its own text reaches the
    // log instead of a status code.
    if (!resp.error.isEmpty()) {
        *error = resp.error;
        return std::nullopt;
    }
    // Only 2xx passes. A 304, for example, ends as "HTTP Error 304" and its body is not parsed.
    if (resp.status < 200 || resp.status >= 300) {
        *error = QStringLiteral("HTTP Error %1").arg(resp.status);
        return std::nullopt;
    }
    std::string parse_error;
    auto parsed = parse_json(std::string_view(resp.body.constData(), size_t(resp.body.size())), &parse_error);
    if (!parsed) *error = QStringLiteral("invalid JSON: ") + qstr(parse_error);
    return parsed;
}

// The characters XML 1.0 allows: 0x0B, the surrogate 0xD800 and 0xFFFE all give false. A single
// one of these would make the whole document ill-formed.
bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

QString NOTIFICATIONS_URL() {
    return service_origin() + QStringLiteral("/api/notifications");
}
QString DEVICE_REGISTER_URL() {
    return service_origin() + QStringLiteral("/api/devices/register");
}

NotificationTimings notification_timings() {
    std::lock_guard lock(module_mutex());
    return timings_slot();
}

// A request already built keeps the values it was given, since readers receive copies.
void set_notification_timings(const NotificationTimings& timings) {
    std::lock_guard lock(module_mutex());
    timings_slot() = timings;
}

// ---- Seen state ----

QString notification_state_path() {
    return get_config_dir() + QStringLiteral("/notifications.json");
}

NotificationState load_notification_state() {
    NotificationState state;
    const std::optional<QByteArray> bytes =
        read_regular_file(notification_state_path(), file_read_limits().settings_bytes);
    if (!bytes) return state;
    const QByteArray text = without_undecodable_bytes(*bytes);
    const std::optional<Json> doc = parse_json(std::string_view(text.constData(), size_t(text.size())));
    // Returning the empty state makes the next fetch ask without a time, so a damaged file leads
    // to a full fetch instead of an error.
    if (!doc || !doc->is_object()) return state;
    state.last_checked = json_string(*doc, "last_checked");
    // The list is optional: without an array here the time read above still counts. Entries are
    // converted to text, so an id need not be a JSON string.
    if (const Json* ids = json_find(*doc, "seen_ids"); ids && ids->is_array()) {
        for (const Json& id : *ids) state.seen_ids << json_to_text(id);
    }
    return state;
}

bool save_notification_state(const NotificationState& state) {
    Json doc = Json::object();
    doc["last_checked"] = u8(state.last_checked);
    Json ids = Json::array();
    for (const QString& id : state.seen_ids) ids.push_back(u8(id));
    doc["seen_ids"] = std::move(ids);
    // The result matters for repeats: if the file is not written, the next poll starts from the
    // old state and may show the same notices again.
    const Status saved = write_json_file(notification_state_path(), doc, kJsonPretty);
    if (!saved)
        log_warning(kLog, QStringLiteral("Could not save the notification state: %1").arg(saved.message));
    return bool(saved);
}

// ---- Poll ----

std::vector<Notice> fetch_notifications(const QString& since) {
    QString url = NOTIFICATIONS_URL();
    // The colons of the time are encoded, so 03:04:05Z travels as 03%3A04%3A05Z. An empty time
    // leaves the parameter out, which asks for all notices.
    if (!since.isEmpty())
        url += QStringLiteral("?since=") + QString::fromLatin1(QUrl::toPercentEncoding(since));
    const auto failed = [](const QString& why) {
        log_debug(kLog, QStringLiteral("Failed to fetch notifications: %1").arg(why));
        return std::vector<Notice>{};
    };
    // Checked before anything is sent, so an address that fails the rule causes no network
    // traffic.
    if (!url_is_https_or_loopback(url)) return failed(QStringLiteral("not an https address"));
    QString error;
    const std::optional<Json> doc =
        answer_json(http_request(service_request(url, notification_timings().fetch)), &error);
    if (!doc) return failed(error);
    if (!doc->is_array()) return failed(QStringLiteral("the answer is not a list"));
    std::vector<Notice> notices;
    for (const Json& item : *doc) {
        // One entry that is not an object rejects the whole answer, including notices already read
        // from it. The caller then sees an empty list and leaves its stored time alone.
        if (!item.is_object()) return failed(QStringLiteral("the answer is not a list of notices"));
        Notice n;
        n.id = json_field_text(item, "id");
        // Assigned only when the field is present, so a notice without a title keeps the default
        // from Notice.
        if (const Json* title = json_find(item, "title")) n.title = json_to_text(title);
        n.message = json_field_text(item, "message");
        notices.push_back(std::move(n));
    }
    return notices;
}

// The lock spans load, fetch, display and save. A second caller waits for the whole poll and then
// loads the state this one saved.
int check_and_show_notifications() {
    std::lock_guard lock(poll_mutex());
    NotificationState state = load_notification_state();
    // A time stored while the clock ran ahead would hold back every notice
    // until the clock caught up with it: it counts as now.
    const QDateTime stored = QDateTime::fromString(state.last_checked, Qt::ISODate);
    // Text that does not parse is left as it is and goes to the service unchanged; only a valid
    // time in the future is replaced.
    if (stored.isValid() && stored > QDateTime::currentDateTimeUtc()) state.last_checked = utc_now_text();
    const std::vector<Notice> notices = fetch_notifications(state.last_checked);
    // A failed fetch looks the same as an answer without notices. Neither saves the state, so the
    // time does not move and nothing published during an outage is passed over.
    if (notices.empty()) return 0;

    QSet<QString> seen(state.seen_ids.cbegin(), state.seen_ids.cend());
    int shown = 0;
    bool unseen_left = false;
    for (const Notice& n : notices) {
        if (seen.contains(n.id)) continue;
        // Tested after the seen check, so only a further unseen notice sets the flag. Three unseen
        // notices followed by seen ones still count as a finished answer.
        if (shown == NOTICES_PER_POLL) {
            unseen_left = true;
            break;
        }
        show_system_notification(n.title, n.message);
        state.seen_ids << n.id;
        // Added at once, so a second notice with the same id in this answer is skipped too.
        seen.insert(n.id);
        ++shown;
    }
    // Notices beyond this poll's share come at the next poll: the time
    // stays, so the service sends them again, and the seen ids keep the
    // shown ones from repeating. That holds only while the seen list can
    // keep every id of the answer; past that the time moves on.
    if (!unseen_left || notices.size() > size_t(SEEN_IDS_KEPT)) state.last_checked = utc_now_text();

    // Keeps the first place of each id, so a, b, a becomes a, b. The oldest-first order survives,
    // and the cut below relies on it.
    QStringList unique;
    QSet<QString> kept;
    for (const QString& id : state.seen_ids) {
        if (kept.contains(id)) continue;
        kept.insert(id);
        unique << id;
    }
    // Drops from the front, where the oldest ids are: of 203 ids the first 3 go.
    if (unique.size() > SEEN_IDS_KEPT) unique = unique.mid(unique.size() - SEEN_IDS_KEPT);
    state.seen_ids = unique;
    // Saved after the notices were shown, so a crash in between repeats them at the next poll
    // instead of losing them.
    save_notification_state(state);
    return shown;
}

// ---- Display ----

void set_notice_shower(NoticeShower shower) {
    std::lock_guard lock(module_mutex());
    shower_slot() = std::move(shower);
}

QString notice_title_shown(const QString& title) {
    return cut_received_text(title, NOTICE_TITLE_LIMIT);
}
QString notice_message_shown(const QString& message) {
    return cut_received_text(message, NOTICE_MESSAGE_LIMIT);
}

void show_system_notification(const QString& full_title, const QString& full_message) {
    const QString title = notice_title_shown(full_title);
    const QString message = notice_message_shown(full_message);
    // Copied under the lock and called outside it, so a shower may be slow or may itself call
    // set_notice_shower() without a deadlock.
    NoticeShower shower;
    {
        std::lock_guard lock(module_mutex());
        shower = shower_slot();
    }
    // A shower that returns false has not handed the notice on, and the system notifier takes
    // over.
    if (shower && shower(title, message)) return;
#if defined(Q_OS_MACOS)
    _notify_macos(title, message);
#elif defined(Q_OS_WIN)
    _notify_windows(title, message);
#else
    _notify_linux(title, message);
#endif
}

// One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
// Escaping quotes first and backslashes afterwards in separate replacements would double the added
// ones.
QString applescript_escape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '"':
                out += QLatin1String("\\\"");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString macos_notification_script(const QString& title, const QString& message) {
    // Both texts go in with one arg() call, which fills the places in a single pass. With chained
    // calls, a "%2" inside the message would be replaced by the title. Each text is cut before
    // escaping, so the cut cannot split an escape pair.
    return QStringLiteral("display notification \"%1\" with title \"%2\"")
        .arg(applescript_escape(notice_message_shown(message)),
             applescript_escape(notice_title_shown(title)));
}

QString xml_escape_text(const QString& text) {
    QString kept;
    kept.reserve(text.size());
    // Works on whole code points, so a character above U+FFFF is tested as one value and not as
    // two surrogates that would both fail.
    for (const char32_t c : text.toUcs4()) {  // lone surrogates come out as U+FFFD
        if (is_xml_char(c)) kept += QString::fromUcs4(&c, 1);
    }
    return html_escape(kept);
}

QString windows_toast_xml(const QString& title, const QString& message) {
    // The title fills the first text element, which a generic toast shows as its heading. As in
    // the macOS script, a single arg() call keeps a "%2" in the title from being replaced, and
    // cutting first keeps a reference such as &amp; whole.
    return QStringLiteral(
               "<toast><visual><binding template=\"ToastGeneric\"><text>%1</text><text>%2</text>"
               "</binding></visual></toast>")
        .arg(xml_escape_text(notice_title_shown(title)), xml_escape_text(notice_message_shown(message)));
}

QString windows_toast_script() {
    // Stop ends the script at the first error, so it does not go on to show a toast from a
    // document that failed to load. The two bracketed type lines load the Windows Runtime types
    // that New-Object needs afterwards. The variable's name is filled in from the shared constant,
    // so script and caller cannot drift apart.
    return QStringLiteral(
               "$ErrorActionPreference = 'Stop'; "
               "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
               "ContentType = WindowsRuntime] | Out-Null; "
               "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
               "ContentType = WindowsRuntime] | Out-Null; "
               "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument; "
               "$xml.LoadXml($env:%1); "
               "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml; "
               "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Ostrevan').Show($"
               "toast)")
        .arg(QLatin1String(WINDOWS_TOAST_XML_VARIABLE));
}

// Replaces in one pass, so the & of a new reference stays single: a<b & c becomes a&lt;b &amp; c.
// The result can be longer than the message limit, which counts characters before escaping: 2000
// ampersands grow to 10000 characters.
QString linux_notification_body(const QString& message) {
    QString body;
    body.reserve(message.size());
    for (const QChar c : message) {
        switch (c.unicode()) {
            case '&':
                body += QLatin1String("&amp;");
                break;
            case '<':
                body += QLatin1String("&lt;");
                break;
            case '>':
                body += QLatin1String("&gt;");
                break;
            default:
                body += c;
        }
    }
    return body;
}

QStringList linux_notify_arguments(const QString& title, const QString& message) {
    // "--" ends the options, so a title that starts with "-" is shown, not read.
    return {QStringLiteral("--app-name=Ostrevan"), QStringLiteral("--"), notice_title_shown(title),
            linux_notification_body(notice_message_shown(message))};
}

// ---- Device registration ----

QString device_platform() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

QString hashed_machine_id(const QByteArray& raw_machine_id) {
    // The data comes first and the key second. The 32-byte result gives 64 hex digits. A change to
    // the key would give every machine a new id at the service.
    return QString::fromLatin1(QMessageAuthenticationCode::hash(raw_machine_id, QByteArray(kMachineIdKey),
                                                                QCryptographicHash::Sha256)
                                   .toHex());
}

QString machine_id_path() {
    return get_config_dir() + QStringLiteral("/machine_id");
}

QString registration_machine_id(const QByteArray& system_id) {
    if (!system_id.isEmpty()) return hashed_machine_id(system_id);
    // Without a system id every such machine would register the hash of "":
    // a random id of this installation stands in, made once and kept.
    static std::mutex made;
    // Covers both the read and the write. Otherwise two first calls could each find no file and
    // return different ids, only one of which would be kept.
    std::lock_guard lock(made);
    const QString path = machine_id_path();
    if (const std::optional<QByteArray> kept = read_regular_file(path, file_read_limits().settings_bytes)) {
        // Trimming removes the line break written after the id. A blank file counts as missing and
        // gets a new id.
        const QByteArray id = kept->trimmed();
        if (!id.isEmpty()) return hashed_machine_id(id);
    }
    // Left uninitialized because the system generator fills all 32 bytes on the next line; as hex
    // they make 64 characters.
    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    const QByteArray id = random.toHex();
    AtomicWriteOptions owner_only;
    owner_only.owner_only = true;
    // A failed write is not fatal: the id still serves this call, but a later call that finds no
    // file makes a different one.
    if (const Status written = write_file_atomic(path, id + '\n', owner_only); !written) {
        log_warning(kLog, QStringLiteral("Could not keep the installation id: %1").arg(written.message));
    }
    // Hashes the id without its line break, exactly as the branch that reads the file does, so the
    // first call and later ones agree.
    return hashed_machine_id(id);
}

QString registration_machine_id() {
    return registration_machine_id(QSysInfo::machineUniqueId());
}

QByteArray device_registration_body(const QString& machine_id, const QString& device_token) {
    Json body = Json::object();
    body["platform"] = u8(device_platform());
    body["machine_id"] = u8(machine_id);
    // An empty token is still sent, as "", so the body has the same three fields either way.
    body["device_token"] = u8(device_token);
    return QByteArray::fromStdString(dump_json(body, kJsonCompact));
}

bool register_device(const QString& machine_id, const QString& device_token) {
    const auto failed = [](const QString& why) {
        log_debug(kLog, QStringLiteral("Failed to register device: %1").arg(why));
        return false;
    };
    const QString url = DEVICE_REGISTER_URL();
    // Tested before the body is built, so the token and the hashed id do not leave for an address
    // that fails the rule.
    if (!url_is_https_or_loopback(url)) return failed(QStringLiteral("not an https address"));
    HttpRequest req = service_request(url, notification_timings().registration);
    req.method = QStringLiteral("POST");
    req.headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    req.body = device_registration_body(machine_id, device_token);
    QString error;
    const std::optional<Json> doc = answer_json(http_request(req), &error);
    if (!doc) return failed(error);
    if (!doc->is_object()) return failed(QStringLiteral("the answer is not a JSON object"));
    // A well-formed answer is not enough: without a true "ok" the device counts as not registered.
    // This case writes no log line, unlike the failures above.
    return json_bool(*doc, "ok", false);
}

// ---- Apple's push service: only macOS has one ----

bool apns_native_registration_enabled() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

#ifndef Q_OS_MACOS
void register_for_apns() {}
std::optional<QString> get_apns_token() {
    return std::nullopt;
}
#endif

}  // namespace ostrevan
