#pragma once

// The Applications page. This build shows the host folders and the install
// log; the installers come with the plug-in installation.

#include <QPointer>
#include <QWidget>

class QTextEdit;

namespace ostrevan {

class PageHost;
class PathPicker;

class SetupTab : public QWidget {
    Q_OBJECT
public:
    explicit SetupTab(PageHost* host);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    // Read-only, at most 180 px high, hidden until an install shows it.
    QTextEdit* install_log = nullptr;
    PathPicker* comfy_picker = nullptr;
    PathPicker* hou_picker = nullptr;
    PathPicker* blender_picker = nullptr;
    PathPicker* c4d_picker = nullptr;
    PathPicker* ue_picker = nullptr;
    PathPicker* maya_picker = nullptr;
    PathPicker* nuke_picker = nullptr;
    PathPicker* ae_picker = nullptr;
};

}  // namespace ostrevan
