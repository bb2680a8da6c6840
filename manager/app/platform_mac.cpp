/*
 * Calls Objective-C through the runtime's C functions, so the file stays plain C++: the name goes
 * into the process name, the main bundle's info dictionary and argv[0], while activation is left
 * to a detached osascript.
 */
#include "manager/app/platform.h"

#include "manager/app/process.h"

#include <objc/message.h>
#include <objc/runtime.h>

#include <cstdlib>
#include <cstring>

namespace ostrevan {

void _bring_existing_to_front() {
    ProcessOptions options;
    options.program = QStringLiteral("osascript");
    options.arguments = {QStringLiteral("-e"), QStringLiteral("tell application \"Ostrevan\" to activate")};
    start_detached_process(options);
}

void _set_macos_app_name(const QString& name, int argc, char** argv) {
    const QByteArray utf8 = name.toUtf8();
    // setprogname keeps the pointer it is given, so the copy must stay allocated for the rest of
    // the run.
    setprogname(strdup(utf8.constData()));
    using Send = id (*)(id, SEL, ...);
    auto send = reinterpret_cast<Send>(objc_msgSend);
    id bundle = send(reinterpret_cast<id>(objc_getClass("NSBundle")), sel_registerName("mainBundle"));
    id info = bundle ? send(bundle, sel_registerName("infoDictionary")) : nullptr;
    id text = send(reinterpret_cast<id>(objc_getClass("NSString")), sel_registerName("stringWithUTF8String:"),
                   utf8.constData());
    // Without a dictionary or a string the bundle keeps its name; argv[0] is still replaced below.
    if (info && text) {
        for (const char* key : {"CFBundleName", "CFBundleDisplayName"}) {
            id k = send(reinterpret_cast<id>(objc_getClass("NSString")),
                        sel_registerName("stringWithUTF8String:"), key);
            send(info, sel_registerName("setObject:forKey:"), text, k);
        }
    }
    // utf8 ends with this call but argv does not, hence a second lasting copy.
    if (argc > 0) argv[0] = strdup(utf8.constData());
}

void _release_unused_heap() {}
void tune_heap_for_large_documents() {}

}  // namespace ostrevan
