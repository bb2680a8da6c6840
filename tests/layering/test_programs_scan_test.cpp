// Tests link what they test. A folder's own files under tests/ make a
// program of widget-free code, linked with ostrevan_core alone, unless the
// folder's CMakeLists.txt calls it WIDGETS or SHELL; its ui/ files make the
// widget program. A file of a core program never includes a widget header
// (a page's, the shell's, a QtWidgets class, or test code that does), the
// shared support never includes the shell, and only the SHELL folders (the
// window, the chrome and the gallery of both) build the main window.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_programs {
namespace {

namespace fs = std::filesystem;

enum class Program { Core, Widgets, Shell };

// What the tree says about its test programs: the folders that are not
// core and the support files that need widgets.
struct TestTree {
    std::map<std::string, Program> folders;  // "window" -> Shell; absent: Core
    std::set<std::string> widget_support;    // "tests/support/null_page_host.h"
    std::set<std::string> widgets_headers;   // "QWidget", from Qt's QtWidgets folder
};

struct Include {
    std::string name;
    bool angled = false;
};

// The program a file under tests/ is compiled into.
Program program_of(const TestTree& tree, const std::string& file) {
    if (file.rfind("tests/support/", 0) == 0) {
        return tree.widget_support.count(file) ? Program::Widgets : Program::Core;
    }
    const std::size_t start = std::string_view("tests/").size();
    const std::size_t slash = file.find('/', start);
    if (slash == std::string::npos) return Program::Core;
    const std::string folder = file.substr(start, slash - start);
    const auto it = tree.folders.find(folder);
    const Program own = it == tree.folders.end() ? Program::Core : it->second;
    const bool ui = file.compare(slash, 4, "/ui/") == 0;
    return ui && own == Program::Core ? Program::Widgets : own;
}

bool is_widget_header(const TestTree& tree, const Include& inc) {
    if (inc.angled) {
        if (inc.name == "QtWidgets" || inc.name.rfind("QtWidgets/", 0) == 0) return true;
        return tree.widgets_headers.count(inc.name) > 0;
    }
    if (inc.name.rfind("manager/", 0) != 0) return false;
    return inc.name.find("/ui/") != std::string::npos || inc.name.rfind("manager/shell/", 0) == 0;
}

// Why `file` may not include `inc` (paths relative to the source root, with
// "/"), or nothing when it may. Test headers are judged by the program they
// belong to: a core file may include only core test code.
std::optional<std::string> test_include_fault(const TestTree& tree, const std::string& file,
                                              const Include& inc) {
    const Program from = program_of(tree, file);
    const bool shell = !inc.angled && (inc.name.rfind("manager/shell/", 0) == 0 ||
                                       inc.name == "tests/window/quiet_main_window.h");
    if (shell && file.rfind("tests/support/", 0) == 0) return "the shared support includes the shell";
    if (shell && from != Program::Shell)
        return "only the window's, the chrome's and the gallery's tests build the shell";
    if (from != Program::Core) return std::nullopt;
    if (is_widget_header(tree, inc)) return "a core test program includes a widget header";
    if (!inc.angled && inc.name.rfind("tests/", 0) == 0 && program_of(tree, inc.name) != Program::Core) {
        return "a core test program includes widget test code";
    }
    return std::nullopt;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names of a file's #include lines, quoted or angled.
std::vector<Include> includes_in(const fs::path& file) {
    std::vector<Include> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] != '#') continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line.compare(at, 7, "include") != 0) continue;
        const std::size_t open = line.find_first_of("<\"", at + 7);
        if (open == std::string::npos) continue;
        const bool angled = line[open] == '<';
        const std::size_t close = line.find(angled ? '>' : '"', open + 1);
        if (close != std::string::npos) found.push_back({line.substr(open + 1, close - open - 1), angled});
    }
    return found;
}

// The words of each `call(...)` in a CMake text, the call's name left out.
std::vector<std::vector<std::string>> cmake_calls(const std::string& text, const std::string& call) {
    std::vector<std::vector<std::string>> calls;
    for (std::size_t at = text.find(call + "("); at != std::string::npos;
         at = text.find(call + "(", at + 1)) {
        const std::size_t open = at + call.size() + 1;
        const std::size_t close = text.find(')', open);
        if (close == std::string::npos) break;
        std::istringstream words(text.substr(open, close - open));
        std::vector<std::string> args;
        for (std::string word; words >> word;) args.push_back(word);
        calls.push_back(args);
    }
    return calls;
}

TestTree read_tree(const fs::path& root) {
    TestTree tree;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "tests")) {
        const fs::path lists = entry.path() / "CMakeLists.txt";
        if (!entry.is_directory() || !fs::exists(lists)) continue;
        for (const std::vector<std::string>& args : cmake_calls(read_all(lists), "ostrevan_test_folder")) {
            if (args.empty()) continue;
            if (std::find(args.begin(), args.end(), "SHELL") != args.end()) {
                tree.folders[args[0]] = Program::Shell;
            } else if (std::find(args.begin(), args.end(), "WIDGETS") != args.end()) {
                tree.folders[args[0]] = Program::Widgets;
            }
        }
    }
    for (const std::vector<std::string>& args :
         cmake_calls(read_all(root / "tests" / "CMakeLists.txt"), "set")) {
        if (args.empty() || args[0] != "support_widget_files") continue;
        for (std::size_t i = 1; i < args.size(); ++i) tree.widget_support.insert("tests/support/" + args[i]);
    }
    const fs::path widgets(OSTREVAN_QT_WIDGETS_INCLUDE_DIR);
    if (fs::is_directory(widgets)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(widgets)) {
            tree.widgets_headers.insert(entry.path().filename().string());
        }
    }
    return tree;
}

