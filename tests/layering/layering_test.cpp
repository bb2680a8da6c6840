// The floors of the code: manager/app is the base and includes nothing of
// the subsystems or the shell; code outside a ui/ folder never includes a
// widget header; nothing but the program itself includes the shell, which
// puts the pages together. The subsystems' widget-free folders stand in one
// order (the README's Layout names it): each includes only those before it,
// so no two of them lean on each other. A page (a subsystem's ui/) may use
// the widget-free code of any subsystem and the base's widgets, but never
// another subsystem's pages: pages meet through PageHost. An include against
// any of this fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool in_ui_folder(const std::string& path) {
    return path.find("/ui/") != std::string::npos;
}

// The widget-free folders, lowest first.
constexpr std::string_view kOrder[] = {"app",   "engine",  "workflows", "updates",
                                       "setup", "account", "service",   "spotlight"};

// "engine" for "manager/engine/ui/engine_tab.h"; empty outside a folder.
std::string folder_of(const std::string& path) {
    const std::size_t start = std::string("manager/").size();
    const std::size_t slash = path.find('/', start);
    return slash == std::string::npos ? std::string() : path.substr(start, slash - start);
}

// The folder's place in kOrder; nothing for the shell or an unknown folder.
std::optional<std::size_t> rank_of(const std::string& folder) {
    const auto* at = std::find(std::begin(kOrder), std::end(kOrder), folder);
    if (at == std::end(kOrder)) return std::nullopt;
    return std::size_t(at - std::begin(kOrder));
}

// Why `file` may not include `header` (both relative to the source root,
// with "/"), or nothing when it may.
std::optional<std::string> layering_violation(const std::string& file, const std::string& header) {
    if (!starts_with(header, "manager/")) return std::nullopt;
    const bool program = file == "manager/main.cpp";
    if (program) return std::nullopt;
    const std::string from = folder_of(file);
    const std::string to = folder_of(header);
    if (from == "app" && to != "app") {
        return "the base includes a subsystem or the shell";
    }
    if (to == "shell") {
        if (from == "shell") return std::nullopt;
        return "only the shell and the program include the shell";
    }
    if (from == "shell") return std::nullopt;
    if (!rank_of(from) || !rank_of(to)) return "a folder outside the order of the README's Layout";
    if (in_ui_folder(header) && !in_ui_folder(file)) {
        return "widget-free code includes a widget header";
    }
    if (in_ui_folder(file)) {
        if (in_ui_folder(header) && to != from && to != "app")
            return "a page includes another subsystem's page";
        return std::nullopt;
    }
    if (*rank_of(to) > *rank_of(from)) return "a widget-free folder includes one above it in the order";
    return std::nullopt;
}

