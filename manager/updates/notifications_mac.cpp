// Notices through osascript and the registration with Apple's push service
// through the Objective-C runtime, reached at run time so that this file
// needs no Objective-C compiler and no link-time dependency.

#include "manager/app/logging.h"
#include "manager/app/process.h"
#include "manager/updates/notifications.h"

#include <dlfcn.h>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace ostrevan {

namespace {

constexpr const char* kLog = "ostrevan.notifications";

using ObjcId = void*;
using ObjcSel = void*;
using ObjcClass = void*;
using ObjcImp = void (*)();

// The runtime functions in use; loaded once and kept for the process, with
// the callbacks and the delegate they serve.
struct ObjcRuntime {
    ObjcClass (*get_class)(const char*) = nullptr;
    ObjcSel (*sel)(const char*) = nullptr;
    signed char (*add_method)(ObjcClass, ObjcSel, ObjcImp, const char*) = nullptr;
    ObjcClass (*allocate_class_pair)(ObjcClass, const char*, size_t) = nullptr;
    void (*register_class_pair)(ObjcClass) = nullptr;
    ObjcClass (*object_get_class)(ObjcId) = nullptr;
    // Kept untyped because objc_msgSend has no single signature; send() gives it one for each
    // call.
    void* msg_send = nullptr;

    template <class R, class... A>
    R send(ObjcId receiver, const char* selector, A... args) const {
        // The cast must match the real method, since the calling convention depends on the types.
        // R and the arguments are taken as the caller gives them, so a wrong type compiles but
        // misbehaves at run time.
        return reinterpret_cast<R (*)(ObjcId, ObjcSel, A...)>(msg_send)(receiver, sel(selector), args...);
    }
};

// The token is written by a callback and read by get_apns_token(), possibly on different threads.
std::mutex& token_mutex() {
    static std::mutex m;
    return m;
}
std::optional<QString>& token_slot() {
    static std::optional<QString> token;
    return token;
}

const ObjcRuntime* runtime() {
    // The initializer runs once, even with several first callers. A failure is remembered too:
    // later calls return null without trying again.
    static const ObjcRuntime* loaded = []() -> const ObjcRuntime* {
        // The library is not closed after a successful load, because the table keeps pointers into
        // it.
        void* lib = ::dlopen("/usr/lib/libobjc.A.dylib", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) return nullptr;
        static ObjcRuntime rt;
        const auto bind = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        // Binding stops at the first missing function. The half-filled table stays unreachable
        // then, since null is returned in its place.
        bool ok = bind(rt.get_class, "objc_getClass") && bind(rt.sel, "sel_registerName") &&
                  bind(rt.add_method, "class_addMethod") &&
                  bind(rt.allocate_class_pair, "objc_allocateClassPair") &&
                  bind(rt.register_class_pair, "objc_registerClassPair") &&
                  bind(rt.object_get_class, "object_getClass");
        rt.msg_send = ::dlsym(lib, "objc_msgSend");
        return ok && rt.msg_send ? &rt : nullptr;
    }();
    return loaded;
}

// application:didRegisterForRemoteNotificationsWithDeviceToken:
void on_device_token(ObjcId, ObjcSel, ObjcId, ObjcId token) {
    // The caller is Objective-C code that knows nothing of these C++ exceptions, so they are
    // caught and logged here.
    try {
        if (!token) {
            log_warning(kLog, QStringLiteral("APNs token callback received NULL token"));
            return;
        }
        const ObjcRuntime* rt = runtime();
        if (!rt) throw std::runtime_error("Objective-C runtime not available");
        // The token is an NSData object, and its length counts bytes. An empty one returns early
        // and leaves an earlier token in place.
        const unsigned long length = rt->send<unsigned long>(token, "length");
        if (length == 0) return;
        const void* bytes = rt->send<const void*>(token, "bytes");
        if (!bytes) return;
        // The bytes are copied and turned into hex here, so nothing stored depends on the token
        // object after the callback returns. A 32-byte token gives 64 digits.
        const QString hex =
            QString::fromLatin1(QByteArray(static_cast<const char*>(bytes), qsizetype(length)).toHex());
        {
            std::lock_guard lock(token_mutex());
            token_slot() = hex;
        }
        // Only the first 8 and last 4 digits are logged, enough to compare tokens without writing
        // out a full one.
        log_info(kLog, QStringLiteral("APNs device token received: %1...%2").arg(hex.left(8), hex.right(4)));
    } catch (const std::exception& e) {
        log_error(kLog, QStringLiteral("Failed to extract APNs token: %1").arg(QString::fromUtf8(e.what())));
    }
}

// application:didFailToRegisterForRemoteNotificationsWithError:
void on_registration_failed(ObjcId, ObjcSel, ObjcId, ObjcId) {
    // The slot is not cleared, so a token from an earlier success is still returned.
    log_warning(kLog, QStringLiteral("APNs registration failed (delegate callback)"));
}

// The type string describes the callbacks above: no result, then the receiver, the selector and
// two objects. It has to change together with their signatures.
void add_callbacks(const ObjcRuntime& rt, ObjcClass cls) {
    // An existing method of the same name is kept: class_addMethod does not replace.
    rt.add_method(cls, rt.sel("application:didRegisterForRemoteNotificationsWithDeviceToken:"),
                  reinterpret_cast<ObjcImp>(&on_device_token), "v@:@@");
    rt.add_method(cls, rt.sel("application:didFailToRegisterForRemoteNotificationsWithError:"),
                  reinterpret_cast<ObjcImp>(&on_registration_failed), "v@:@@");
}

}  // namespace

