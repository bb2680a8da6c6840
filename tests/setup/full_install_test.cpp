// The whole-install run on Linux with every host: its steps in their fixed
// order, its log, and steps that fail or throw without ending the run.

#include "manager/setup/full_install.h"
#include "tests/setup/installer_fixture.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::InstallerTest;

}  // namespace

void PrintTo(const InstallStep& step, std::ostream* out) {
    *out << "(" << step.name.toStdString() << ", " << step.ok << ", " << step.message.toStdString() << ")";
}

namespace {

using test::ScopedEnvVar;

const QStringList kStepNames{
    QStringLiteral("Validate ComfyUI"),     QStringLiteral("ComfyUI Bridge Plugin"), QStringLiteral("Houdini Package"),
    QStringLiteral("ffmpeg Runtime"),       QStringLiteral("Blender Addon"),         QStringLiteral("Cinema 4D Plugin"),
    QStringLiteral("Unreal Engine Plugin"), QStringLiteral("Maya Plugin"),           QStringLiteral("3ds Max Plugin"),
    QStringLiteral("Nuke Plugin"),          QStringLiteral("After Effects Extension"), QStringLiteral("Photoshop UXP Plugin")};

class FullInstallTest : public InstallerTest {
protected:
    void SetUp() override {
        InstallerTest::SetUp();
        no_sources_ = std::make_unique<ScopedEnvVar>("OSTREVAN_FFMPEG_URLS", QByteArray(",,"));
        put(QStringLiteral("comfy/ComfyUI/main.py"), "print('comfy')\n");
        put(QStringLiteral("proj/Game.uproject"), "{}");
    }
    void TearDown() override {
        no_sources_.reset();
        InstallerTest::TearDown();
    }
    FullInstallFolders every_host() const {
        FullInstallFolders f;
        f.comfyui = QStringLiteral("  ") + home.file(QStringLiteral("comfy")) + QStringLiteral(" ");
        f.houdini = home.file(QStringLiteral("houdini20.5"));
        f.blender = home.file(QStringLiteral("blender/4.2"));
        f.cinema4d = home.file(QStringLiteral("c4d/plugins"));
        f.unreal = home.file(QStringLiteral("proj"));
        f.maya = home.file(QStringLiteral("maya/2025"));
        f.max = home.file(QStringLiteral("max"));
        f.nuke = home.file(QStringLiteral(".nuke"));
        f.aftereffects = home.file(QStringLiteral("cep/CEP/extensions"));
        f.photoshop = home.file(QStringLiteral("uxp/UXP/extensions"));
        return f;
    }
    // "<tag> <step>" of every log line that belongs to a step.
    static QStringList step_lines(const QStringList& log) {
        QStringList out;
        for (const QString& line : log) {
            const QString head = line.section(QLatin1Char(':'), 0, 0);
            const QString name = head.section(QLatin1Char(' '), 1);
            if (kStepNames.contains(name)) out << head;
        }
        return out;
    }

private:
    std::unique_ptr<ScopedEnvVar> no_sources_;
};

TEST_F(FullInstallTest, EveryHostOnLinux) {
    put(QStringLiteral("source/.version"), "\xEF\xBB\xBF 1.4.2 \n");
    ScopedEnvVar path("PATH", empty_bin.toUtf8());
    QStringList log;
    const std::vector<InstallStep> steps = run_full_install(source, every_host(), [&](const QString& line) { log << line; });
    QStringList names;
    for (const InstallStep& step : steps) {
        names << step.name;
        EXPECT_TRUE(step.ok) << step.name.toStdString() << ": " << step.message.toStdString();
    }
    EXPECT_EQ(names, kStepNames);
    ASSERT_EQ(steps.size(), 12u);
    EXPECT_EQ(steps[0].message, QStringLiteral("ComfyUI found"));
    EXPECT_EQ(steps[3].message, QStringLiteral("Automatic ffmpeg install failed (no candidate URLs configured)"));
    for (size_t i = 4; i < steps.size(); ++i) EXPECT_TRUE(steps[i].message.startsWith(QStringLiteral("Installed "))) << i;

    // The inner ComfyUI root is what the link and the package name.
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("comfy/ComfyUI/custom_nodes/houdini-comfyui-connection"))).isSymLink());
    EXPECT_TRUE(home.read(QStringLiteral("houdini20.5/packages/ostrevan-comfyui-bridge.json"))
                    .contains(home.file(QStringLiteral("comfy/ComfyUI")).toUtf8() + "\""));

    QStringList expected{QStringLiteral("[RUN] Validate ComfyUI"), QStringLiteral("[OK] Validate ComfyUI"),
                         QStringLiteral("[RUN] ComfyUI Bridge Plugin"), QStringLiteral("[OK] ComfyUI Bridge Plugin"),
                         QStringLiteral("[RUN] Houdini Package"), QStringLiteral("[RUN] Houdini Package"),
                         QStringLiteral("[OK] Houdini Package"), QStringLiteral("[RUN] ffmpeg Runtime"),
                         QStringLiteral("[WARN] ffmpeg Runtime")};
    for (const QString& name : kStepNames.mid(4)) {
        expected << QStringLiteral("[RUN] ") + name << QStringLiteral("[RUN] ") + name << QStringLiteral("[OK] ") + name;
    }
    EXPECT_EQ(step_lines(log), expected);
    EXPECT_TRUE(log.contains(QStringLiteral("[RUN] Maya Plugin: installing to ") + home.file(QStringLiteral("maya/2025"))));
    EXPECT_TRUE(log.contains(QStringLiteral("[WARN] ffmpeg Runtime: Automatic ffmpeg install failed (no candidate URLs configured)")));

    const InstalledVersions versions = get_installed_versions();
    EXPECT_EQ(versions.plugin(QStringLiteral("maya")), QStringLiteral("1.4.2"));
    EXPECT_EQ(versions.plugin(QStringLiteral("houdini")), QStringLiteral("1.4.2"));
}

