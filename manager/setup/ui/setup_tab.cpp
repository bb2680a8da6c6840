#include "manager/setup/ui/setup_tab.h"

#include "manager/app/config.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/path_picker.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/setup/installer.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

namespace ostrevan {

SetupTab::SetupTab(PageHost* page_host) : QWidget(page_host ? page_host->page_parent() : nullptr), host(page_host) {
    _refresh_plugin_release_states_for_ui();
    const Json settings = load_config();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Applications"), body);
    title->setProperty("heading", true);
    layout->addWidget(title);

    auto picker = [&](const QString& label, const QString& value, const QString& icon) {
        auto* p = new PathPicker(label, value, true, {}, icon, body);
        layout->addWidget(p);
        return p;
    };
    auto setting = [&](const char* key) { return config_string(settings, key); };
    comfy_picker = picker(QStringLiteral("ComfyUI"), _get_configured_comfyui_dir(), QStringLiteral("comfyui"));
    hou_picker = picker(QStringLiteral("Houdini"), setting("houdini_pref_dir"), QStringLiteral("houdini"));
    blender_picker = picker(QStringLiteral("Blender"), setting("blender_addons_dir"), QStringLiteral("blender"));
    c4d_picker = picker(QStringLiteral("Cinema 4D"), setting("cinema4d_plugins_dir"), QStringLiteral("cinema4d"));
    ue_picker = picker(QStringLiteral("Unreal Engine"), setting("unreal_engine_dir"), QStringLiteral("unrealengine"));
    maya_picker = picker(QStringLiteral("Maya"), setting("maya_scripts_dir"), QStringLiteral("maya"));
    nuke_picker = picker(QStringLiteral("Nuke"), setting("nuke_plugin_dir"), QStringLiteral("nuke"));
    ae_picker = picker(QStringLiteral("After Effects"), setting("ae_extensions_dir"), QStringLiteral("aftereffects"));

    install_log = new QTextEdit(body);
    install_log->setReadOnly(true);
    install_log->setMaximumHeight(180);
    install_log->hide();
    layout->addWidget(install_log);
    layout->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);
}

}  // namespace ostrevan
