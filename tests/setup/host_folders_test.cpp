// The host folder finders and validators of every system, run against
// folder trees in the test's HOME.
#include "manager/setup/host_folders.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/test_home.h"

#include <QDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace ostrevan::test {
namespace {

using Finder = std::function<std::optional<QString>(HostSystem)>;

// Entries ending in "/" are folders, the others files.
void make_tree(const TestHome& home, const std::vector<const char*>& entries) {
    // File entries such as "dist/ComfyUI_windows_portable/ComfyUI/main.py" come without a folder
    // entry for their parents, so the trees below count on home.write to make the missing folders
    // itself.
    for (const char* entry : entries) {
        const QString relative = QString::fromUtf8(entry);
        // A trailing slash alone decides the kind. "houdini20.5" and "houdini20.5/" stand for a
        // file and a folder of the same name, which lets a row check that a finder passes over a
        // file with a fitting name.
        if (relative.endsWith(QLatin1Char('/'))) {
            // ASSERT_TRUE returns from this helper only, not from the calling test, and it
            // compiles here because the helper returns void. After a failure the test runs on with
            // a partial tree, but it already counts as failed.
            ASSERT_TRUE(QDir().mkpath(home.file(relative)));
        } else {
            // The content is filler. The expected results in both tables turn on the names, kinds
            // and places of entries, so a new row needs no way to give file contents.
            home.write(relative, "x");
        }
    }
}

// One row of the finder table. The system is a parameter of the finder and not the machine the
// test runs on, so the Windows and macOS rows run on Linux as well.
struct FinderCase {
    // Becomes the last part of the test's full name. GoogleTest takes only letters and digits
    // there and refuses duplicates within a suite, so a new row needs a fresh name without spaces,
    // dots or dashes.
    const char* name;
    // Gets the system but no home folder. The finder has to work out the home by itself, which is
    // why these tests need the HomeTest fixture around them.
    Finder finder;
    HostSystem system;
    // Made below the home before the finder runs. An empty list stands for a user who has none of
    // the host's folders.
    std::vector<const char*> tree;
    const char* expected;  // below the home; nullptr: none
};

// WithParamInterface adds the parameter to a fixture that already is a GoogleTest test.
// TestWithParam would bring in a second Test base class next to the one HomeTest has.
class FinderTest : public HomeTest, public ::testing::WithParamInterface<FinderCase> {};

// Runs once for each row: build the tree, ask the finder, then compare. A row without an expected
// folder wants an empty optional, not an empty string and not an exception.
TEST_P(FinderTest, FindsTheFolder) {
    const FinderCase& c = GetParam();
    make_tree(home, c.tree);
    const std::optional<QString> found = c.finder(c.system);
    if (!c.expected) {
        // The streamed part is evaluated only on failure and then prints the folder that was found
        // by mistake. value_or keeps the expression valid for an empty optional too.
        EXPECT_FALSE(found.has_value()) << found.value_or(QString()).toStdString();
    } else {
        // Has to be an ASSERT, because the next line dereferences the optional, which is undefined
        // when it is empty.
        ASSERT_TRUE(found.has_value());
        // The comparison covers the whole path and is case-sensitive. A finder that matches names
        // without regard to case must still return the spelling on disk, so
        // "Documents/Houdini20.0" may not come back as "Documents/houdini20.0".
        EXPECT_EQ(*found, home.file(QString::fromUtf8(c.expected)));
    }
}

constexpr HostSystem kLinux = HostSystem::Linux;
constexpr HostSystem kMac = HostSystem::MacOS;
constexpr HostSystem kWin = HostSystem::Windows;

INSTANTIATE_TEST_SUITE_P(
    Finders, FinderTest,
    ::testing::Values(
        // Houdini: newest name in plain character order, folders only.
        FinderCase{"HoudiniWindowsPlainOrder",
                   find_houdini_pref_dir,
                   kWin,
                   {"Documents/houdini9.5/", "Documents/houdini20.5/"},
                   "Documents/houdini9.5"},
        FinderCase{"HoudiniWindowsIgnoresCase",
                   find_houdini_pref_dir,
                   kWin,
                   {"Documents/houdini19.0/", "Documents/Houdini20.0/"},
                   "Documents/Houdini20.0"},
        FinderCase{"HoudiniFileIsPassedOver",
                   find_houdini_pref_dir,
                   kLinux,
                   {"houdini20.5", "houdini19.5/"},
                   "houdini19.5"},
        FinderCase{"HoudiniLinuxCapitalComesLast",
                   find_houdini_pref_dir,
                   kLinux,
                   {"houdini19.0/", "houdiniA.0/"},
                   "houdiniA.0"},
        FinderCase{"HoudiniMac",
                   find_houdini_pref_dir,
                   kMac,
                   {"Library/Preferences/houdini/20.5/", "houdini21.0/"},
                   "Library/Preferences/houdini/20.5"},
        FinderCase{
            "HoudiniNone", find_houdini_pref_dir, kLinux, {"houdini/", "Documents/houdini20.5/"}, nullptr},
        // Blender: <version>/scripts/addons, made or not.
        FinderCase{"BlenderLinux",
                   find_blender_addons_dir,
                   kLinux,
                   {".config/blender/4.1/", ".config/blender/3.6/"},
                   ".config/blender/4.1/scripts/addons"},
        FinderCase{"BlenderMac",
                   find_blender_addons_dir,
                   kMac,
                   {"Library/Application Support/Blender/4.2/"},
                   "Library/Application Support/Blender/4.2/scripts/addons"},
        FinderCase{"BlenderWindows",
                   find_blender_addons_dir,
                   kWin,
                   {"AppData/Roaming/Blender Foundation/Blender/4.0/scripts/addons/"},
                   "AppData/Roaming/Blender Foundation/Blender/4.0/scripts/addons"},
        FinderCase{"BlenderNoVersionFolder",
                   find_blender_addons_dir,
                   kLinux,
                   {".config/blender/4.1", ".config/blender/x/"},
                   nullptr},
        FinderCase{"BlenderMissing", find_blender_addons_dir, kLinux, {}, nullptr},
        // Cinema 4D: "Cinema 4D*" before "Maxon Cinema 4D*".
        FinderCase{
            "Cinema4dMacGroups",
            find_cinema4d_plugins_dir,
            kMac,
            {"Library/Preferences/Maxon/Maxon Cinema 4D 2025/", "Library/Preferences/Maxon/Cinema 4D 2023/"},
            "Library/Preferences/Maxon/Cinema 4D 2023/plugins"},
        FinderCase{"Cinema4dWindows",
                   find_cinema4d_plugins_dir,
                   kWin,
                   {"AppData/Roaming/Maxon/Maxon Cinema 4D 2024_A1B2/",
                    "AppData/Roaming/Maxon/Maxon Cinema 4D 2025_C3D4/"},
                   "AppData/Roaming/Maxon/Maxon Cinema 4D 2025_C3D4/plugins"},
        FinderCase{"Cinema4dLinux",
                   find_cinema4d_plugins_dir,
                   kLinux,
                   {"Library/Preferences/Maxon/Cinema 4D 2023/"},
                   nullptr},
        FinderCase{"Cinema4dOnlyFiles",
                   find_cinema4d_plugins_dir,
                   kWin,
                   {"AppData/Roaming/Maxon/Cinema 4D.txt"},
                   nullptr},
        // Unreal: no projects folder on Linux.
        FinderCase{"UnrealLinux",
                   find_unreal_engine_dir,
                   kLinux,
                   {"Documents/Unreal Projects/Game/Game.uproject"},
                   nullptr},
        FinderCase{"UnrealNeedsAProjectFile",
                   find_unreal_engine_dir,
                   kWin,
                   {"Documents/Unreal Projects/Empty/", "Documents/Unreal Projects/Game/Game.uproject"},
                   "Documents/Unreal Projects/Game"},
        // Maya: the newest version folder only.
        FinderCase{"MayaScripts",
                   find_maya_scripts_dir,
                   kLinux,
                   {"maya/2024/scripts/", "maya/2023/scripts/", "maya/prefs/"},
                   "maya/2024/scripts"},
        FinderCase{"MayaNewestWithoutScripts",
                   find_maya_scripts_dir,
                   kWin,
                   {"Documents/maya/2025/", "Documents/maya/2024/scripts/"},
                   "Documents/maya/2025"},
        FinderCase{"MayaMac",
                   find_maya_scripts_dir,
                   kMac,
                   {"Library/Preferences/Autodesk/maya/2024/scripts/"},
                   "Library/Preferences/Autodesk/maya/2024/scripts"},
        FinderCase{"MayaNoVersion", find_maya_scripts_dir, kLinux, {"maya/scripts/"}, nullptr},
        // Nuke, After Effects, Photoshop: the folder when it exists.
        FinderCase{"Nuke", find_nuke_plugin_dir, kWin, {".nuke/"}, ".nuke"},
        FinderCase{"NukeMissing", find_nuke_plugin_dir, kMac, {}, nullptr},
        FinderCase{"AfterEffectsLinux",
                   find_ae_extensions_dir,
                   kLinux,
                   {".adobe/CEP/extensions/"},
                   ".adobe/CEP/extensions"},
        FinderCase{"AfterEffectsWindows",
                   find_ae_extensions_dir,
                   kWin,
                   {"AppData/Roaming/Adobe/CEP/extensions/"},
                   "AppData/Roaming/Adobe/CEP/extensions"},
        FinderCase{"AfterEffectsMac",
                   find_ae_extensions_dir,
                   kMac,
                   {"Library/Application Support/Adobe/CEP/extensions/"},
                   "Library/Application Support/Adobe/CEP/extensions"},
        FinderCase{"AfterEffectsMissing", find_ae_extensions_dir, kWin, {".adobe/CEP/extensions/"}, nullptr},
        FinderCase{"PhotoshopLinux",
                   find_ps_uxp_plugins_dir,
                   kLinux,
                   {".adobe/UXP/extensions/"},
                   ".adobe/UXP/extensions"},
        FinderCase{"PhotoshopLinuxMissing", find_ps_uxp_plugins_dir, kLinux, {}, nullptr}),
    [](const ::testing::TestParamInfo<FinderCase>& info) { return std::string(info.param.name); });

using FinderDetailTest = HomeTest;

// Checks the choice between several projects, which needs folder times that the table rows cannot
// set. The same tree is asked twice with different times, once as macOS and once as Windows, since
// both look below "Documents/Unreal Projects".
TEST_F(FinderDetailTest, UnrealTakesTheMostRecentlyModifiedProject) {
    // Making the tree also stamps the folders with the present time, and writing a .uproject file
    // changes the time of the folder around it. The times are therefore set afterwards, when
    // nothing more is written inside.
    make_tree(home, {"Documents/Unreal Projects/Alpha/Alpha.uproject",
                     "Documents/Unreal Projects/Beta/Beta.uproject", "Documents/Unreal Projects/Gamma/"});
    // Ten days back leaves room for the offsets: the largest one used is 4 days, which still lies
    // 6 days in the past. Gaps of whole days also keep coarse file-system time stamps from
    // mattering.
    const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 10);
    // Sets the time of the project folder itself. The .uproject files keep the times they were
    // written with, so the change of answer between the two checks can come only from the folder
    // times.
    const auto touch = [&](const char* name, int days) {
        const QString folder = home.file(QStringLiteral("Documents/Unreal Projects/") + QLatin1String(name));
        std::error_code ec;
        // The overload with an error code does not throw, so a failure is reported with its
        // message by the check on the next line.
        std::filesystem::last_write_time(folder.toStdString(), base + std::chrono::hours(24 * days), ec);
        // Leaves only the lambda when it fails, so the calls after it still run.
        ASSERT_FALSE(ec) << ec.message();
    };
    touch("Alpha", 1);
    touch("Beta", 2);
    touch("Gamma", 3);  // newest, but without a project file
    // The days are Alpha 1, Beta 2 and Gamma 3. Gamma drops out for want of a project file, which
    // leaves Beta as the newest.
    EXPECT_EQ(find_unreal_engine_dir(HostSystem::MacOS),
              home.file(QStringLiteral("Documents/Unreal Projects/Beta")));
    // Alpha moves from day 1 to day 4 and so passes Beta on day 2. This rules out a finder that
    // happens to return the last name or the last one created.
    touch("Alpha", 4);
    EXPECT_EQ(find_unreal_engine_dir(HostSystem::Windows),
              home.file(QStringLiteral("Documents/Unreal Projects/Alpha")));
}