TEST_F(FullInstallTest, FailuresSkipsAndErrorsKeepTheRunGoing) {
    set_states({{"nuke", "hidden"}});
    // The Cinema 4D renderer must be built, and bash cannot be found.
    QDir(source + QStringLiteral("/cinema4d/ostrevan_c4d")).removeRecursively();
    put(QStringLiteral("source/cinema4d/build_renderer.sh"), "exit 0\n");
    QDir(source + QStringLiteral("/maya/ostrevan_bridge")).removeRecursively();
    ScopedEnvVar path("PATH", empty_bin.toUtf8());

    FullInstallFolders folders;
    folders.comfyui = QStringLiteral("NULL");
    folders.houdini = QStringLiteral(" none ");
    folders.blender = QStringLiteral("   ");
    folders.nuke = home.file(QStringLiteral(".nuke"));
    folders.max = home.file(QStringLiteral("max"));
    folders.maya = home.file(QStringLiteral("maya"));
    folders.cinema4d = home.file(QStringLiteral("c4d"));
    folders.photoshop = home.file(QStringLiteral("uxp/UXP/extensions"));
    QStringList log;
    const std::vector<InstallStep> steps = run_full_install(source, folders, [&](const QString& line) { log << line; });
    const std::vector<InstallStep> expected_head{
        {QStringLiteral("Cinema 4D Plugin"), false, QStringLiteral("Failed to build Cinema 4D renderer: bash not found")},
        {QStringLiteral("Maya Plugin"), false,
         QStringLiteral("Failed to install Maya plugin: Plugin source folder not found: ") + source + QStringLiteral("/maya/ostrevan_bridge")},
    };
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], expected_head[0]);
    EXPECT_EQ(steps[1], expected_head[1]);
    EXPECT_EQ(steps[2].name, QStringLiteral("3ds Max Plugin"));
    EXPECT_TRUE(steps[2].ok);
    EXPECT_EQ(steps[3], (InstallStep{QStringLiteral("Nuke Plugin"), true, QStringLiteral("Skipped — temporarily disabled for the soft launch")}));
    EXPECT_EQ(steps[4].name, QStringLiteral("Photoshop UXP Plugin"));
    EXPECT_TRUE(steps[4].ok);
    EXPECT_TRUE(log.contains(QStringLiteral("[FAIL] Cinema 4D Plugin: Failed to build Cinema 4D renderer: bash not found")));
    EXPECT_TRUE(log.contains(QStringLiteral("[SKIP] Nuke Plugin: Skipped — temporarily disabled for the soft launch")));
}

TEST_F(FullInstallTest, OnlyTheBridgeFolderOrAMissingComfyUI) {
    QStringList log;
    EXPECT_TRUE(run_full_install(source, {}, [&](const QString& line) { log << line; }).empty());
    EXPECT_TRUE(log.isEmpty());

    FullInstallFolders folders;
    folders.comfyui = home.file(QStringLiteral("no-such-comfy"));
    folders.houdini = home.file(QStringLiteral("houdini20.5"));
    std::vector<InstallStep> steps = run_full_install(source, folders);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].name, QStringLiteral("Houdini Package"));
    EXPECT_TRUE(steps[0].ok);

    // A folder without ComfyUI fails its check; nothing is linked.
    folders.comfyui = home.file(QStringLiteral("proj"));
    folders.houdini.reset();
    steps = run_full_install(source, folders);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0], (InstallStep{QStringLiteral("Validate ComfyUI"), false, QStringLiteral("Not a valid ComfyUI directory (no main.py found)")}));
}

TEST_F(FullInstallTest, HostWithoutAPluginSource) {
    Json states = Json::object();
    states["houdini"] = "coming_soon";
    states["max"] = "enabled";
    ASSERT_TRUE(set_plugin_release_states(states));
    FullInstallFolders folders;
    folders.houdini = home.file(QStringLiteral("houdini20.5"));
    folders.max = home.file(QStringLiteral("max"));
    const std::vector<InstallStep> steps = run_full_install(home.file(QStringLiteral("no-bridge")), folders);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0], (InstallStep{QStringLiteral("Houdini Package"), false, QStringLiteral("Could not download Houdini plugin — check connection")}));
    EXPECT_EQ(steps[1], (InstallStep{QStringLiteral("3ds Max Plugin"), false,
                                     QStringLiteral("Could not download 3ds Max Plugin plugin — check your internet connection")}));
}

}  // namespace
}  // namespace ostrevan
