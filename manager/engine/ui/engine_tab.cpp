#include "manager/engine/ui/engine_tab.h"

#include "manager/app/ui/bridge_manager.h"

namespace ostrevan {

EngineTab::EngineTab(BridgeManager* main_window) : QWidget(main_window), main(main_window) {}

QString EngineTab::_source() const { return QStringLiteral("managed"); }

QString EngineTab::_get_comfyui_url() const { return QStringLiteral("http://127.0.0.1:8288"); }

void EngineTab::_start_comfy() {}

void EngineTab::_stop_comfy() {}

}  // namespace ostrevan
