/*
 * Gives each test a plug-in source tree of tiny text files below its HOME, an ffmpeg search that
 * finds nothing in its usual places, and release states with every listed host enabled. A test can
 * then change the states or add files, run an installer against the source folder, and look at
 * what was written through helpers that take paths relative to HOME. The ffmpeg paths live outside
 * the fixture object, so TearDown has to clear them for the next test.
 */
#pragma once

// A plug-in source folder with every host's part, and host folders in the
// temporary HOME, for the installers' tests.

#include "manager/app/config.h"
#include "manager/setup/ffmpeg_setup.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrevan::test {

class InstallerTest : public HomeTest {
protected:
    void SetUp() override {
        source = home.file(QStringLiteral("source"));
        for (const char* file :
             {"core/__init__.py", "houdini/python3.11libs/ostrevan.py", "blender/ostrevan_bridge/__init__.py",
              "blender/ostrevan_bridge/__pycache__/x.pyc", "cinema4d/ostrevan_c4d/ostrevan.pyp",
              "unreal/OstrevanPlugin/OstrevanPlugin.uplugin",
              "unreal/OstrevanPlugin/Content/Python/init_unreal.py",
              "unreal/OstrevanPlugin/Content/Python/ostrevan_bridge/__init__.py",
              "maya/ostrevan_bridge/menu.py", "max/ostrevan_bridge/__init__.py", "max/ostrevan_startup.ms",
              "nuke/init.py", "nuke/menu.py", "nuke/ostrevan_bridge/__init__.py",
              "aftereffects/com.ostrevan.bridge/CSXS/manifest.xml",
              "aftereffects/com.ostrevan.bridge/sidecar/main.py",
              "photoshop/com.ostrevan.bridge.ps/manifest.json",
              "photoshop/com.ostrevan.bridge.ps/sidecar/main.py"}) {
            // Each file's text is its own path, such as "# nuke/menu.py", so a copied file shows
            // which source file it came from.
            put(QStringLiteral("source/") + QLatin1String(file), QByteArray("# ") + file + "\n");
        }
        // Nothing of this machine counts for ffmpeg, and nothing is fetched.
        empty_bin = home.file(QStringLiteral("empty-bin"));
        ASSERT_TRUE(QDir().mkpath(empty_bin));
        _set_ffmpeg_usual_paths({home.file(QStringLiteral("nowhere/ffmpeg"))});
        set_states({});
    }
    // Every host enabled but those given another state.
    static void set_states(const std::map<std::string, std::string>& others) {
        // The whole set is built anew on each call, so a later call drops the states an earlier
        // one gave; an id in others that is not in the list is ignored.
        Json states = Json::object();
        for (const char* id : {"houdini", "blender", "cinema4d", "unreal", "maya", "max", "nuke",
                               "aftereffects", "photoshop"}) {
            const auto other = others.find(id);
            states[id] = other == others.end() ? std::string("enabled") : other->second;
        }
        ASSERT_TRUE(set_plugin_release_states(states));
    }
    void TearDown() override { _set_ffmpeg_usual_paths({}); }

    void put(const QString& relative, const QByteArray& bytes) const {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(home.file(relative)).path()));
        home.write(relative, bytes);
    }
    bool is_dir(const QString& relative) const { return QFileInfo(home.file(relative)).isDir(); }
    bool is_file(const QString& relative) const { return QFileInfo(home.file(relative)).isFile(); }
    bool exists(const QString& relative) const {
        const QFileInfo info(home.file(relative));
        // exists() follows a link and is false when its target is gone; the second check lets a
        // dangling link count as present.
        return info.exists() || info.isSymLink();
    }

    QString source;
    QString empty_bin;
};

}  // namespace ostrevan::test
