// The floors of the code: manager/app is the base and includes nothing of
// the subsystems or the shell; code outside a ui/ folder never includes a
// widget header; nothing but the program itself includes the shell, which
// puts the pages together. An include that runs up a floor fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool in_ui_folder(const std::string& path) { return path.find("/ui/") != std::string::npos; }

// Why `file` may not include `header` (both relative to the source root,
// with "/"), or nothing when it may.
std::optional<std::string> layering_violation(const std::string& file, const std::string& header) {
    if (!starts_with(header, "manager/")) return std::nullopt;
    const bool program = file == "manager/main.cpp";
    if (starts_with(file, "manager/app/") && !starts_with(header, "manager/app/")) {
        return "the base includes a subsystem or the shell";
    }
    if (starts_with(header, "manager/shell/") && !starts_with(file, "manager/shell/") && !program) {
        return "only the shell and the program include the shell";
    }
    if (in_ui_folder(header) && !in_ui_folder(file) && !program) {
        return "widget-free code includes a widget header";
    }
    return std::nullopt;
}

TEST(Layering, RulesTellUpwardIncludesFromDownwardOnes) {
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
        {"manager/engine/comfy_api.cpp", "manager/service/service_state.h", true},
        {"manager/engine/comfy_api.cpp", "manager/engine/ui/engine_tab.h", false},
        {"manager/service/manager_api.cpp", "manager/app/ui/page_host.h", false},
        {"manager/engine/ui/engine_tab.cpp", "manager/app/ui/page_host.h", true},
        {"manager/workflows/ui/workflows_tab.cpp", "manager/engine/ui/engine_tab.h", true},
        {"manager/workflows/ui/workflows_tab.cpp", "manager/shell/ui/bridge_manager.h", false},
        {"manager/updates/ui/tray_notices.cpp", "manager/shell/ui/tray.h", false},
        {"manager/setup/installer.cpp", "manager/shell/ui/run_manager.h", false},
        {"manager/shell/ui/bridge_manager.cpp", "manager/engine/ui/engine_tab.h", true},
        {"manager/shell/ui/tray.cpp", "manager/shell/ui/bridge_manager.h", true},
        {"manager/main.cpp", "manager/shell/ui/run_manager.h", true},
        {"manager/engine/comfy_api.cpp", "nlohmann/json.hpp", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!layering_violation(c.file, c.header).has_value(), c.allowed) << c.file << " includes " << c.header;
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
            if (const auto why = layering_violation(file, header)) faults.push_back(file + " -> " + header + ": " + *why);
        }
    }
    EXPECT_GT(files, 50);
    std::string report;
    for (const std::string& fault : faults) report += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " upward include(s):" << report;
}

}  // namespace