TestTree example_tree() {
    TestTree tree;
    tree.folders = {{"window", Program::Shell}, {"chrome", Program::Shell}, {"paint", Program::Widgets}};
    tree.widget_support = {"tests/support/null_page_host.h", "tests/support/test_main.cpp"};
    tree.widgets_headers = {"QWidget", "QLabel", "QApplication"};
    return tree;
}

TEST(TestPrograms, RulesKeepWidgetsOutOfCoreProgramsAndTheShellInItsFolders) {
    const TestTree tree = example_tree();
    struct Case {
        const char* file;
        Include inc;
        bool allowed;
    };
    const Case cases[] = {
        {"tests/engine/comfy_api_test.cpp", {"manager/engine/comfy_api.h"}, true},
        {"tests/engine/comfy_api_test.cpp", {"QFile", true}, true},
        {"tests/engine/comfy_api_test.cpp", {"gtest/gtest.h", true}, true},
        {"tests/engine/comfy_api_test.cpp", {"tests/support/test_home.h"}, true},
        {"tests/engine/comfy_api_test.cpp", {"tests/engine/install_fixture.h"}, true},
        {"tests/engine/comfy_api_test.cpp", {"manager/engine/ui/engine_tab.h"}, false},
        {"tests/engine/comfy_api_test.cpp", {"manager/app/ui/status_label.h"}, false},
        {"tests/engine/comfy_api_test.cpp", {"QWidget", true}, false},
        {"tests/engine/comfy_api_test.cpp", {"QtWidgets", true}, false},
        {"tests/engine/comfy_api_test.cpp", {"QtWidgets/QLabel", true}, false},
        {"tests/engine/comfy_api_test.cpp", {"tests/support/null_page_host.h"}, false},
        {"tests/engine/comfy_api_test.cpp", {"tests/engine/ui/page_fixture.h"}, false},
        {"tests/engine/comfy_api_test.cpp", {"tests/paint/fit_checks.h"}, false},
        {"tests/engine/comfy_api_test.cpp", {"manager/shell/ui/bridge_manager.h"}, false},
        {"tests/engine/install_fixture.h", {"QLabel", true}, false},
        {"tests/engine/ui/engine_page_test.cpp", {"manager/engine/ui/engine_tab.h"}, true},
        {"tests/engine/ui/engine_page_test.cpp", {"QWidget", true}, true},
        {"tests/engine/ui/engine_page_test.cpp", {"tests/support/null_page_host.h"}, true},
        {"tests/engine/ui/engine_page_test.cpp", {"tests/engine/install_fixture.h"}, true},
        {"tests/engine/ui/engine_page_test.cpp", {"manager/shell/ui/bridge_manager.h"}, false},
        {"tests/engine/ui/engine_page_test.cpp", {"tests/window/quiet_main_window.h"}, false},
        {"tests/paint/sheet_test.cpp", {"QLabel", true}, true},
        {"tests/paint/sheet_test.cpp", {"manager/shell/ui/tray.h"}, false},
        {"tests/window/startup_test.cpp", {"manager/shell/ui/bridge_manager.h"}, true},
        {"tests/window/startup_test.cpp", {"tests/window/quiet_main_window.h"}, true},
        {"tests/chrome/tray_test.cpp", {"manager/shell/ui/tray.h"}, true},
        {"tests/support/test_home.cpp", {"manager/app/app_context.h"}, true},
        {"tests/support/test_home.cpp", {"QApplication", true}, false},
        {"tests/support/test_home.cpp", {"tests/support/null_page_host.h"}, false},
        {"tests/support/test_main.cpp", {"QApplication", true}, true},
        {"tests/support/test_main.cpp", {"manager/shell/ui/manager_application.h"}, false},
        {"tests/support/null_page_host.h", {"manager/shell/ui/bridge_manager.h"}, false},
        {"tests/support/null_page_host.h", {"tests/window/quiet_main_window.h"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!test_include_fault(tree, c.file, c.inc).has_value(), c.allowed)
            << c.file << " includes " << c.inc.name;
    }
}

TEST(TestPrograms, NoTestFileIncludesWhatItsProgramDoesNotLink) {
    const fs::path root(OSTREVAN_SOURCE_DIR);
    ASSERT_TRUE(fs::is_directory(root / "tests" / "support")) << root;
    const TestTree tree = read_tree(root);
    // The rules stand on what the tree says: the window is a shell folder,
    // the widgets' page hosts are widget support, QWidget is a widget class.
    ASSERT_EQ(tree.folders.count("window"), 1U);
    EXPECT_EQ(tree.folders.at("window"), Program::Shell);
    EXPECT_EQ(tree.widget_support.count("tests/support/null_page_host.h"), 1U);
    EXPECT_EQ(tree.widgets_headers.count("QWidget"), 1U) << OSTREVAN_QT_WIDGETS_INCLUDE_DIR;
    std::vector<std::string> faults;
    int core_files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "tests")) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        const std::string file = fs::relative(entry.path(), root).generic_string();
        if (file.rfind("tests/fixtures/", 0) == 0) continue;
        core_files += program_of(tree, file) == Program::Core;
        for (const Include& inc : includes_in(entry.path())) {
            if (const auto why = test_include_fault(tree, file, inc))
                faults.push_back(file + " -> " + inc.name + ": " + *why);
        }
    }
    EXPECT_GT(core_files, 50);
    std::string report;
    for (const std::string& fault : faults) report += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " include(s) against the test programs:" << report;
}

}  // namespace
}  // namespace test_programs