void _notify_macos(const QString& title, const QString& message) {
    // The script goes as one argument of a list, never through a shell; its
    // strings are escaped for AppleScript.
    ProcessOptions options;
    options.program = QStringLiteral("osascript");
    options.arguments = {QStringLiteral("-e"), macos_notification_script(title, message)};
    options.timeout = notification_timings().macos_tool;
    if (!run_process(options).ok()) log_debug(kLog, QStringLiteral("Failed to show macOS notification"));
}

// Needs a running NSApplication class and hooks the callbacks in before asking for a token. Every
// failure ends in the log, not at the caller.
void register_for_apns() {
    try {
        const ObjcRuntime* rt = runtime();
        if (!rt) throw std::runtime_error("Objective-C runtime not available");
        ObjcClass app_class = rt->get_class("NSApplication");
        if (!app_class) throw std::runtime_error("NSApplication not found");
        ObjcId app = rt->send<ObjcId>(app_class, "sharedApplication");
        if (!app) throw std::runtime_error("no shared application");
        ObjcId delegate = rt->send<ObjcId>(app, "delegate");
        if (delegate) {
            // Methods go to the class, so all its instances gain them. If the delegate already
            // handles one of these messages, its own method runs and the callback here does not.
            add_callbacks(*rt, rt->object_get_class(delegate));
        } else {
            // Kept for the rest of the process, like the class.
            static ObjcId own_delegate = nullptr;
            // A repeated call finds the class made earlier. Allocating the same name again would
            // fail.
            ObjcClass cls = rt->get_class("OstrevanAPNsDelegate");
            if (!cls) {
                cls = rt->allocate_class_pair(rt->get_class("NSObject"), "OstrevanAPNsDelegate", 0);
                if (!cls) throw std::runtime_error("could not create the delegate class");
                // Callbacks are added before the class is registered, so it cannot be looked up by
                // name without them.
                add_callbacks(*rt, cls);
                rt->register_class_pair(cls);
            }
            // The application does not retain its delegate, so the reference from "new" is held in
            // the static to keep the object alive.
            if (!own_delegate) own_delegate = rt->send<ObjcId>(cls, "new");
            if (!own_delegate) throw std::runtime_error("could not create the delegate");
            rt->send<void>(app, "setDelegate:", own_delegate);
        }
        // Sent only once a delegate is in place to receive the answer. The answer comes later, so
        // get_apns_token() can still be empty when this function returns.
        rt->send<void>(app, "registerForRemoteNotifications");
        log_info(kLog, QStringLiteral("APNs registration requested with delegate"));
    } catch (const std::exception& e) {
        log_error(kLog, QStringLiteral("APNs registration failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Returns a copy taken under the lock; it is empty until the token callback has succeeded once.
std::optional<QString> get_apns_token() {
    std::lock_guard lock(token_mutex());
    return token_slot();
}

}  // namespace ostrevan
