#include "manager/app/desktop_actions.h"

#include "manager/app/process.h"

#include <QFileInfo>

namespace ostrevan {

namespace {

bool start_xdg_open(const QString& argument) {
    ProcessOptions options;
    options.program = QStringLiteral("xdg-open");
    options.arguments = {argument};
    return start_detached_process(options);
}

}  // namespace

bool desktop_open(const QString& target) {
    return start_xdg_open(target);
}

// xdg-open cannot select a file, so the file manager opens its folder.
bool desktop_reveal(const QString& target) {
    return start_xdg_open(QFileInfo(target).absolutePath());
}

}  // namespace ostrevan
