#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>

namespace ostrevan {

namespace {

constexpr int kAnswerMs = 1500;  // a bus that takes longer counts as none

bool bus_call_says(QDBusConnection& bus, const QString& method, const QVariantList& args,
                   const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kAnswerMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QVariant value = reply.arguments().constFirst();
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    return value.toStringList().contains(name);
}

}  // namespace

// The Secret Service on the session bus: present, or startable by the bus.
// Without a bus address nothing is tried (no auto-launch, no D-Bus time-out).
bool platform_credential_store_answers() {
    if (qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").trimmed().isEmpty()) return false;
    const QString connection_name = QStringLiteral("ostrevan-secret-probe");
    bool answers = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
        if (bus.isConnected()) {
            const QString service = QStringLiteral("org.freedesktop.secrets");
            answers = bus_call_says(bus, QStringLiteral("NameHasOwner"), {service}, service) ||
                      bus_call_says(bus, QStringLiteral("ListActivatableNames"), {}, service);
        }
    }
    QDBusConnection::disconnectFromBus(connection_name);
    return answers;
}

}  // namespace ostrevan
