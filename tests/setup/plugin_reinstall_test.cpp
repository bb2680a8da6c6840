// The reinstall after a plug-in update and an install of the same host from
// the Applications page never write one host folder at once: behind a
// running install the reinstall says that it waits, leaves the folder alone
// and writes it once that install is done.

#include "manager/setup/plugin_reinstall.h"
#include "manager/setup/install_lock.h"
#include "manager/setup/release_states.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace ostrevan {
namespace {

class PluginReinstallTest : public test::HomeTest {};

TEST_F(PluginReinstallTest, WaitsForTheRunningInstallOfItsHostBeforeWritingTheFolder) {
    struct Case {
        const char* id;
        const char* settings_key;
        const char* folder;        // the configured host folder, below HOME
        const char* package_file;  // what the downloaded package holds
        const char* written;       // what the reinstall writes, below HOME
        const char* waiting;
    };
    // Houdini has a path of its own (ffmpeg first, then the package file).
    const Case cases[] = {
        {"blender", "blender_addons_dir", "blender/4.2", "blender/ostrevan_bridge/__init__.py",
         "blender/4.2/scripts/addons/ostrevan_bridge/__init__.py",
         "[RUN] Blender: waiting for the running install"},
        {"houdini", "houdini_pref_dir", "houdini20.5", "houdini/python3.11libs/ostrevan.py",
         "houdini20.5/packages/ostrevan-comfyui-bridge.json",
         "[RUN] Houdini: waiting for the running install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        const QString package = home.file(QStringLiteral("package_") + id);
        home.write(QStringLiteral("package_%1/%2").arg(id, QString::fromLatin1(c.package_file)),
                   "# plug-in\n");
        home.write(QStringLiteral("package_%1/core/__init__.py").arg(id), "# core\n");
        const Json settings{{c.settings_key, home.file(QString::fromLatin1(c.folder)).toStdString()}};
        const QString folder = home.file(QString::fromLatin1(c.folder));
        const QString waiting = QString::fromLatin1(c.waiting);

        test::LogLines lines;
        std::atomic<bool> finished{false};
        PluginReinstall result;
        // Declared before the lock, so that a failed assertion releases the
        // lock before the worker is joined.
        std::jthread run;
        auto install = std::make_optional<HostInstallLock>(id, plugin_display_name(id));
        run = std::jthread([&] {
            result = _apply_plugin_update_to_configured_path(id, package, settings, lines.callback());
            finished = true;
        });

        ASSERT_TRUE(QTest::qWaitFor([&] { return lines.all().contains(waiting); }, 20000))
            << lines.all().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(finished.load());
        EXPECT_FALSE(QFileInfo::exists(folder)) << "written while the install runs";

        install.reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 20000));
        run.join();
        EXPECT_EQ(result.outcome, std::optional<bool>(true)) << result.message.toStdString();
        EXPECT_TRUE(QFileInfo(home.file(QString::fromLatin1(c.written))).isFile());
        EXPECT_EQ(lines.all().count(waiting), 1);
    }
}

// Photoshop's folder is fixed (the shared UXP folder, found anew): an
// update goes there whatever folder the settings still hold, and into the
// stored one only where none is found, as before.
TEST_F(PluginReinstallTest, APhotoshopUpdateGoesToTheFixedFolderNotAStoredOne) {
    const QString package = home.file(QStringLiteral("package_ps"));
    home.write(QStringLiteral("package_ps/photoshop/com.ostrevan.bridge.ps/manifest.json"), "{}");
    home.write(QStringLiteral("package_ps/sidecar/core/__init__.py"), "# core\n");
    const QString fixed = home.file(QStringLiteral(".adobe/UXP/extensions"));
    const QString stored = home.file(QStringLiteral("old/UXP/extensions"));
    struct Case {
        const char* name;
        bool stored;
        bool fixed_exists;
        const QString* written;
    };
    const Case cases[] = {
        {"stored and found", true, true, &fixed},
        {"found only", false, true, &fixed},
        {"stored only", true, false, &stored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(home.file(QStringLiteral(".adobe"))).removeRecursively();
        QDir(home.file(QStringLiteral("old"))).removeRecursively();
        if (c.fixed_exists) {
            ASSERT_TRUE(QDir().mkpath(fixed));
        }
        const Json settings = c.stored ? Json{{"ps_uxp_dir", stored.toStdString()}} : Json::object();
        const PluginReinstall result =
            _apply_plugin_update_to_configured_path(QStringLiteral("photoshop"), package, settings, {});
        EXPECT_EQ(result.outcome, std::optional<bool>(true)) << result.message.toStdString();
        EXPECT_TRUE(QFileInfo(*c.written + QStringLiteral("/com.ostrevan.bridge.ps/manifest.json")).isFile());
        const QString other = c.written == &fixed ? stored : fixed;
        EXPECT_FALSE(QFileInfo::exists(other + QStringLiteral("/com.ostrevan.bridge.ps")));
    }
}

}  // namespace
}  // namespace ostrevan
