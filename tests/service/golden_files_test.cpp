// The exact bytes of state.json and config.json for a fixed set of inputs:
// every key, its order, its type and the way it is written. The host
// plug-ins, older and newer copies of the program and the user's own edits
// share these files, so a change of their form must be a decision, never a
// side effect of moving code.

#include "manager/app/config.h"
#include "manager/service/service_state.h"
#include "tests/support/test_home.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

QByteArray golden(const char* name) {
    QFile f(QStringLiteral(OSTREVAN_FIXTURES_DIR "/golden/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing golden file " << name;
        return {};
    }
    return f.readAll();
}

class GoldenFilesTest : public test::HomeTest {};

TEST_F(GoldenFilesTest, StateFile) {
    home.write(QStringLiteral(".ostrevan/state.json"), R"({"unknown": 1, "pid": 3})");
    ServiceState s = ServiceState::load();
    s.running = true;
    s.pid = 4242;
    s.comfyui_url = QStringLiteral("http://127.0.0.1:8190");
    s.comfyui_ready = true;
    s.comfyui_pid = 0;
    s.workflows = *parse_json(R"([
        {"id": "txt2img", "name": "Caf\u00e9 \ud83c\udfa8", "source": "API", "version": "1.0",
         "runtime": {"kind": "hosted_api"}, "models": [], "resolution": [1024, 768]},
        {"id": "local_a", "name": "A", "source": "OstrevanLocal", "custom_nodes": {"x": null},
         "weight": 0.1, "tiny": 1e-07, "flag": false, "big": 12345678901234567890}
    ])");
    s.local_workflows_dir = QString::fromUtf8("/home/u/Workflows \xC3\xA9t\xC3\xA9");
    s.manager_version = QString::fromLatin1(APP_VERSION);
    s.comfyui_api_key = QStringLiteral("key-123");
    ASSERT_TRUE(s.save());

    // The time of the save is the one value that cannot be fixed: it must
    // be a number with a fraction, and is then replaced by the golden one.
    QByteArray bytes = home.read(QStringLiteral(".ostrevan/state.json"));
    const QRegularExpression stamp(QStringLiteral("\"last_updated\": [0-9]+\\.[0-9]+,\n"));
    ASSERT_TRUE(stamp.match(QString::fromLatin1(bytes)).hasMatch()) << bytes.toStdString();
    bytes = QString::fromLatin1(bytes)
                .replace(stamp, QStringLiteral("\"last_updated\": 1700000000.25,\n"))
                .toLatin1();
    EXPECT_EQ(bytes.toStdString(), golden("state.json").toStdString());
}

TEST_F(GoldenFilesTest, SettingsFile) {
    // A file the user edited by hand, with a key nobody here knows.
    home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
               "{\"zz_user_note\": \"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\", \"port\": 8188,"
               " \"nested\": {\"b\": [1, 2.5, true, null], \"a\": {}}}");
    ASSERT_TRUE(
        set_plugin_release_states(*parse_json(R"({" Houdini ": "ENABLED", "max": "soon", "": "hidden"})")));
    ASSERT_TRUE(
        set_installed_version(QStringLiteral("plugins"), QStringLiteral("1.6.0"), QStringLiteral("houdini")));
    ASSERT_TRUE(set_installed_version(QStringLiteral("workflows"), QStringLiteral("1.5.0")));
    ASSERT_TRUE(set_selected_plugin_version(QStringLiteral("aftereffects"), QStringLiteral(" 1.1.0 ")));
    ASSERT_TRUE(update_config([](Json& s) {
        s["port"] = 8190;
        s["local_comfyui_port"] = 8290;
        s["comfyui_path"] = "~/ComfyUI";
        s["comfyui_custom_path"] = "~/ComfyUI";
        s["comfyui_source"] = "custom";
        s["autostart_comfyui"] = false;
        s["comfyui_enable_cors_header"] = true;
        s["enable_spotlight"] = false;
        s["language"] = "de";
        s["theme"] = "Mono";
        s["local_workflows_dir"] = "/home/u/Workflows \xC3\xA9t\xC3\xA9";
        s["comfyui_api_key"] = "key-123";
        s["setup_complete"] = true;
    }));
    EXPECT_EQ(home.read(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json")).toStdString(),
              golden("config.json").toStdString());
}

}  // namespace
}  // namespace ostrevan