// On Windows the Photoshop folder hangs on an environment variable and not on the home. The finder
// is asked with the variable pointing first at a folder that holds Adobe/UXP/extensions and then
// at one that was not made.
TEST_F(FinderDetailTest, PhotoshopOnWindowsFollowsCommonProgramFiles) {
    make_tree(home, {"Common Files/Adobe/UXP/extensions/"});
    // Declared outside the block because the first answer is checked after the scoped variable is
    // gone.
    std::optional<QString> found;
    {
        // The path is given with backslashes, as Windows writes it, while the expected result
        // below has forward slashes. The finder has to convert the separators before it looks for
        // the folder, since on Linux a backslash is an ordinary character in a name.
        const ScopedEnvVar common(
            "COMMONPROGRAMFILES",
            home.file(QStringLiteral("Common Files")).replace(QLatin1Char('/'), QLatin1Char('\\')).toUtf8());
        found = find_ps_uxp_plugins_dir(HostSystem::Windows);
    }
    // "Elsewhere" does not exist, so a correct finder returns nothing. Finding "Common Files" here
    // would mean that it remembers the first value and does not read the variable on each call.
    const ScopedEnvVar elsewhere_env("COMMONPROGRAMFILES", home.file(QStringLiteral("Elsewhere")).toUtf8());
    const std::optional<QString> elsewhere = find_ps_uxp_plugins_dir(HostSystem::Windows);
    // Guards the dereference on the next line.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, home.file(QStringLiteral("Common Files/Adobe/UXP/extensions")));
    EXPECT_FALSE(elsewhere.has_value());
}

