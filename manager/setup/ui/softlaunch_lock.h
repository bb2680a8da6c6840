#pragma once

// Locks the folder row of a host whose plug-in is not released yet.

#include <QString>

namespace ostrevan {

class PathPicker;
class StatusLabel;

// Nothing while the host is enabled; else the picker is locked (read-only
// field, Browse disabled) and the status line, when given, shows the
// coming-soon text in the info look.
void _apply_softlaunch_picker_lock(PathPicker* picker, StatusLabel* status, const QString& dcc_id);

}  // namespace ostrevan
