// The whole-install run on Linux with every host: its steps in their fixed
// order, its log, and steps that fail or throw without ending the run.

#include "manager/setup/full_install.h"
#include "tests/setup/installer_fixture.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using test::InstallerTest;

}  // namespace

// Runs run_full_install against prepared host folders and compares the returned steps and the log
// with exact expected texts. A fixture supplies a ComfyUI folder and an Unreal project and leaves
// ffmpeg without download sources; each test then chooses hosts, release states and missing
// pieces. The steps say what happened, while the tags in the log add whether a step was skipped or
// only gave a warning. PrintTo makes failed comparisons readable; it stands outside the unnamed
// namespace so that GoogleTest can find it by argument-dependent lookup.
void PrintTo(const InstallStep& step, std::ostream* out) {
    *out << "(" << step.name.toStdString() << ", " << step.ok << ", " << step.message.toStdString() << ")";
}

namespace {

using test::ScopedEnvVar;

// The order is part of the check, since the names are compared as a whole list. ffmpeg comes right
// after Houdini, at index 3, and EveryHostOnLinux relies on that position.
const QStringList kStepNames{
    QStringLiteral("Validate ComfyUI"),        QStringLiteral("ComfyUI Bridge Plugin"),
    QStringLiteral("Houdini Package"),         QStringLiteral("ffmpeg Runtime"),
    QStringLiteral("Blender Addon"),           QStringLiteral("Cinema 4D Plugin"),
    QStringLiteral("Unreal Engine Plugin"),    QStringLiteral("Maya Plugin"),
    QStringLiteral("3ds Max Plugin"),          QStringLiteral("Nuke Plugin"),
    QStringLiteral("After Effects Extension"), QStringLiteral("Photoshop UXP Plugin")};

class FullInstallTest : public InstallerTest {
protected:
    void SetUp() override {
        InstallerTest::SetUp();
        // A value of commas alone gives no download sources, so the ffmpeg step ends without
        // touching the network. The guard is a member because it must last for the whole test.
        no_sources_ = std::make_unique<ScopedEnvVar>("OSTREVAN_FFMPEG_URLS", QByteArray(",,"));
        // main.py lies one folder below the path that every_host passes, so the run has to find
        // the inner root by itself.
        put(QStringLiteral("comfy/ComfyUI/main.py"), "print('comfy')\n");
        put(QStringLiteral("proj/Game.uproject"), "{}");
    }
    void TearDown() override {
        // Released before the base class cleans up, in the reverse order of SetUp.
        no_sources_.reset();
        InstallerTest::TearDown();
    }
    FullInstallFolders every_host() const {
        FullInstallFolders f;
        // The blanks around the path are deliberate: the run must trim it before it looks for
        // ComfyUI.
        f.comfyui = QStringLiteral("  ") + home.file(QStringLiteral("comfy")) + QStringLiteral(" ");
        f.hosts[QStringLiteral("houdini")] = home.file(QStringLiteral("houdini20.5"));
        f.hosts[QStringLiteral("blender")] = home.file(QStringLiteral("blender/4.2"));
        f.hosts[QStringLiteral("cinema4d")] = home.file(QStringLiteral("c4d/plugins"));
        f.hosts[QStringLiteral("unreal")] = home.file(QStringLiteral("proj"));
        f.hosts[QStringLiteral("maya")] = home.file(QStringLiteral("maya/2025"));
        f.hosts[QStringLiteral("max")] = home.file(QStringLiteral("max"));
        f.hosts[QStringLiteral("nuke")] = home.file(QStringLiteral(".nuke"));
        f.hosts[QStringLiteral("aftereffects")] = home.file(QStringLiteral("cep/CEP/extensions"));
        f.hosts[QStringLiteral("photoshop")] = home.file(QStringLiteral("uxp/UXP/extensions"));
        return f;
    }

private:
    std::unique_ptr<ScopedEnvVar> no_sources_;
};

TEST_F(FullInstallTest, EveryHostOnLinux) {
    // A byte order mark, blanks and a line end surround the version. The installed versions at the
    // end of the test must read plain "1.4.2".
    put(QStringLiteral("source/.version"), "\xEF\xBB\xBF 1.4.2 \n");
    // Keeps an ffmpeg on the machine's search path from being found, which would change the
    // message of the fourth step.
    ScopedEnvVar path("PATH", empty_bin.toUtf8());
    QStringList log;
    const std::vector<InstallStep> steps =
        run_full_install(source, every_host(), [&](const QString& line) { log << line; });
    QStringList names;
    for (const InstallStep& step : steps) {
        names << step.name;
        EXPECT_TRUE(step.ok) << step.name.toStdString() << ": " << step.message.toStdString();
    }
    EXPECT_EQ(names, kStepNames);
    ASSERT_EQ(steps.size(), 12u);
    EXPECT_EQ(steps[0].message, QStringLiteral("ComfyUI found"));
    // This step is ok, as the loop above checks, although its message reports a failed install.
    // Missing ffmpeg counts as a warning and does not fail the run.
    EXPECT_EQ(steps[3].message,
              QStringLiteral("Automatic ffmpeg install failed (no candidate URLs configured)"));
    // Starts at 4 because the earlier messages are worded differently: the bridge says "Created
    // symlink" and Houdini says "Written Houdini package".
    for (size_t i = 4; i < steps.size(); ++i)
        EXPECT_TRUE(steps[i].message.startsWith(QStringLiteral("Installed "))) << i;

    // The inner ComfyUI root is what the link and the package name.
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("comfy/ComfyUI/custom_nodes/houdini-comfyui-connection")))
                    .isSymLink());
    // The closing quote pins the end of the JSON string, so a longer path below the inner root
    // would not match.
    EXPECT_TRUE(home.read(QStringLiteral("houdini20.5/packages/ostrevan-comfyui-bridge.json"))
                    .contains(home.file(QStringLiteral("comfy/ComfyUI")).toUtf8() + "\""));

    // Every line, word for word: nothing more (no CEP debug line on Linux)
    // and nothing less.
    const auto h = [this](const char* relative) { return home.file(QLatin1String(relative)); };
    // Builds the four lines a host logs. The second uses the id where the others use the display
    // name: for Maya it reads "[OK] maya: using bundled plugin source", then the source folder and
    // "/maya". In that line %1 is the id, used twice, and %2 is the source folder.
    const auto host_lines = [&](const char* name, const char* id, const char* folder, const QString& result) {
        return QStringList{
            QStringLiteral("[RUN] %1: preparing plugin source").arg(QLatin1String(name)),
            QStringLiteral("[OK] %1: using bundled plugin source %2/%1").arg(QLatin1String(id), source),
            QStringLiteral("[RUN] %1: installing to %2").arg(QLatin1String(name), h(folder)),
            QStringLiteral("[OK] %1: %2").arg(QLatin1String(name), result)};
    };
    // The two ComfyUI steps log two lines each, with no line about preparing a plugin source, so
    // host_lines does not fit them.
    QStringList expected{QStringLiteral("[RUN] Validate ComfyUI"),
                         QStringLiteral("[OK] Validate ComfyUI: ComfyUI found"),
                         QStringLiteral("[RUN] ComfyUI Bridge Plugin: linking into ") + h("comfy/ComfyUI"),
                         QStringLiteral("[OK] ComfyUI Bridge Plugin: Created symlink: ") +
                             h("comfy/ComfyUI/custom_nodes/houdini-comfyui-connection")};
    expected << host_lines(
        "Houdini Package", "houdini", "houdini20.5",
        QStringLiteral(
            "Written Houdini package | target=%1 | bridge=%2 | verify=package_json=ok; houdini_dir=ok; "
            "pythonlibs=ok; method=prepend")
            .arg(h("houdini20.5/packages/ostrevan-comfyui-bridge.json"), source));
    // These lines stand between Houdini and Blender because the log follows the order of the
    // steps. The tag is [WARN] although the step is ok.
    expected << QStringLiteral("[RUN] ffmpeg Runtime: ensuring local video dependency")
             << QStringLiteral(
                    "[WARN] ffmpeg Runtime: Automatic ffmpeg install failed (no candidate URLs configured)");
    expected << host_lines(
        "Blender Addon", "blender", "blender/4.2",
        QStringLiteral("Installed Blender addon | target=%1 | verify=addon_dir=ok; init=ok; core=ok")
            .arg(h("blender/4.2/scripts/addons/ostrevan_bridge")));
    // A check that does not apply is reported as "n/a" and does not make the step fail.
    expected << host_lines(
        "Cinema 4D Plugin", "cinema4d", "c4d/plugins",
        QStringLiteral(
            "Installed Cinema 4D plugin | target=%1 | variant=ostrevan_c4d | verify=plugin_dir=ok; core=n/a")
            .arg(h("c4d/plugins/ostrevan_c4d")));
    // The project name "Game" comes from the Game.uproject file that SetUp puts into proj.
    expected << host_lines(
        "Unreal Engine Plugin", "unreal", "proj",
        QStringLiteral("Installed Unreal plugin | target=%1 | project=Game | bootstrap_mode=symlinked | "
                       "verify=plugin_dir=ok; uplugin=ok; project_init=ok; project_bridge=ok")
            .arg(h("proj/Plugins/OstrevanPlugin")));
    expected << host_lines("Maya Plugin", "maya", "maya/2025",
                           QStringLiteral("Installed Maya plugin | target=%1 | verify=plugin_dir=ok; "
                                          "userSetup=ok; userSetup_block=ok; core=ok")
                               .arg(h("maya/2025/scripts/ostrevan_bridge")));
    expected << host_lines(
        "3ds Max Plugin", "max", "max",
        QStringLiteral("Installed 3ds Max plugin | target=%1 | verify=plugin_dir=ok; startup_ms=ok; core=ok")
            .arg(h("max/scripts/ostrevan_bridge")));
    expected << host_lines("Nuke Plugin", "nuke", ".nuke",
                           QStringLiteral("Installed Nuke plugin | target=%1 | verify=plugin_dir=ok; "
                                          "bridge_dir=ok; init_hook=ok; menu_hook=ok")
                               .arg(h(".nuke/ostrevan")));
    expected << host_lines("After Effects Extension", "aftereffects", "cep/CEP/extensions",
                           QStringLiteral("Installed After Effects extension | target=%1 | "
                                          "verify=extension_dir=ok; manifest=ok; sidecar_core=ok")
                               .arg(h("cep/CEP/extensions/com.ostrevan.bridge")));
    // Photoshop names two folders: the target and a staging copy in the data folder under the
    // home.
    expected << host_lines("Photoshop UXP Plugin", "photoshop", "uxp/UXP/extensions",
                           QStringLiteral("Installed Photoshop UXP plugin | target=%1 | staging=%2 | "
                                          "verify=plugin_dir=ok; manifest=ok; sidecar_core=ok")
                               .arg(h("uxp/UXP/extensions/com.ostrevan.bridge.ps"),
                                    h(".ostrevan/_ps_staging/com.ostrevan.bridge.ps")));
    // Must be an ASSERT: the loop below indexes log by the expected size, so a shorter log would
    // be read past its end. The count is 4 lines for ComfyUI, 9 hosts with 4 each and 2 for
    // ffmpeg, 42 in all.
    ASSERT_EQ(log.size(), expected.size()) << log.join(QLatin1Char('\n')).toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i], expected[i]) << "line " << i;
    // The step lines agree with the steps.
    for (const InstallStep& step : steps) {
        // ffmpeg is the one step whose tag differs from its ok value, so it is singled out here.
        const QString tag = step.name == QLatin1String("ffmpeg Runtime") ? QStringLiteral("[WARN] ")
                                                                         : QStringLiteral("[OK] ");
        EXPECT_TRUE(log.contains(tag + step.name + QStringLiteral(": ") + step.message))
            << step.name.toStdString();
    }

    const InstalledVersions versions = get_installed_versions();
    EXPECT_EQ(versions.plugin(QStringLiteral("maya")), QStringLiteral("1.4.2"));
    EXPECT_EQ(versions.plugin(QStringLiteral("houdini")), QStringLiteral("1.4.2"));
}