// Separates two outcomes a caller must be able to tell apart: a base folder that is not there
// gives an empty optional, while one that is there but cannot be listed gives an exception.
TEST_F(FinderDetailTest, ListingFailureReachesTheCaller) {
    // A link to itself cannot be listed (and root reads any folder, so no
    // mode bits would do here).
    ASSERT_EQ(::symlink("maya", home.file(QStringLiteral("maya")).toUtf8().constData()), 0);
    // Following the link leads back to the link, so opening it fails with "too many levels of
    // symbolic links". The finder has to let that error through and not turn it into "nothing
    // found". The Windows call below looks in Documents/maya, which this test does not make.
    EXPECT_THROW(find_maya_scripts_dir(HostSystem::Linux), std::filesystem::filesystem_error);
    // A missing base folder is no error.
    EXPECT_FALSE(find_maya_scripts_dir(HostSystem::Windows).has_value());
}

// ---- Validators ----

using Validator = std::function<Status(const QString&)>;

// One row of the validator table. Both the verdict and the exact message are part of what is
// checked, so rewording a message in the validators means changing the row here too.
struct ValidatorCase {
    const char* name;
    // Takes a path alone. Validators that also depend on the system are wrapped with on(), while
    // those without that parameter are put in directly.
    Validator validate;
    // An empty list means that the path to be judged does not exist.
    std::vector<const char*> tree;
    const char* path;  // below the home
    // True does not mean that the folder was recognised: rows that expect kAssumed also have true
    // here, because a plain existing folder is accepted with a weaker message.
    bool ok;
    const char* message;  // "<home>" stands for the home folder
};

