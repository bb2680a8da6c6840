/*
 * Starts /usr/bin/open without waiting for it: with the target alone to open it, or with -R before
 * the target to have Finder select it.
 */
#include "manager/app/desktop_actions.h"

#include "manager/app/process.h"

namespace ostrevan {

namespace {

bool start_open(const QStringList& arguments) {
    ProcessOptions options;
    options.program = QStringLiteral("/usr/bin/open");
    options.arguments = arguments;
    return start_detached_process(options);
}

}  // namespace

bool desktop_open(const QString& target) {
    return start_open({target});
}
bool desktop_reveal(const QString& target) {
    return start_open({QStringLiteral("-R"), target});
}

}  // namespace ostrevan