TEST_F(FullInstallTest, FailuresSkipsAndErrorsKeepTheRunGoing) {
    // A hidden host is skipped even though a folder is given for it below.
    set_states({{"nuke", "hidden"}});
    // The Cinema 4D renderer must be built, and bash cannot be found.
    QDir(source + QStringLiteral("/cinema4d/ostrevan_c4d")).removeRecursively();
    put(QStringLiteral("source/cinema4d/build_renderer.sh"), "exit 0\n");
    // With its source folder gone the Maya install must fail, and the hosts after it must still
    // run.
    QDir(source + QStringLiteral("/maya/ostrevan_bridge")).removeRecursively();
    ScopedEnvVar path("PATH", empty_bin.toUtf8());

    // "NULL", " none " and a blank path all mean that no folder was given. They drop ComfyUI,
    // Houdini and Blender without a step, and the ffmpeg step goes as well.
    FullInstallFolders folders{.comfyui = QStringLiteral("NULL")};
    folders.hosts[QStringLiteral("houdini")] = QStringLiteral(" none ");
    folders.hosts[QStringLiteral("blender")] = QStringLiteral("   ");
    folders.hosts[QStringLiteral("nuke")] = home.file(QStringLiteral(".nuke"));
    folders.hosts[QStringLiteral("max")] = home.file(QStringLiteral("max"));
    folders.hosts[QStringLiteral("maya")] = home.file(QStringLiteral("maya"));
    folders.hosts[QStringLiteral("cinema4d")] = home.file(QStringLiteral("c4d"));
    folders.hosts[QStringLiteral("photoshop")] = home.file(QStringLiteral("uxp/UXP/extensions"));
    QStringList log;
    const std::vector<InstallStep> steps =
        run_full_install(source, folders, [&](const QString& line) { log << line; });
    const std::vector<InstallStep> expected_head{
        {QStringLiteral("Cinema 4D Plugin"), false,
         QStringLiteral("Failed to build Cinema 4D renderer: bash not found")},
        {QStringLiteral("Maya Plugin"), false,
         QStringLiteral("Failed to install Maya plugin: Plugin source folder not found: ") + source +
             QStringLiteral("/maya/ostrevan_bridge")},
    };
    // Five of the eight entries are left. Their steps come in the run's own order, Cinema 4D first
    // and Photoshop last, not in the order the folders were filled in above.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], expected_head[0]);
    EXPECT_EQ(steps[1], expected_head[1]);
    EXPECT_EQ(steps[2].name, QStringLiteral("3ds Max Plugin"));
    EXPECT_TRUE(steps[2].ok);
    // A skipped host counts as ok. Only the message and the [SKIP] tag in the log tell it from a
    // real install.
    EXPECT_EQ(steps[3], (InstallStep{QStringLiteral("Nuke Plugin"), true,
                                     QStringLiteral("Skipped — temporarily disabled for the soft launch")}));
    EXPECT_EQ(steps[4].name, QStringLiteral("Photoshop UXP Plugin"));
    EXPECT_TRUE(steps[4].ok);
    EXPECT_TRUE(log.contains(
        QStringLiteral("[FAIL] Cinema 4D Plugin: Failed to build Cinema 4D renderer: bash not found")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[SKIP] Nuke Plugin: Skipped — temporarily disabled for the soft launch")));
}

TEST_F(FullInstallTest, OnlyTheBridgeFolderOrAMissingComfyUI) {
    QStringList log;
    // With no folder for any host there is nothing to do: no steps, no log lines, and no ffmpeg
    // step either.
    EXPECT_TRUE(run_full_install(source, {}, [&](const QString& line) { log << line; }).empty());
    EXPECT_TRUE(log.isEmpty());

    FullInstallFolders folders;
    // A ComfyUI path that does not exist drops both ComfyUI steps without a failure. The two steps
    // left are Houdini and the ffmpeg step that follows it.
    folders.comfyui = home.file(QStringLiteral("no-such-comfy"));
    folders.hosts[QStringLiteral("houdini")] = home.file(QStringLiteral("houdini20.5"));
    std::vector<InstallStep> steps = run_full_install(source, folders);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].name, QStringLiteral("Houdini Package"));
    EXPECT_TRUE(steps[0].ok);

    // A folder without ComfyUI fails its check; nothing is linked.
    folders.comfyui = home.file(QStringLiteral("proj"));
    folders.hosts.erase(QStringLiteral("houdini"));
    steps = run_full_install(source, folders);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0], (InstallStep{QStringLiteral("Validate ComfyUI"), false,
                                     QStringLiteral("Not a valid ComfyUI directory (no main.py found)")}));
}