class ValidatorTest : public HomeTest, public ::testing::WithParamInterface<ValidatorCase> {};

// Builds the tree, hands the full path to the validator and compares verdict and text. Both checks
// are EXPECTs, so that a wrong verdict still shows the message that came with it.
TEST_P(ValidatorTest, JudgesThePath) {
    const ValidatorCase& c = GetParam();
    make_tree(home, c.tree);
    const Status result = c.validate(home.file(QString::fromUtf8(c.path)));
    EXPECT_EQ(result.ok, c.ok);
    // The home differs from run to run, so a row writes "<home>/maya/2024/scripts" and the real
    // folder is put in here just before the comparison. Messages without the mark pass through
    // unchanged.
    EXPECT_EQ(result.message, QString::fromUtf8(c.message).replace(QStringLiteral("<home>"), home.path()));
}

// Fixes the system of a validator that takes two arguments, so that it fits the one-argument
// Validator type. The system is spelled out in the row even where the result does not depend on
// it.
Validator on(Status (*f)(const QString&, HostSystem), HostSystem system) {
    // Both values are captured by copy. The returned function is kept in the table and called long
    // after this call has ended, when references to its parameters would no longer be valid.
    return [f, system](const QString& path) { return f(path, system); };
}

// Goes with a false verdict in the rows below. Photoshop is the exception to the rule behind it: a
// missing UXP folder is accepted there, with the message that it will be created.
const char* const kNoPath = "Path does not exist";
// Goes with a true verdict. It is the answer for an existing folder that shows none of the signs
// the validator looks for, such as "4.1/addons", which lacks the scripts folder above it.
const char* const kAssumed = "Directory exists (assuming valid)";
// Shared by two rows that reach the same refusal by different signs: a path that ends in
// Engine/Plugins, and a Plugins folder with a Developer folder inside.
const char* const kEngine =
    "This is the Engine path — please select your UE project folder instead (the folder with the .uproject "
    "file)";

