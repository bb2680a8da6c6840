#pragma once

// A page host that does nothing: no parent, no launcher, no Engine page, no
// chrome. A page's test derives its host from it and overrides only what it
// counts or hands back.

#include "manager/app/ui/page_host.h"
#include "manager/engine/ui/engine_tab.h"
#include "manager/service/service_state.h"

namespace ostrevan::test {

class NullPageHost : public PageHost {
public:
    virtual ~NullPageHost() = default;

    QWidget* page_parent() override { return nullptr; }
    ServiceState& service_state() override { return state; }
    ComfyUILauncher* comfyui_launcher() override { return nullptr; }
    std::function<bool(const QString&)> server_check() const override { return {}; }
    std::optional<QString> engine_source() const override { return std::nullopt; }
    std::optional<QString> engine_url() const override { return std::nullopt; }
    bool start_engine(std::function<void(bool)> = {}) override { return false; }
    QString comfyui_url() override { return _get_local_comfyui_url(this); }
    QString comfyui_source_label() override { return _get_active_comfyui_source_label(this); }
    void show_engine_running(bool) override {}
    void show_setup_wizard() override {}
    void reload_workflows() override {}
    void align_sidebar_with_spotlight() override {}
    void restart_manager() override {}
    void quit_application() override {}
    std::chrono::milliseconds restart_tick() const override { return std::chrono::milliseconds(1000); }

    ServiceState state;
};

}  // namespace ostrevan::test