TEST(Layering, RulesTellUpwardAndSidewaysIncludesFromDownwardOnes) {
    struct Case {
        const char* file;
        const char* header;
        bool allowed;
    };
    const Case cases[] = {
        {"manager/app/config.cpp", "manager/app/json.h", true},
        {"manager/app/ui/path_picker.cpp", "manager/app/ui/hint_button.h", true},
        {"manager/app/ui/path_picker.cpp", "manager/app/translations.h", true},
        {"manager/app/config.cpp", "manager/engine/comfy_api.h", false},
        {"manager/app/ui/page_host.h", "manager/service/service_state.h", false},
        {"manager/app/ui/flow_layout.cpp", "manager/shell/ui/bridge_manager.h", false},
        {"manager/app/json.cpp", "manager/app/ui/style_markers.h", false},
        {"manager/engine/comfy_api.cpp", "manager/service/service_state.h", false},
        {"manager/engine/comfy_api.cpp", "manager/engine/ui/engine_tab.h", false},
        {"manager/service/manager_api.cpp", "manager/app/ui/page_host.h", false},
        {"manager/engine/ui/engine_tab.cpp", "manager/app/ui/page_host.h", true},
        {"manager/workflows/ui/workflows_tab.cpp", "manager/engine/ui/engine_tab.h", false},
        {"manager/workflows/ui/workflows_tab.cpp", "manager/shell/ui/bridge_manager.h", false},
        {"manager/updates/ui/tray_notices.cpp", "manager/shell/ui/tray.h", false},
        {"manager/setup/installer.cpp", "manager/shell/ui/run_manager.h", false},
        {"manager/shell/ui/bridge_manager.cpp", "manager/engine/ui/engine_tab.h", true},
        {"manager/shell/ui/tray.cpp", "manager/shell/ui/bridge_manager.h", true},
        {"manager/main.cpp", "manager/shell/ui/run_manager.h", true},
        {"manager/engine/comfy_api.cpp", "nlohmann/json.hpp", true},
        // The order of the widget-free folders: down is fine, up is a circle
        // waiting to happen (each pair once stood both ways).
        {"manager/service/figma_payloads.cpp", "manager/workflows/workflow_meta.h", true},
        {"manager/workflows/workflow_meta.cpp", "manager/service/workflow_parser.h", false},
        {"manager/workflows/local_workflow_setup.cpp", "manager/service/figma_workflow_cache.h", false},
        {"manager/engine/comfyui_install.cpp", "manager/service/figma_workflow_cache.h", false},
        {"manager/engine/comfyui_source.cpp", "manager/service/service_state.h", false},
        {"manager/engine/comfyui_source.cpp", "manager/app/ports.h", true},
        {"manager/account/credits_backend.cpp", "manager/service/desktop_backend.h", false},
        {"manager/service/manager_api.h", "manager/account/desktop_backend.h", true},
        {"manager/setup/installer.cpp", "manager/updates/updater.h", true},
        {"manager/updates/plugin_reinstall.cpp", "manager/setup/host_installers.h", false},
        {"manager/spotlight/spotlight_api.cpp", "manager/account/account_session.h", true},
        {"manager/account/account_session.cpp", "manager/spotlight/spotlight_api.h", false},
        {"manager/widgets/thing.cpp", "manager/app/json.h", false},
        // Pages: any subsystem's widget-free code and the base's widgets,
        // never another subsystem's pages.
        {"manager/workflows/ui/mapping_editor.cpp", "manager/engine/ui/engine_tab.h", false},
        {"manager/setup/ui/setup_tab.cpp", "manager/engine/ui/comfyui_folder_dialog.h", false},
        {"manager/setup/ui/setup_tab.cpp", "manager/setup/ui/comfyui_folder_dialog.h", true},
        {"manager/engine/ui/engine_tab.cpp", "manager/service/service_state.h", true},
        {"manager/workflows/ui/workflows_tab.cpp", "manager/spotlight/spotlight_api.h", true},
        {"manager/workflows/ui/workflows_tab.cpp", "manager/app/ui/flow_layout.h", true},
        {"manager/spotlight/ui/spotlight_tab.cpp", "manager/shell/ui/bridge_manager.h", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!layering_violation(c.file, c.header).has_value(), c.allowed)
            << c.file << " includes " << c.header;
    }
}

// The quoted names of a file's #include and #import lines.
std::vector<std::string> includes_of(const fs::path& file) {
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] != '#') continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos) continue;
        const std::string_view rest = std::string_view(line).substr(at);
        if (!rest.starts_with("include") && !rest.starts_with("import")) continue;
        const std::size_t open = line.find('"', at);
        const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close != std::string::npos) found.push_back(line.substr(open + 1, close - open - 1));
    }
    return found;
}

TEST(Layering, NoFileOfTheManagerIncludesUpward) {
    const fs::path root(OSTREVAN_SOURCE_DIR);
    ASSERT_TRUE(fs::is_directory(root / "manager" / "app")) << root;
    std::vector<std::string> faults;
    int files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "manager")) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp" && ext != ".mm") continue;
        ++files;
        const std::string file = fs::relative(entry.path(), root).generic_string();
        for (const std::string& header : includes_of(entry.path())) {
            if (const auto why = layering_violation(file, header))
                faults.push_back(file + " -> " + header + ": " + *why);
        }
    }
    EXPECT_GT(files, 50);
    std::string report;
    for (const std::string& fault : faults) report += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " include(s) against the layers:" << report;
}

}  // namespace