// Rows that share a tree shape show which sign wins. With both otls/ and houdini.env present the
// message names houdini.env. Program Files counts against a Houdini folder on Windows, but the
// same path is accepted on Linux. "My.Game.uproject" gives the project name "My.Game", so only the
// last suffix is cut off. "Game/Plugins" is accepted because the project file lies in its parent.
// "prefs" with a scripts folder inside passes for Maya, while "maya/prefs" without one is refused.
// For ComfyUI, a parent folder is accepted too, and the message then tells where main.py was
// found.
INSTANTIATE_TEST_SUITE_P(
    Validators, ValidatorTest,
    ::testing::Values(
        ValidatorCase{
            "HoudiniMissing", on(validate_houdini_prefs, kLinux), {}, "houdini20.5", false, kNoPath},
        ValidatorCase{"HoudiniProgramFiles",
                      on(validate_houdini_prefs, kWin),
                      {"Program Files/Side Effects/houdini.env"},
                      "Program Files/Side Effects",
                      false,
                      "This looks like the Houdini install directory. Select your user prefs folder "
                      "(Documents/houdini20.x)."},
        ValidatorCase{"HoudiniProgramFilesElsewhere",
                      on(validate_houdini_prefs, kLinux),
                      {"Program Files/Side Effects/"},
                      "Program Files/Side Effects",
                      true,
                      kAssumed},
        ValidatorCase{"HoudiniEnvBeforeOtls",
                      on(validate_houdini_prefs, kLinux),
                      {"h/otls/", "h/houdini.env"},
                      "h",
                      true,
                      "Houdini prefs found (houdini.env)"},
        ValidatorCase{"HoudiniPref",
                      on(validate_houdini_prefs, kMac),
                      {"h/otls/", "h/houdini.pref"},
                      "h",
                      true,
                      "Houdini prefs found (houdini.pref)"},
        ValidatorCase{"HoudiniOtls",
                      on(validate_houdini_prefs, kWin),
                      {"h/otls/"},
                      "h",
                      true,
                      "Houdini prefs found (otls)"},
        ValidatorCase{"HoudiniPlain", on(validate_houdini_prefs, kLinux), {"h/"}, "h", true, kAssumed},
        ValidatorCase{"BlenderAddons",
                      validate_blender_addons,
                      {"4.1/scripts/addons/"},
                      "4.1/scripts/addons",
                      true,
                      "Blender addons directory found"},
        ValidatorCase{"BlenderOther", validate_blender_addons, {"4.1/addons/"}, "4.1/addons", true, kAssumed},
        ValidatorCase{"BlenderMissing", validate_blender_addons, {}, "4.1/scripts/addons", false, kNoPath},
        ValidatorCase{"Cinema4dPlugins",
                      validate_cinema4d_plugins,
                      {"c4d/plugins/"},
                      "c4d/plugins",
                      true,
                      "Cinema 4D plugins directory found"},
        ValidatorCase{"Cinema4dCaseMatters",
                      validate_cinema4d_plugins,
                      {"c4d/Plugins/"},
                      "c4d/Plugins",
                      true,
                      kAssumed},
        ValidatorCase{"UnrealProject",
                      validate_unreal_engine,
                      {"Game/My.Game.uproject"},
                      "Game",
                      true,
                      "UE Project: My.Game"},
        ValidatorCase{"UnrealProjectPlugins",
                      validate_unreal_engine,
                      {"Game/Game.uproject", "Game/Plugins/"},
                      "Game/Plugins",
                      true,
                      "UE Project: Game"},
        ValidatorCase{"UnrealEnginePlugins",
                      validate_unreal_engine,
                      {"UE_5.3/Engine/Plugins/"},
                      "UE_5.3/Engine/Plugins",
                      false,
                      kEngine},
        ValidatorCase{"UnrealDeveloperPlugins",
                      validate_unreal_engine,
                      {"UE/Plugins/Developer/"},
                      "UE/Plugins",
                      false,
                      kEngine},
        ValidatorCase{
            "UnrealNothing",
            validate_unreal_engine,
            {"Game/"},
            "Game",
            false,
            "No .uproject file found — select the UE project folder (containing the .uproject file)"},
        ValidatorCase{"UnrealMissing", validate_unreal_engine, {}, "Game", false, kNoPath},
        ValidatorCase{"MayaProgramFiles",
                      on(validate_maya_scripts, kWin),
                      {"Program Files/Autodesk/Maya2024/scripts/"},
                      "Program Files/Autodesk/Maya2024/scripts",
                      false,
                      "This looks like the Maya install directory. Select your user scripts folder "
                      "(Documents/maya/<version>/scripts)."},
        ValidatorCase{"MayaScripts",
                      on(validate_maya_scripts, kLinux),
                      {"maya/2024/scripts/"},
                      "maya/2024/scripts",
                      true,
                      "Maya scripts dir (<home>/maya/2024/scripts)"},
        ValidatorCase{"MayaVersionFolder",
                      on(validate_maya_scripts, kMac),
                      {"maya/2024/"},
                      "maya/2024",
                      true,
                      "Maya scripts dir (<home>/maya/2024)"},
        ValidatorCase{"MayaPrefs",
                      on(validate_maya_scripts, kLinux),
                      {"prefs/scripts/"},
                      "prefs",
                      true,
                      "Maya prefs (prefs)"},
        ValidatorCase{"MayaInvalid",
                      on(validate_maya_scripts, kLinux),
                      {"maya/prefs/"},
                      "maya/prefs",
                      false,
                      "Not a valid Maya scripts directory"},
        ValidatorCase{
            "NukeFolder", validate_nuke_plugin_dir, {".nuke/"}, ".nuke", true, "Nuke plugin directory found"},
        ValidatorCase{"NukeOther", validate_nuke_plugin_dir, {"nuke/"}, "nuke", true, kAssumed},
        ValidatorCase{"NukeMissing", validate_nuke_plugin_dir, {}, ".nuke", false, kNoPath},
        ValidatorCase{"AfterEffectsCep",
                      on(validate_ae_extensions, kMac),
                      {"Adobe/CEP/x/extensions/"},
                      "Adobe/CEP/x/extensions",
                      true,
                      "CEP extensions directory found"},
        ValidatorCase{
            "AfterEffectsApp",
            on(validate_ae_extensions, kWin),
            {"Adobe After Effects 2024/Support Files/"},
            "Adobe After Effects 2024/Support Files",
            true,
            "After Effects app path detected — Ostrevan will install into the CEP extensions directory"},
        ValidatorCase{
            "AfterEffectsPlugIns",
            on(validate_ae_extensions, kLinux),
            {"AE/Plug-ins/x/"},
            "AE/Plug-ins/x",
            true,
            "After Effects app path detected — Ostrevan will install into the CEP extensions directory"},
        ValidatorCase{"AfterEffectsOther",
                      on(validate_ae_extensions, kLinux),
                      {"cep/extensions/"},
                      "cep/extensions",
                      true,
                      kAssumed},
        ValidatorCase{
            "AfterEffectsMissing", on(validate_ae_extensions, kLinux), {}, "CEP/extensions", false, kNoPath},
        ValidatorCase{"PhotoshopMissing",
                      on(validate_ps_uxp_plugins, kMac),
                      {},
                      "UXP/extensions",
                      true,
                      "UXP extensions directory will be created"},
        ValidatorCase{
            "PhotoshopApp",
            on(validate_ps_uxp_plugins, kWin),
            {"Adobe Photoshop 2025/"},
            "Adobe Photoshop 2025",
            true,
            "Photoshop app path detected — Ostrevan will install into the shared UXP extensions directory"},
        ValidatorCase{"PhotoshopFound",
                      on(validate_ps_uxp_plugins, kLinux),
                      {"UXP/extensions/"},
                      "UXP/extensions",
                      true,
                      "UXP extensions directory found"},
        ValidatorCase{"ComfyItself", validate_comfyui, {"ComfyUI/main.py"}, "ComfyUI", true, "ComfyUI found"},
        ValidatorCase{"ComfyPortableParent",
                      validate_comfyui,
                      {"dist/ComfyUI_windows_portable/ComfyUI/main.py"},
                      "dist",
                      true,
                      "ComfyUI found at: <home>/dist/ComfyUI_windows_portable/ComfyUI"},
        ValidatorCase{"ComfyMarkerFile", validate_comfyui, {"tree/comfyui"}, "tree", true, "ComfyUI found"},
        ValidatorCase{"ComfyNone",
                      validate_comfyui,
                      {"tree/readme.txt"},
                      "tree",
                      false,
                      "Not a valid ComfyUI directory (no main.py found)"},
        ValidatorCase{"ComfyMissing", validate_comfyui, {}, "tree", false, kNoPath}),
    [](const ::testing::TestParamInfo<ValidatorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrevan::test