TEST_F(FullInstallTest, HostWithoutAPluginSource) {
    Json states = Json::object();
    // "coming_soon" does not skip the host the way "hidden" does: Houdini is still tried and fails
    // for want of a source.
    states["houdini"] = "coming_soon";
    states["max"] = "enabled";
    ASSERT_TRUE(set_plugin_release_states(states));
    FullInstallFolders folders;
    folders.hosts[QStringLiteral("houdini")] = home.file(QStringLiteral("houdini20.5"));
    folders.hosts[QStringLiteral("max")] = home.file(QStringLiteral("max"));
    // The source folder does not exist, so there is no bundled plugin to use and both hosts depend
    // on a download.
    const std::vector<InstallStep> steps = run_full_install(home.file(QStringLiteral("no-bridge")), folders);
    // No ffmpeg step appears although a Houdini folder was given, because the Houdini step itself
    // failed.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0],
              (InstallStep{QStringLiteral("Houdini Package"), false,
                           QStringLiteral("Could not download Houdini plugin — check connection")}));
    // Houdini has a message of its own. This one is built from the step name "3ds Max Plugin"
    // followed by "plugin", and the comparison is exact.
    EXPECT_EQ(
        steps[1],
        (InstallStep{
            QStringLiteral("3ds Max Plugin"), false,
            QStringLiteral("Could not download 3ds Max Plugin plugin — check your internet connection")}));
}

}  // namespace
}  // namespace ostrevan
