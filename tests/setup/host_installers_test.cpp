// The host installers against temporary host folders: layouts, start-up
// scripts that belong to the user, and the Houdini package file.

#include "manager/setup/host_installers.h"
#include "manager/app/files.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/houdini_package.h"
#include "manager/setup/startup_scripts.h"
#include "tests/setup/installer_fixture.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>

namespace ostrevan {
namespace {

using test::InstallerTest;
using test::ScopedEnvVar;

// The UTF-8 byte-order mark, three bytes long. It has to stay at the very start of a script, so
// the tests below put it before the user's text and check that an install neither drops it nor
// writes in front of it.
const QByteArray kBom("\xEF\xBB\xBF");

// Writes the package file twice into the same preferences and checks its text, what is moved out
// of the way and the wording of the status. The files around it come in pairs, one to be retired
// and one to be left.
TEST_F(InstallerTest, HoudiniPackageFileAndRetiredPackages) {
    // Nothing in this file name points to an old package. It is retired for the text
    // "Houdini-ComfyUI" inside, whereas other.json, in the same folder but without that text,
    // stays.
    put(QStringLiteral("prefs/packages/my-tools.json"), "{\"x\": \"Houdini-ComfyUI\"}");
    put(QStringLiteral("prefs/packages/other.json"), "{\"x\": \"keep me\"}");
    // Takes the name that the retired my-tools.json would get. The second one must not overwrite
    // it, so it has to end up as my-tools_1.json.
    put(QStringLiteral("prefs/ostrevan_legacy_disabled/packages/my-tools.json"), "earlier");
    // For the assets the name decides: this file and mine.hda have the same content, yet only this
    // one is moved.
    put(QStringLiteral("prefs/otls/rop_ostrevan.render.hda"), "asset");
    put(QStringLiteral("prefs/otls/mine.hda"), "asset");
    // The folder passed is "packages" itself, and the file is expected directly in it, not in
    // packages/packages. The second write below passes the folder above and must reach the same
    // file.
    const Status written = write_houdini_package(source, home.file(QStringLiteral("prefs/packages")),
                                                 home.file(QStringLiteral("comfy")));
    ASSERT_TRUE(written.ok) << written.message.toStdString();
    const QString file = home.file(QStringLiteral("prefs/packages/ostrevan-comfyui-bridge.json"));
    // The full expected text, compared byte for byte, so that indentation, the order of the
    // entries and the missing final newline all count. %1 is the plug-in source and %2 the ComfyUI
    // folder. Both are given to a single arg() call, which fills them in one pass, so a percent
    // sign in the first path cannot be taken for a place mark.
    const QString golden = QStringLiteral(
                               "{\n"
                               "    \"env\": [\n"
                               "        {\n"
                               "            \"HOUDINI_PATH\": {\n"
                               "                \"value\": \"%1/houdini\",\n"
                               "                \"method\": \"prepend\"\n"
                               "            }\n"
                               "        },\n"
                               "        {\n"
                               "            \"PYTHONPATH\": {\n"
                               "                \"value\": \"%1\",\n"
                               "                \"method\": \"prepend\"\n"
                               "            }\n"
                               "        },\n"
                               "        {\n"
                               "            \"COMFYUI_PATH\": \"%2\"\n"
                               "        },\n"
                               "        {\n"
                               "            \"OSTREVAN_BRIDGE_DIR\": \"%1\"\n"
                               "        },\n"
                               "        {\n"
                               "            \"KELVARRO_BRIDGE_DIR\": \"%1\"\n"
                               "        }\n"
                               "    ],\n"
                               "    \"path\": \"%1/houdini\"\n"
                               "}")
                               .arg(source, home.file(QStringLiteral("comfy")));
    EXPECT_EQ(QString::fromUtf8(home.read(QStringLiteral("prefs/packages/ostrevan-comfyui-bridge.json"))),
              golden);
    // The retired files keep their subfolder, packages or otls, below ostrevan_legacy_disabled,
    // and the number is added before the suffix.
    EXPECT_TRUE(is_file(QStringLiteral("prefs/ostrevan_legacy_disabled/packages/my-tools_1.json")));
    EXPECT_TRUE(is_file(QStringLiteral("prefs/ostrevan_legacy_disabled/otls/rop_ostrevan.render.hda")));
    EXPECT_TRUE(is_file(QStringLiteral("prefs/packages/other.json")));
    EXPECT_TRUE(is_file(QStringLiteral("prefs/otls/mine.hda")));
    // The retired assets are named before the target, so the start of the message tells whether
    // anything was moved. The second write shows the other form, where "target=" follows at once.
    EXPECT_TRUE(written.message.startsWith(QStringLiteral("Written Houdini package | retired legacy OTL ")));
    EXPECT_TRUE(written.message.contains(QStringLiteral("| target=") + file))
        << written.message.toStdString();
    EXPECT_TRUE(written.message.contains(
        QStringLiteral("verify=package_json=ok; houdini_dir=ok; pythonlibs=ok; method=prepend")))
        << written.message.toStdString();

    // A second write replaces our own file and retires nothing.
    const Status again = write_houdini_package(source, home.file(QStringLiteral("prefs")), std::nullopt);
    // The package file from the first write lies in the scanned folder by now and must not be
    // taken for an old package.
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.message.startsWith(QStringLiteral("Written Houdini package | target=")));
    EXPECT_TRUE(is_file(QStringLiteral("prefs/packages/ostrevan-comfyui-bridge.json")));
}

// A folder that denies access sends the writer on to another one, as
// HoudiniPackageMovesOnFromADeniedFolder shows. Here the obstacle is of another kind, and the
// write has to fail at once with its reason.
TEST_F(InstallerTest, HoudiniPackageStopsAtAnErrorThatIsNoDenial) {
    // With a plain file at this place the packages folder cannot be made. The error is not a
    // matter of rights, so it comes out the same for root.
    put(QStringLiteral("prefs/packages"), "a file where the folder goes");
    const Status written = write_houdini_package(source, home.file(QStringLiteral("prefs")), std::nullopt);
    EXPECT_FALSE(written.ok);
    EXPECT_TRUE(written.message.startsWith(QStringLiteral("Failed to write: ")))
        << written.message.toStdString();
}

// Goes through what can stand where the link belongs: nothing, the right link, a real folder and a
// plain file. The first two need no backup, while the last two are renamed and kept.
TEST_F(InstallerTest, ComfyUILink) {
    const QString nodes = home.file(QStringLiteral("comfy/custom_nodes"));
    Status linked = create_comfyui_symlink(source, home.file(QStringLiteral("comfy")));
    ASSERT_TRUE(linked.ok) << linked.message.toStdString();
    EXPECT_EQ(linked.message,
              QStringLiteral("Created symlink: ") + nodes + QStringLiteral("/houdini-comfyui-connection"));
    // The message alone would not show where the link leads, so its target is read back from disk.
    EXPECT_EQ(QFileInfo(nodes + QStringLiteral("/houdini-comfyui-connection")).symLinkTarget(), source);
    // The link already points at this source. It is left as it is, and the status says so and does
    // not report a new link.
    EXPECT_EQ(create_comfyui_symlink(source, home.file(QStringLiteral("comfy"))).message,
              QStringLiteral("Symlink already exists"));

    // A real folder makes way and is kept.
    QFile::remove(nodes + QStringLiteral("/houdini-comfyui-connection"));
    // The link had to be removed first. Written through it, mine.py would have landed in the
    // plug-in source and no real folder would stand here.
    put(QStringLiteral("comfy/custom_nodes/houdini-comfyui-connection/mine.py"), "x");
    linked = create_comfyui_symlink(source, home.file(QStringLiteral("comfy")));
    ASSERT_TRUE(linked.ok) << linked.message.toStdString() << " "
                           << QFileInfo(nodes + QStringLiteral("/houdini-comfyui-connection")).isSymLink();
    EXPECT_TRUE(linked.message.startsWith(QStringLiteral("Replaced existing folder and created symlink: ")));
    // The end of a backup's name changes from run to run, so it is found by pattern. QDir::Dirs
    // limits the result to folders.
    const QStringList backups =
        QDir(nodes).entryList({QStringLiteral("houdini-comfyui-connection.backup_*")}, QDir::Dirs);
    // An ASSERT, because the first entry is read below, and a list of another length would mean a
    // lost or a doubled backup.
    ASSERT_EQ(backups.size(), 1);
    // The backup is the user's folder itself with its contents, not an empty one of the same name.
    EXPECT_TRUE(QFileInfo(nodes + QLatin1Char('/') + backups[0] + QStringLiteral("/mine.py")).isFile());

    // A file in the link's place is told as a file.
    QFile::remove(nodes + QStringLiteral("/houdini-comfyui-connection"));
    // The folder's backup is cleared away before the next round, so that the file moved aside next
    // is the one backup in the place.
    QDir(nodes + QLatin1Char('/') + backups[0]).removeRecursively();
    put(QStringLiteral("comfy/custom_nodes/houdini-comfyui-connection"), "a file");
    linked = create_comfyui_symlink(source, home.file(QStringLiteral("comfy")));
    ASSERT_TRUE(linked.ok) << linked.message.toStdString();
    // QDir::Files makes sure that the backup of a file is a file. Its name is needed below for the
    // exact message.
    const QStringList file_backups =
        QDir(nodes).entryList({QStringLiteral("houdini-comfyui-connection.backup_*")}, QDir::Files);
    ASSERT_EQ(file_backups.size(), 1);
    // Compared in full, since the backup path is what a user needs to get the file back. The word
    // "file" has to appear here, where the case before said "folder".
    EXPECT_EQ(linked.message,
              QStringLiteral(
                  "Replaced existing file and created symlink: %1/houdini-comfyui-connection (backup: %1/%2)")
                  .arg(nodes, file_backups[0]));
}

// A file-system failure names the cause and the place it happened, not the
// plug-in source the copy read from.
TEST_F(InstallerTest, FailuresNameTheCauseAndTheDestination) {
    // FolderInTheWay is a real folder on disk. The other two are produced at the write call,
    // because a full disk cannot be had on demand. FullDisk fails on the first write, while
    // ShortWrite takes half of the data and then nothing more.
    enum class Fault { FolderInTheWay, FullDisk, ShortWrite };
    // The install is kept as a function, not as a result, because the fault has to be in place
    // before it runs.
    struct Case {
        const char* what;
        // Also the path that has to appear in the message, since the place of the failure is what
        // the user needs to know.
        QString file;  // below HOME: where the fault lies
        Fault fault;
        std::function<Status()> install;
        QString expected;
    };
    const QString maya = home.file(QStringLiteral("maya/2025/scripts"));
    const QString nuke = home.file(QStringLiteral("nuke"));
    const QString max = home.file(QStringLiteral("max/scripts/startup"));
    const QString blender = home.file(QStringLiteral("blender/4.2/scripts/addons/ostrevan_bridge"));
    const QString cep = home.file(QStringLiteral("cep/CEP/extensions"));
    // Builds the form used for start-up scripts, for example "[Errno 21] Is a directory:
    // '/home/x/init.py'". The numbers are those of Linux. Failures while copying an add-on's files
    // read "Could not write <path>: <cause>" and are spelled out in their rows.
    const auto errno_text = [](int number, const char* cause, const QString& path) {
        return QStringLiteral("[Errno %1] %2: '%3'").arg(number).arg(QLatin1String(cause), path);
    };
    // The rows cover both ways of writing: start-up scripts, whose errors carry a number, and
    // copied trees, whose errors do not. In each case the expected path lies in the host's folder
    // and not in the source.
    const Case cases[] = {
        {"Maya: a folder named userSetup.py", QStringLiteral("maya/2025/scripts/userSetup.py"),
         Fault::FolderInTheWay, [&] { return install_maya_plugin(source, maya); },
         QStringLiteral("Failed to install Maya plugin: ") +
             errno_text(21, "Is a directory", maya + QStringLiteral("/userSetup.py"))},
        {"Maya: the disk fills writing userSetup.py", QStringLiteral("maya/2025/scripts/userSetup.py"),
         Fault::FullDisk, [&] { return install_maya_plugin(source, maya); },
         QStringLiteral("Failed to install Maya plugin: ") +
             errno_text(28, "No space left on device", maya + QStringLiteral("/userSetup.py"))},
        {"Nuke: a folder named init.py", QStringLiteral("nuke/init.py"), Fault::FolderInTheWay,
         [&] { return install_nuke_plugin(source, nuke); },
         QStringLiteral("Failed to install Nuke plugin: ") +
             errno_text(21, "Is a directory", nuke + QStringLiteral("/init.py"))},
        {"Nuke: a short write of init.py", QStringLiteral("nuke/init.py"), Fault::ShortWrite,
         [&] { return install_nuke_plugin(source, nuke); },
         QStringLiteral("Failed to install Nuke plugin: ") +
             errno_text(28, "No space left on device", nuke + QStringLiteral("/init.py"))},
        {"3ds Max: a folder named like the start-up script",
         QStringLiteral("max/scripts/startup/ostrevan_startup.ms"), Fault::FolderInTheWay,
         [&] { return install_max_plugin(source, max); },
         QStringLiteral("Failed to install 3ds Max plugin: ") +
             errno_text(21, "Is a directory", max + QStringLiteral("/ostrevan_startup.ms"))},
        {"3ds Max: a short write of the start-up script",
         QStringLiteral("max/scripts/startup/ostrevan_startup.ms"), Fault::ShortWrite,
         [&] { return install_max_plugin(source, max); },
         QStringLiteral("Failed to install 3ds Max plugin: ") +
             errno_text(28, "No space left on device", max + QStringLiteral("/ostrevan_startup.ms"))},
        {"Blender: the disk fills in the add-on",
         QStringLiteral("blender/4.2/scripts/addons/ostrevan_bridge/__init__.py"), Fault::FullDisk,
         [&] { return install_blender_addon(source, home.file(QStringLiteral("blender/4.2/scripts"))); },
         QStringLiteral(
             "Failed to install Blender addon: Could not write %1/__init__.py: No space left on device")
             .arg(blender)},
        {"After Effects: a short write of the manifest",
         QStringLiteral("cep/CEP/extensions/com.ostrevan.bridge/CSXS/manifest.xml"), Fault::ShortWrite,
         [&] { return install_aftereffects_plugin(source, cep); },
         QStringLiteral(
             "Failed to install AE extension: Could not write %1/com.ostrevan.bridge/CSXS/manifest.xml: "
             "No space left on device")
             .arg(cep)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString at = home.file(c.file);
        if (c.fault == Fault::FolderInTheWay) {
            // The inner folder makes the obstacle non-empty. A simple removal of an empty folder
            // would not clear it, and it shows afterwards whether the contents survived.
            ASSERT_TRUE(QDir().mkpath(at + QStringLiteral("/inside")));
        } else {
            // Replaces the write call beneath the installers. The counter sits behind a shared
            // pointer because std::function may copy the lambda, and the copies have to count
            // together. It also lets the count change inside a lambda whose captures are const.
            set_file_write_seam(
                [at, short_write = c.fault == Fault::ShortWrite, calls = std::make_shared<int>(0)](
                    const QString& path, int fd, const char* data, qint64 size) -> qint64 {
                    // Writes to other paths go through unchanged, so the install gets as far as
                    // the chosen file and fails exactly there.
                    if (path != at) return ::write(fd, data, size_t(size));
                    // With 100 bytes to write, the first call stores 50 and reports 50. That is a
                    // legal partial write, so the writer has to call again for the rest.
                    if (short_write && (*calls)++ == 0) return ::write(fd, data, size_t(size / 2));
                    // The second call reports 0 bytes and sets no errno. The writer must take that
                    // as a failure, and not loop on it, and the expected text is the same as for a
                    // full disk.
                    if (short_write) return 0;
                    // write() reports its cause through errno, so it has to be set by hand before
                    // returning -1.
                    errno = ENOSPC;
                    return -1;
                });
        }
        const Status installed = c.install();
        // The seam is shared by the whole program. It is taken out before the checks, so that
        // neither the next case nor a later test writes through it.
        set_file_write_seam({});
        EXPECT_FALSE(installed.ok);
        EXPECT_EQ(installed.message, c.expected);
        if (c.fault == Fault::FolderInTheWay) {
            // An installer must not clear a folder away to make room for its file. The inner
            // folder shows that nothing was removed.
            EXPECT_TRUE(QFileInfo(at + QStringLiteral("/inside")).isDir());
            // The next case may use the same path, as the two Maya rows do, and it needs the place
            // free again.
            QDir(at).removeRecursively();
        }
    }
}

// Users may pick a folder at different depths of a host's tree, and the installer has to find the
// right level from there. Each row gives one such starting point and the files that must then
// exist.
TEST_F(InstallerTest, FolderLayouts) {
    struct Case {
        const char* what;
        std::function<Status()> install;
        // A selection, not the full layout: typically one file from the plug-in itself and one
        // from the shared core that is copied in beside it.
        QStringList present;  // relative to HOME
        QString in_message;
    };
    // Blender shows the levels best: "4.2" gets scripts/addons added, "scripts" gets addons, and
    // "addons" is used as it is. For 3ds Max the start-up script goes into scripts/startup but the
    // package into scripts, so an install given the startup folder also writes one level above it.
    const Case cases[] = {
        {"blender given scripts",
         [&] { return install_blender_addon(source, home.file(QStringLiteral("b1/4.2/scripts"))); },
         {QStringLiteral("b1/4.2/scripts/addons/ostrevan_bridge/__init__.py"),
          QStringLiteral("b1/4.2/scripts/addons/ostrevan_bridge/core/__init__.py")},
         QStringLiteral("verify=addon_dir=ok; init=ok; core=ok")},
        {"blender given version",
         [&] { return install_blender_addon(source, home.file(QStringLiteral("b2/4.2"))); },
         {QStringLiteral("b2/4.2/scripts/addons/ostrevan_bridge/__init__.py")},
         QStringLiteral("Installed Blender addon")},
        {"blender given addons",
         [&] { return install_blender_addon(source, home.file(QStringLiteral("b3/addons"))); },
         {QStringLiteral("b3/addons/ostrevan_bridge/__init__.py")},
         QString()},
        {"max given startup",
         [&] { return install_max_plugin(source, home.file(QStringLiteral("m1/scripts/startup"))); },
         {QStringLiteral("m1/scripts/ostrevan_bridge/__init__.py"),
          QStringLiteral("m1/scripts/ostrevan_bridge/core/__init__.py"),
          QStringLiteral("m1/scripts/startup/ostrevan_startup.ms")},
         QStringLiteral("verify=plugin_dir=ok; startup_ms=ok; core=ok")},
        {"max given root",
         [&] { return install_max_plugin(source, home.file(QStringLiteral("m2"))); },
         {QStringLiteral("m2/scripts/ostrevan_bridge/__init__.py"),
          QStringLiteral("m2/scripts/startup/ostrevan_startup.ms")},
         QString()},
        {"after effects given an app",
         [&] {
             // An application folder is no place for extensions, so the path only shows which
             // program is meant. The files are expected in the user's own CEP folder below HOME,
             // and the path need not exist.
             return install_aftereffects_plugin(source,
                                                QStringLiteral("/Applications/Adobe After Effects 2025"));
         },
         {QStringLiteral(".adobe/CEP/extensions/com.ostrevan.bridge/CSXS/manifest.xml"),
          QStringLiteral(".adobe/CEP/extensions/com.ostrevan.bridge/sidecar/core/__init__.py")},
         QStringLiteral("verify=extension_dir=ok; manifest=ok; sidecar_core=ok")},
        {"after effects given a folder",
         [&] { return install_aftereffects_plugin(source, home.file(QStringLiteral("ae"))); },
         {QStringLiteral("ae/com.ostrevan.bridge/CSXS/manifest.xml")},
         QString()},
        {"photoshop given none",
         [&] { return install_photoshop_plugin(source); },
         {QStringLiteral(".adobe/UXP/extensions/com.ostrevan.bridge.ps/manifest.json"),
          QStringLiteral(".adobe/UXP/extensions/com.ostrevan.bridge.ps/sidecar/core/__init__.py"),
          QStringLiteral(".ostrevan/_ps_staging/com.ostrevan.bridge.ps/manifest.json")},
         QStringLiteral("| staging=") +
             home.file(QStringLiteral(".ostrevan/_ps_staging/com.ostrevan.bridge.ps"))},
        {"cinema 4d renderer",
         [&] { return install_cinema4d_plugin(source, home.file(QStringLiteral("c4d"))); },
         {QStringLiteral("c4d/ostrevan_c4d/ostrevan.pyp")},
         QStringLiteral("variant=ostrevan_c4d | verify=plugin_dir=ok; core=n/a")},
    };
    // The rows use separate folders (b1, b2, b3, m1, m2 and so on), so what one install writes
    // cannot satisfy the check of another.
    for (const Case& c : cases) {
        const Status result = c.install();
        // Stops at the first failed install, since looking for its files would only add noise.
        ASSERT_TRUE(result.ok) << c.what << ": " << result.message.toStdString();
        for (const QString& path : c.present)
            EXPECT_TRUE(is_file(path)) << c.what << ": " << path.toStdString();
        EXPECT_TRUE(result.message.contains(c.in_message)) << c.what << ": " << result.message.toStdString();
    }
    // The cache of the add-on source is left out.
    EXPECT_FALSE(exists(QStringLiteral("b1/4.2/scripts/addons/ostrevan_bridge/__pycache__")));
}

// An installer has to look for its source before it touches the target. Otherwise an incomplete
// plug-in folder would leave a half-made install behind.
TEST_F(InstallerTest, MissingSourcesAreNamedBeforeAnythingIsWritten) {
    const QString empty = home.file(QStringLiteral("empty-source"));
    // The source folder exists but holds nothing, so the message has to name the missing subfolder
    // and not the source as a whole.
    ASSERT_TRUE(QDir().mkpath(empty));
    const QString target = home.file(QStringLiteral("target"));
    // The installers run right here, in order, while the array is filled. All of them are given
    // the same target, and the loop below only compares the collected results.
    const std::pair<Status, QString> cases[] = {
        {install_blender_addon(empty, target), QStringLiteral("Blender addon source not found: ") + empty +
                                                   QStringLiteral("/blender/ostrevan_bridge")},
        {install_cinema4d_plugin(empty, target), QStringLiteral("Cinema 4D plugin source not found: ") +
                                                     empty + QStringLiteral("/cinema4d/ostrevan_bridge")},
        {install_unreal_plugin(empty, target),
         QStringLiteral("UE plugin source not found: ") + empty + QStringLiteral("/unreal/OstrevanPlugin")},
        {install_maya_plugin(empty, target),
         QStringLiteral("Maya plugin source not found: ") + empty + QStringLiteral("/maya")},
        {install_max_plugin(empty, target),
         QStringLiteral("3ds Max plugin source not found: ") + empty + QStringLiteral("/max")},
        {install_nuke_plugin(empty, target),
         QStringLiteral("Nuke plugin source not found: ") + empty + QStringLiteral("/nuke")},
        {install_aftereffects_plugin(empty, target), QStringLiteral("AE extension source not found: ") +
                                                         empty +
                                                         QStringLiteral("/aftereffects/com.ostrevan.bridge")},
        {install_photoshop_plugin(empty, target), QStringLiteral("PS plugin source not found: ") + empty +
                                                      QStringLiteral("/photoshop/com.ostrevan.bridge.ps")},
    };
    for (const auto& [result, message] : cases) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, message);
    }
    // One check is enough for all the calls above: had any of them made its target folder, it
    // would still be there.
    EXPECT_FALSE(exists(QStringLiteral("target")));
}

// Follows one target folder through the sources an install can find: a built renderer, a script
// that builds it, a script that fails with and without the older variant to fall back on, one that
// hangs, and no bash at all. The steps build on each other, so their order matters.
TEST_F(InstallerTest, Cinema4DVariants) {
    const QString plugins = home.file(QStringLiteral("c4d"));
    // Leavings of the older variant, active and disabled. The install of the renderer has to
    // remove both, or Cinema 4D could end up with two variants side by side.
    put(QStringLiteral("c4d/ostrevan_bridge/old.pyp"), "old");
    put(QStringLiteral("c4d/ostrevan_bridge.disabled/old.pyp"), "old");
    ASSERT_TRUE(install_cinema4d_plugin(source, plugins).ok);
    EXPECT_FALSE(exists(QStringLiteral("c4d/ostrevan_bridge")));
    EXPECT_FALSE(exists(QStringLiteral("c4d/ostrevan_bridge.disabled")));

    // No built renderer: the build script makes it.
    QDir(source + QStringLiteral("/cinema4d/ostrevan_c4d")).removeRecursively();
    // The paths in the script are relative to the source folder, so this works only when the
    // installer starts it with that folder as working directory.
    put(QStringLiteral("source/cinema4d/build_renderer.sh"),
        "mkdir -p cinema4d/ostrevan_c4d && echo built > cinema4d/ostrevan_c4d/built.pyp\n");
    Status result = install_cinema4d_plugin(source, plugins);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    // The file comes from the script alone, so its presence in the target shows that the script
    // was run and its result copied.
    EXPECT_TRUE(is_file(QStringLiteral("c4d/ostrevan_c4d/built.pyp")));

    // A failing script without the legacy variant fails with its words;
    // with it, the legacy variant is installed.
    QDir(source + QStringLiteral("/cinema4d/ostrevan_c4d")).removeRecursively();
    // The text goes to the error stream and the exit code is not zero. The status has to carry
    // that text, as it is the only hint at what went wrong.
    put(QStringLiteral("source/cinema4d/build_renderer.sh"), "echo 'no compiler' >&2; exit 3\n");
    result = install_cinema4d_plugin(source, plugins);
    EXPECT_EQ(result.message, QStringLiteral("Failed to build Cinema 4D renderer: no compiler"));
    // Adds the older variant to the source while the script still fails, so that the same call now
    // has something to fall back on.
    put(QStringLiteral("source/cinema4d/ostrevan_bridge/bridge.pyp"), "legacy");
    result = install_cinema4d_plugin(source, plugins);
    ASSERT_TRUE(result.ok);
    // The older variant brings the shared core and reports core=ok, where the renderer reports
    // core=n/a.
    EXPECT_TRUE(
        result.message.contains(QStringLiteral("variant=ostrevan_bridge | verify=plugin_dir=ok; core=ok")));
    // The renderer copied by the earlier steps must go when the older variant takes its place. The
    // rule that one variant stands at a time holds in both directions.
    EXPECT_FALSE(exists(QStringLiteral("c4d/ostrevan_c4d")));

    // A script that hangs is stopped with its process group: the child it
    // started is gone too.
    QDir(source + QStringLiteral("/cinema4d/ostrevan_bridge")).removeRecursively();
    const QString pid_file = home.file(QStringLiteral("c4d-child.pid"));
    // The shell starts a child, notes its process id and waits for it. Stopping the shell alone
    // would leave "sleep" running, so the test can tell a stopped group from a stopped script.
    put(QStringLiteral("source/cinema4d/build_renderer.sh"),
        "sleep 30 &\necho $! > '" + pid_file.toUtf8() + "'\nwait\n");
    InstallerTimings short_times;
    // 1000 ms are reported as "1 s" in the message below. The time has to be long enough for the
    // script to write the process id and far shorter than the 30 seconds of its child.
    short_times.c4d_build_timeout = std::chrono::milliseconds(1000);
    set_installer_timings(short_times);
    result = install_cinema4d_plugin(source, plugins);
    // The timings are shared by the program, so they go back to their defaults before the first
    // check that could end the test.
    set_installer_timings({});
    EXPECT_EQ(result.message, QStringLiteral("Failed to build Cinema 4D renderer: timed out after 1 s"));
    bool pid_ok = false;
    const pid_t child =
        static_cast<pid_t>(home.read(QStringLiteral("c4d-child.pid")).trimmed().toInt(&pid_ok));
    // toInt gives 0 when the file is missing or damaged. Zero and negative numbers do not name a
    // single process, so they must not reach the check below.
    ASSERT_TRUE(pid_ok && child > 0);
    // A stopped process does not vanish at once, hence the wait. The limit of 5 seconds, on top of
    // the 1 second of the build, is well below the child's 30, so a child that ended on its own
    // cannot pass for one that was stopped.
    ASSERT_TRUE(QTest::qWaitFor([child] { return test::process_gone(child); }, 5000))
        << "the build script's child " << child << " still runs";

    // Without bash the error reaches the caller.
    ScopedEnvVar path("PATH", empty_bin.toUtf8());
    // A missing shell is told by an exception, unlike a failing script, which gives a status.
    // Callers have to be ready for both.
    EXPECT_THROW(install_cinema4d_plugin(source, plugins), std::runtime_error);
}

// The installer runs a shell script out of the source tree, so it first looks at who may write
// there. If the group or everyone may change the folder or the script, it must refuse to start it.
TEST_F(InstallerTest, Cinema4DBuildScriptOnlyFromATreeNobodyElseCanChange) {
    // Without a built renderer the install has to turn to the script, which is the step under
    // test.
    QDir(source + QStringLiteral("/cinema4d/ostrevan_c4d")).removeRecursively();
    const QString marker = home.file(QStringLiteral("script-ran"));
    // The only effect of the script is this file, so its presence tells whether the script was
    // started, whatever the status says.
    put(QStringLiteral("source/cinema4d/build_renderer.sh"), "touch '" + marker.toUtf8() + "'\n");
    struct Case {
        const char* what;
        const char* relative;  // below the source
        mode_t mode;
    };
    // Each row opens one place only. 0775 shows that write access for the group is enough for a
    // refusal, and the last row that a closed folder does not make up for an open script.
    const Case cases[] = {
        {"host folder writable by everyone", "cinema4d", 0777},
        {"host folder writable by the group", "cinema4d", 0775},
        {"script writable by everyone", "cinema4d/build_renderer.sh", 0666},
    };
    // The message names the source as a whole and not the folder or file that was found open, so
    // the same text serves for all rows.
    const QString refusal =
        QStringLiteral(
            "Failed to build Cinema 4D renderer: build script not run from an untrusted folder: ") +
        source;
    for (const Case& c : cases) {
        const QByteArray path = (source + QLatin1Char('/') + QLatin1String(c.relative)).toLocal8Bit();
        // The word struct is needed here, because stat is also the name of the function called on
        // the next line.
        struct ::stat before {};
        ASSERT_EQ(::stat(path.constData(), &before), 0) << c.what;
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0) << c.what;
        const Status result = install_cinema4d_plugin(source, home.file(QStringLiteral("c4d")));
        // Put back before the checks, so that the next row starts from a closed tree. st_mode also
        // holds the file type, and the mask 07777 keeps only the bits that chmod accepts.
        ASSERT_EQ(::chmod(path.constData(), before.st_mode & 07777), 0) << c.what;
        EXPECT_EQ(result.message, refusal) << c.what;
        // A refusal after the script has run would be too late, so the marker is checked in
        // addition to the message.
        EXPECT_FALSE(QFileInfo::exists(marker)) << c.what;
    }
    // The same tree, closed again: the script runs.
    const Status closed = install_cinema4d_plugin(source, home.file(QStringLiteral("c4d")));
    // Without this run the refusals could have had another cause. The status itself is not
    // checked, because this script builds no renderer.
    EXPECT_TRUE(QFileInfo::exists(marker)) << closed.message.toStdString();
}

// A user may have put a link at the place of the start-up script. The installer has to replace the
// link itself and leave alone what it leads to, in content and in time.
TEST_F(InstallerTest, MaxStartupScriptNeverWrittenThroughWhatStandsThere) {
    const QString startup = home.file(QStringLiteral("max/scripts/startup"));
    const QString installed = startup + QStringLiteral("/ostrevan_startup.ms");
    // Read from the source before the installs, as the bytes that must stand in the target each
    // time.
    const QByteArray ours = home.read(QStringLiteral("source/max/ostrevan_startup.ms"));
    struct Case {
        const char* what;
        std::function<void()> make;
        QString untouched;  // relative to HOME: must keep its bytes and time
        QString not_made;   // relative to HOME: must not come into being
    };
    // Plain writing would go wrong in a different way for each link: it would overwrite the user's
    // script, create a file at the end of the dangling link, or drop the script into the linked
    // folder. The last row is the ordinary update, which must still work.
    const Case cases[] = {
        {"link to the user's script",
         [&] {
             put(QStringLiteral("dotfiles/mine.ms"), "-- the user's own start-up\n");
             ASSERT_EQ(::symlink(home.file(QStringLiteral("dotfiles/mine.ms")).toLocal8Bit().constData(),
                                 installed.toLocal8Bit().constData()),
                       0);
         },
         QStringLiteral("dotfiles/mine.ms"), QString()},
        {"dangling link",
         [&] {
             // The folder has to exist. Otherwise writing through the link would fail for lack of
             // it, and the row would pass without proving anything.
             ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("elsewhere"))));
             ASSERT_EQ(::symlink(home.file(QStringLiteral("elsewhere/new.ms")).toLocal8Bit().constData(),
                                 installed.toLocal8Bit().constData()),
                       0);
         },
         QString(), QStringLiteral("elsewhere/new.ms")},
        {"link to a folder",
         [&] {
             // The link leads to a folder with a file in it. That file must stay, and no
             // ostrevan_startup.ms may turn up next to it.
             put(QStringLiteral("shared/keep.txt"), "keep");
             ASSERT_EQ(::symlink(home.file(QStringLiteral("shared")).toLocal8Bit().constData(),
                                 installed.toLocal8Bit().constData()),
                       0);
         },
         QStringLiteral("shared/keep.txt"), QStringLiteral("shared/ostrevan_startup.ms")},
        {"our earlier copy",
         [&] { put(QStringLiteral("max/scripts/startup/ostrevan_startup.ms"), "-- older\n"); }, QString(),
         QString()},
    };
    // A fixed time far in the past. Were the user's file rewritten, even with the same bytes, its
    // time would jump to the present and the comparison below would fail.
    const QDateTime old_time = QDateTime::fromSecsSinceEpoch(1'500'000'000, Qt::UTC);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row begins without the max folder. removeRecursively deletes links as links, so the
        // folders they point to outside it are kept.
        QDir(home.file(QStringLiteral("max"))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(startup));
        // Runs after the startup folder exists, because the links and the older copy are placed
        // inside it.
        c.make();
        QByteArray bytes;
        if (!c.untouched.isEmpty()) {
            bytes = home.read(c.untouched);
            QFile f(home.file(c.untouched));
            // setFileTime works only on an open file, and changing the time needs more than a
            // closed QFile with a name.
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(old_time, QFileDevice::FileModificationTime));
        }
        const Status result = install_max_plugin(source, startup);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        const QFileInfo info(installed);
        // The content would read the same through a link, so the kind of the entry is checked
        // before its bytes.
        EXPECT_FALSE(info.isSymLink());
        EXPECT_TRUE(info.isFile());
        EXPECT_EQ(home.read(QStringLiteral("max/scripts/startup/ostrevan_startup.ms")), ours);
        if (!c.untouched.isEmpty()) {
            EXPECT_EQ(home.read(c.untouched), bytes);
            // Both times are compared in UTC, so the time zone of the machine plays no part.
            EXPECT_EQ(QFileInfo(home.file(c.untouched)).lastModified().toUTC(), old_time);
        }
        // Applies to the two link rows where a write in the wrong place would make a new file and
        // not change an old one.
        if (!c.not_made.isEmpty()) {
            EXPECT_FALSE(exists(c.not_made));
        }
        // Nothing is left beside it.
        EXPECT_EQ(
            QDir(startup).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
            QStringList{QStringLiteral("ostrevan_startup.ms")});
    }
}

// When the given folder denies access, the package writer tries the preference folders listed
// here. A folder whose name differs from the pattern in case belongs in that list on Windows but
// not on Linux.
TEST_F(InstallerTest, HoudiniFallbacksFollowTheSystemsCaseRule) {
    put(QStringLiteral("houdini20.5/houdini.env"), "");
    put(QStringLiteral("Houdini30.0/houdini.env"), "");
    // The name fits the pattern and would sort above houdini20.5 because of the '9', so only the
    // test for a folder keeps it out.
    put(QStringLiteral("houdini9.5"), "a file, not a folder");
    put(QStringLiteral("Documents/houdini20.5/houdini.env"), "");
    put(QStringLiteral("Documents/Houdini30.0/houdini.env"), "");
    // Houdini30.0 is left out for its capital letter and houdini9.5 for being a file, which leaves
    // one entry. The folders in Documents belong to the Windows search only.
    EXPECT_EQ(houdini_pref_dirs(HostSystem::Linux), QStringList{home.file(QStringLiteral("houdini20.5"))});
    // The newest comes first. With case folded, "houdini30.0" sorts above "houdini20.5", while by
    // plain bytes the capital 'H' would have put it last.
    EXPECT_EQ(houdini_pref_dirs(HostSystem::Windows),
              (QStringList{home.file(QStringLiteral("Documents/Houdini30.0")),
                           home.file(QStringLiteral("Documents/houdini20.5"))}));
    // The finder and the list have to agree on the first choice, as both are used to pick a folder
    // for the same host.
    EXPECT_EQ(find_houdini_pref_dir(HostSystem::Windows), home.file(QStringLiteral("Documents/Houdini30.0")));
}

// Besides copying the plug-in, the Unreal installer places two links in the project's
// Content/Python. The test covers a folder without a project, a project that already has its own
// start-up file, and a repeated install.
TEST_F(InstallerTest, UnrealProjectStartupEntries) {
    // The folder does not exist yet. The installer must refuse it and not create it, which the
    // next line checks.
    EXPECT_EQ(install_unreal_plugin(source, home.file(QStringLiteral("proj"))).message,
              QStringLiteral("No .uproject file found in ") + home.file(QStringLiteral("proj")));
    EXPECT_FALSE(exists(QStringLiteral("proj")));

    put(QStringLiteral("proj/Game.uproject"), "{}");
    put(QStringLiteral("proj/Content/Python/init_unreal.py"), "print('the project own start-up')\n");
    // Here the Plugins folder is passed, although it was not made, and the project is found one
    // level up. The later call passes the project folder and has to lead to the same place.
    Status result = install_unreal_plugin(source, home.file(QStringLiteral("proj/Plugins")));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    const QString python = home.file(QStringLiteral("proj/Content/Python"));
    const QString plugin = home.file(QStringLiteral("proj/Plugins/OstrevanPlugin"));
    // The link leads to the installed copy in the project and not to the source the Manager was
    // run from, so the project does not depend on that source folder.
    EXPECT_EQ(QFileInfo(python + QStringLiteral("/init_unreal.py")).symLinkTarget(),
              plugin + QStringLiteral("/Content/Python/init_unreal.py"));
    EXPECT_EQ(QFileInfo(python + QStringLiteral("/ostrevan_bridge")).symLinkTarget(),
              plugin + QStringLiteral("/Content/Python/ostrevan_bridge"));
    // The shared core is not part of the check on the links, so it is looked for in the installed
    // tree by itself.
    EXPECT_TRUE(is_file(
        QStringLiteral("proj/Plugins/OstrevanPlugin/Content/Python/ostrevan_bridge/core/__init__.py")));
    // The project's own file is kept aside.
    const QString retired = python + QStringLiteral("/ostrevan_legacy_disabled/init_unreal.py");
    EXPECT_EQ(home.read(QStringLiteral("proj/Content/Python/ostrevan_legacy_disabled/init_unreal.py")),
              QByteArray("print('the project own start-up')\n"));
    // The name after "project=" comes from Game.uproject, and the full path of the file set aside
    // is given, so that the user can find it again.
    EXPECT_TRUE(result.message.contains(
        QStringLiteral("| project=Game | bootstrap_mode=symlinked | retired=") + retired))
        << result.message.toStdString();
    EXPECT_TRUE(result.message.contains(
        QStringLiteral("verify=plugin_dir=ok; uplugin=ok; project_init=ok; project_bridge=ok")));

    // Again: our links are replaced, nothing more is retired; a copy equal
    // to ours is replaced too.
    QFile::remove(python + QStringLiteral("/init_unreal.py"));
    // Puts a real file with our bytes where the link was. QFile::copy does not overwrite, which is
    // why the link is removed first.
    ASSERT_TRUE(QFile::copy(source + QStringLiteral("/unreal/OstrevanPlugin/Content/Python/init_unreal.py"),
                            python + QStringLiteral("/init_unreal.py")));
    result = install_unreal_plugin(source, home.file(QStringLiteral("proj")));
    ASSERT_TRUE(result.ok);
    // Links from the first run and a file equal to ours hold nothing of the user's, so neither is
    // set aside.
    EXPECT_FALSE(result.message.contains(QStringLiteral("retired=")));
    EXPECT_TRUE(QFileInfo(python + QStringLiteral("/init_unreal.py")).isSymLink());
    // Still the single file from the first run. A second entry here would mean that each install
    // adds another copy to the folder.
    EXPECT_EQ(QDir(python + QStringLiteral("/ostrevan_legacy_disabled")).entryList(QDir::Files),
              QStringList{QStringLiteral("init_unreal.py")});
}

// userSetup.py belongs to the user, and the installer adds a block at its end. Everything else
// about the file has to stay: its bytes, its mode and its owner, and a second install must change
// nothing.
TEST_F(InstallerTest, MayaBlockKeepsTheUsersBytesOverTwoRuns) {
    // Chosen to catch careless handling of text: a byte-order mark at the start, a Windows line
    // end in the middle and no line end at the last line.
    const QByteArray user = kBom + QByteArray("import os\r\nprint('mine')");
    put(QStringLiteral("maya/scripts/userSetup.py"), user);
    const QByteArray script = home.file(QStringLiteral("maya/scripts/userSetup.py")).toLocal8Bit();
    // 0640 is not what a newly made file usually gets, so a script that was replaced without
    // carrying its mode over would show.
    ASSERT_EQ(::chmod(script.constData(), 0640), 0);
    // Root may hand the file to another owner, as a user's file would be.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        // 65534 is the usual id of "nobody" on Linux. Only root may give a file away, hence the
        // condition.
        ASSERT_EQ(::chown(script.constData(), 65534, 65534), 0);
    }
    const Status result = install_maya_plugin(source, home.file(QStringLiteral("maya")));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    const QByteArray once = home.read(QStringLiteral("maya/scripts/userSetup.py"));
    // The block starts with a line end of its own, so it begins on a fresh line although the
    // user's last line is not closed. The user's bytes stand in front of it unchanged.
    EXPECT_EQ(once, user + _maya_startup_block());
    EXPECT_EQ(test::file_mode(home.file(QStringLiteral("maya/scripts/userSetup.py"))), 0640);
    struct ::stat st {};
    ASSERT_EQ(::stat(script.constData(), &st), 0);
    // Run by root, the file must still belong to 65534. Run by anyone else, it belongs to the one
    // who runs the test.
    EXPECT_EQ(st.st_uid, as_root ? 65534u : ::geteuid());
    EXPECT_TRUE(result.message.contains(
        QStringLiteral("verify=plugin_dir=ok; userSetup=ok; userSetup_block=ok; core=ok")));
    // Passes the scripts folder where the first run passed the folder above it. Both must reach
    // the same file, and the comparison after it shows that the block was recognised and not added
    // again.
    ASSERT_TRUE(install_maya_plugin(source, home.file(QStringLiteral("maya/scripts"))).ok);
    EXPECT_EQ(home.read(QStringLiteral("maya/scripts/userSetup.py")), once);

    // The exact text, so that a change to it is a deliberate one. The first and the last line are
    // the same marker, and the try around the import keeps a broken bridge from stopping Maya's
    // start.
    EXPECT_EQ(
        _maya_startup_block(),
        QByteArray(
            "\n# --- Ostrevan ---\ntry:\n    from ostrevan_bridge.menu import register as _ov_register\n"
            "    import maya.cmds as cmds\n    cmds.evalDeferred(_ov_register)\nexcept Exception as _e:\n"
            "    print(f\"Ostrevan: {_e}\")\n# --- Ostrevan ---\n"));
}

// Two scripts that the installer has to treat with care: one reached through a link, which is to
// be changed at its real place, and one its owner has closed for writing, which is not to be
// changed at all.
TEST_F(InstallerTest, StartupScriptBehindALinkAndOneMadeReadOnly) {
    put(QStringLiteral("dotfiles/userSetup.py"), "print('shared')\n");
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("maya/scripts"))));
    // The usual set-up of people who keep their settings in one folder and link to them from the
    // places where programs look.
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("dotfiles/userSetup.py")),
                            home.file(QStringLiteral("maya/scripts/userSetup.py"))));
    ASSERT_TRUE(install_maya_plugin(source, home.file(QStringLiteral("maya"))).ok);
    // Replacing the link by a file would cut the user's script off from the shared copy. The link
    // has to stay, and the block has to appear in the file behind it.
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("maya/scripts/userSetup.py"))).isSymLink());
    EXPECT_EQ(home.read(QStringLiteral("dotfiles/userSetup.py")),
              QByteArray("print('shared')\n") + _maya_startup_block());

    // Made read-only by its owner: not replaced, the install fails there.
    put(QStringLiteral("nuke/init.py"), "print('locked')\n");
    // This test does not change its user, so the refusal is expected from root as well, whom the
    // mode alone would not stop from writing.
    ASSERT_EQ(::chmod(home.file(QStringLiteral("nuke/init.py")).toLocal8Bit().constData(), 0444), 0);
    const Status result = install_nuke_plugin(source, home.file(QStringLiteral("nuke")));
    EXPECT_FALSE(result.ok);
    // 13 is EACCES on Linux. Only the start of the message is compared, up to the number.
    EXPECT_TRUE(result.message.startsWith(QStringLiteral("Failed to install Nuke plugin: [Errno 13]")))
        << result.message.toStdString();
    // The file must be whole after the failure, neither emptied nor partly written.
    EXPECT_EQ(home.read(QStringLiteral("nuke/init.py")), QByteArray("print('locked')\n"));
}

// A FIFO where the host's start-up script belongs is not waited on: the
// install fails there with its reason, and the FIFO stays.
TEST_F(InstallerTest, AFifoAtTheStartupScriptFailsTheInstallWithoutWaiting) {
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("maya/scripts"))));
    const QByteArray fifo = QFile::encodeName(home.file(QStringLiteral("maya/scripts/userSetup.py")));
    // Opening a FIFO for reading normally blocks until someone opens the other end, so an
    // installer that just reads the script would hang here for good.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // Runs on a thread of its own, so that the test can notice an install that hangs and does not
    // hang along with it.
    auto installed = std::async(std::launch::async, [this] {
        return install_maya_plugin(source, home.file(QStringLiteral("maya")));
    });
    // The limit is generous, since a working install ends long before it. It only bounds the time
    // a failing run takes.
    if (installed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Frees the stuck reader so that the test can end.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        // Opening the writing end releases a reader that waits, and closing it gives that reader
        // the end of the file. The release is needed because a future from std::async waits for
        // its thread when destroyed. Without a reader, the non-blocking open fails, hence the
        // check of the descriptor.
        if (fd >= 0) ::close(fd);
        FAIL() << "the install waits on a FIFO";
    }
    // The result is ready at this point, so get() does not wait. An exception from the install
    // would come out here.
    const Status result = installed.get();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.contains(QStringLiteral("userSetup.py"))) << result.message.toStdString();
    struct ::stat st {};
    // lstat looks at the entry itself. The FIFO must still be there, neither removed nor replaced
    // by a script.
    ASSERT_EQ(::lstat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Nuke's init.py gets a marked block, and an older block is taken out first. The table checks the
// text function alone, and the part after it checks an install into a real folder.
TEST_F(InstallerTest, NukeBlocks) {
    const QString installed = home.file(QStringLiteral("nuke/ostrevan"));
    const QByteArray block = _nuke_startup_block(installed);
    EXPECT_EQ(block, QByteArray("\n# --- Ostrevan Bridge ---\nimport nuke\nnuke.pluginAddPath(\"") +
                         installed.toUtf8() + "\")\n# --- End Ostrevan Bridge ---\n");
    // The path ends up inside a Python string, so a backslash and a quote each get a backslash in
    // front. C:\a"b has to read C:\\a\"b in the script, or Python would see another path or a
    // broken line.
    EXPECT_EQ(_nuke_startup_block(QStringLiteral("C:\\a\"b")),
              QByteArray("\n# --- Ostrevan Bridge ---\nimport nuke\n"
                         "nuke.pluginAddPath(\"C:\\\\a\\\"b\")\n# --- End Ostrevan Bridge ---\n"));
    struct Case {
        const char* what;
        QByteArray before;
        QByteArray after;
    };
    // Two rules stand behind the rows. The new block goes to the end, wherever the old one stood:
    // "a", old block, "b" becomes "a", "b", new block. And line ends at the end of the user's text
    // are dropped, since the block opens with one: "a = 1" with two line ends after it gives "a =
    // 1" and then the block.
    const Case cases[] = {
        {"empty", "", block},
        {"user lines", "a = 1\n\n", "a = 1" + block},
        {"old block in the middle",
         "a\n# --- Ostrevan Bridge ---\nimport nuke\nold\n# --- End Ostrevan Bridge ---\nb\n",
         "a\nb" + block},
        {"bom kept", kBom + "a\n", kBom + "a" + block},
        // Without an end line the user's lines stay, "import nuke" too;
        // our own path line goes, in either form an install wrote it.
        {"no end line", "a\n  # --- Ostrevan Bridge ---  \nimport nuke\nmine()\n",
         "a\nimport nuke\nmine()" + block},
        {"no end line, earlier raw path line",
         "a\n# --- Ostrevan Bridge ---\nimport nuke\nnuke.pluginAddPath(r\"" + installed.toUtf8() +
             "\")\nmine()\n",
         "a\nimport nuke\nmine()" + block},
        {"no end line, path line as written now",
         "# --- Ostrevan Bridge ---\nnuke.pluginAddPath(\"" + installed.toUtf8() + "\")\n", block},
        {"no end line, another folder's line is the user's",
         "# --- Ostrevan Bridge ---\nnuke.pluginAddPath(r\"/opt/tools\")\n",
         "nuke.pluginAddPath(r\"/opt/tools\")" + block},
        {"earlier block with a raw path line",
         "a\n# --- Ostrevan Bridge ---\nimport nuke\nnuke.pluginAddPath(r\"" + installed.toUtf8() +
             "\")\n# --- End Ostrevan Bridge ---\n",
         "a" + block},
    };
    for (const Case& c : cases) {
        const QByteArray once = _with_nuke_block(c.before, installed);
        EXPECT_EQ(once, c.after) << c.what;
        // Applying the function to its own result must change nothing. Otherwise init.py would
        // grow or shift a little with every install.
        EXPECT_EQ(_with_nuke_block(once, installed), once) << c.what;
    }

    // A user's line behind a byte-order mark: the mark has to stay in front after the install, and
    // the line end after the text is replaced by the one that opens the block.
    put(QStringLiteral("nuke/init.py"), kBom + "nuke.tprint('mine')\n");
    put(QStringLiteral("nuke/menu.py"), "menu = 1\n");
    // With menu.py gone from the source, the installer has nothing to add to the user's menu.py.
    // The file has to stay as it is, and the status reports menu_hook=missing while the install
    // still succeeds.
    QFile::remove(source + QStringLiteral("/nuke/menu.py"));
    Status result = install_nuke_plugin(source, home.file(QStringLiteral("nuke")));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    const QByteArray once = home.read(QStringLiteral("nuke/init.py"));
    EXPECT_EQ(once, kBom + "nuke.tprint('mine')" + block);
    EXPECT_EQ(home.read(QStringLiteral("nuke/menu.py")), QByteArray("menu = 1\n"));
    EXPECT_TRUE(result.message.contains(
        QStringLiteral("verify=plugin_dir=ok; bridge_dir=ok; init_hook=ok; menu_hook=missing")))
        << result.message.toStdString();
    EXPECT_TRUE(is_file(QStringLiteral("nuke/ostrevan/ostrevan_bridge/core/__init__.py")));
    // The repeat on disk, after the repeat of the text function above: the script on disk must
    // come out byte for byte the same.
    ASSERT_TRUE(install_nuke_plugin(source, home.file(QStringLiteral("nuke"))).ok);
    EXPECT_EQ(home.read(QStringLiteral("nuke/init.py")), once);
}

// The line has to name exactly the versions that were set. A run without gaps is shortened, while
// a list with gaps is written out, so that it does not claim a version in between.
TEST(CepDebugModeTest, LogLineCountsOnlyTheVersionsSet) {
    // Linux has no debug mode to switch on, so the install says nothing.
    EXPECT_EQ(_enable_cep_debug_mode(), QString());
    // 9, 10, 11 becomes "9 to 11". 9, 11, 12 stays a list, because "9 to 12" would include 10. A
    // single version stands alone, and an empty list gives a warning in place of the success line.
    const std::pair<QList<int>, QString> cases[] = {
        {{9, 10, 11, 12, 13, 14},
         QStringLiteral("[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS 9 to 14 (Adobe hosts now load "
                        "unsigned CEP extensions)")},
        {{9, 10, 11},
         QStringLiteral("[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS 9 to 11 (Adobe hosts now load "
                        "unsigned CEP extensions)")},
        {{9, 11, 12},
         QStringLiteral("[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS 9, 11, 12 (Adobe hosts now load "
                        "unsigned CEP extensions)")},
        {{12},
         QStringLiteral("[OK] CEP debug mode: PlayerDebugMode=1 set for CSXS 12 (Adobe hosts now load "
                        "unsigned CEP extensions)")},
        {{},
         QStringLiteral("[WARN] CEP debug mode: PlayerDebugMode could not be set (Adobe hosts may refuse the "
                        "unsigned extension)")},
    };
    for (const auto& [versions, line] : cases) EXPECT_EQ(_cep_debug_mode_line(versions), line);
}

// Checks the functions that turn a chosen folder into the real target, without writing anything.
// The system is passed in, so the Windows and macOS rules are checked on Linux as well.
TEST_F(InstallerTest, TargetFoldersPerSystem) {
    const QString h = home.path();
    struct Case {
        QString got;
        QString want;
    };
    // A path inside an application leads to the user's own folder, while any other path given is
    // kept, such as /y/own. The macOS default for Photoshop lies below /Library and not below the
    // home. For Maya the year is read from the program folder: "Maya2025" and "maya-2024/bin" give
    // 2025 and 2024. Without a year, or on Linux, nothing is inferred.
    const Case cases[] = {
        {_ae_extensions_target(std::nullopt, HostSystem::MacOS),
         h + QStringLiteral("/Library/Application Support/Adobe/CEP/extensions")},
        {_ae_extensions_target(
             QStringLiteral("C:/Program Files/Adobe/Adobe After Effects 2025/Support Files"),
             HostSystem::Windows),
         h + QStringLiteral("/AppData/Roaming/Adobe/CEP/extensions")},
        {_ae_extensions_target(QStringLiteral("/x/Plug-ins"), HostSystem::Linux),
         h + QStringLiteral("/.adobe/CEP/extensions")},
        {_ae_extensions_target(QStringLiteral("/x/CEP/extensions"), HostSystem::MacOS),
         QStringLiteral("/x/CEP/extensions")},
        {_ps_extensions_target(std::nullopt, HostSystem::MacOS),
         QStringLiteral("/Library/Application Support/Adobe/UXP/extensions")},
        {_ps_extensions_target(QStringLiteral("/Applications/Adobe Photoshop 2025"), HostSystem::Linux),
         h + QStringLiteral("/.adobe/UXP/extensions")},
        {_ps_extensions_target(QStringLiteral("/y/own"), HostSystem::Linux), QStringLiteral("/y/own")},
        {_max_startup_dir(QStringLiteral("/m/scripts/startup")), QStringLiteral("/m/scripts/startup")},
        {_max_startup_dir(QStringLiteral("/m/2025")), QStringLiteral("/m/2025/scripts/startup")},
        {_blender_addons_dir(QStringLiteral("/b/4.2")), QStringLiteral("/b/4.2/scripts/addons")},
        {_infer_maya_scripts_dir(QStringLiteral("C:/Program Files/Autodesk/Maya2025"), HostSystem::Windows)
             .value_or(QString()),
         h + QStringLiteral("/Documents/maya/2025/scripts")},
        {_infer_maya_scripts_dir(QStringLiteral("D:/apps/maya-2024/bin"), HostSystem::Windows)
             .value_or(QString()),
         h + QStringLiteral("/Documents/maya/2024/scripts")},
        {_infer_maya_scripts_dir(QStringLiteral("C:/Autodesk/Maya2025"), HostSystem::Linux)
             .value_or(QString()),
         QString()},
        {_infer_maya_scripts_dir(QStringLiteral("C:/Autodesk/Maya"), HostSystem::Windows).value_or(QString()),
         QString()},
    };
    // The rows have no names, so the index is printed to find the one that failed.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Access rules do not bind root: as root, the test runs itself again as
// nobody, in a HOME that nobody owns, and passes when that run passes.
bool rerun_as_nobody(const char* test_name) {
    // False tells the caller to go on with the test itself. That is also the answer in the started
    // copy, which no longer runs as root, so the copy does not start another one.
    if (::geteuid() != 0) return false;
    // nobody reaches this program and its libraries only through folders
    // others may enter (a clone in a private temporary folder is not).
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // Starts at the program's folder and goes up one parent at a time. Every folder on the way
    // needs the right to enter for others, because a single closed one is enough to keep nobody
    // out.
    for (QFileInfo dir(QFileInfo(program).absolutePath());; dir = QFileInfo(dir.absolutePath())) {
        if (!(dir.permissions() & QFileDevice::ExeOther)) {
            // GTEST_SKIP ends in a return without a value, which does not compile in a function
            // that returns bool. The lambda around it takes that return, and the next line then
            // sends the caller home.
            [&] { GTEST_SKIP() << "nobody cannot enter " << dir.absoluteFilePath().toStdString(); }();
            return true;
        }
        // Stands after the check of the rights, so the root folder is looked at too before the
        // loop ends.
        if (dir.isRoot()) break;
    }
    QTemporaryDir dir(QStringLiteral("/tmp/ov_nobody_XXXXXX"));
    EXPECT_TRUE(dir.isValid());
    // QTemporaryDir gives access to its owner alone, so the folder has to change hands before
    // nobody can use it as HOME.
    EXPECT_EQ(::chown(dir.path().toLocal8Bit().constData(), 65534, 65534), 0);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.path());
    // Temporary files of the copy go to the same folder, because the TMPDIR of root may be closed
    // to nobody.
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Drops the user, the group and the extra groups together. A group left over from root could
    // still open folders that are meant to be closed. The filter picks the one test by its name in
    // the InstallerTest suite.
    child.start(
        QStringLiteral("setpriv"),
        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
         program, QStringLiteral("--gtest_filter=InstallerTest.") + QLatin1String(test_name)});
    EXPECT_TRUE(child.waitForFinished(60'000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough. GoogleTest also returns it when the filter matches nothing
    // or the test was skipped, and the output then counts 0 passed tests. The name given by the
    // caller has to match its test exactly.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    // True means that the copy has done the work, not that it passed. A failure is already
    // recorded in this process by the checks above.
    return true;
}

// The shared Photoshop folder may need an administrator. Without that right the install fails with
// a hint what to do, but the staged copy below HOME is made all the same.
TEST_F(InstallerTest, PhotoshopWithoutRightsToTheSharedFolder) {
    // Has to come first and to give the test's own name. Further down, root would not be stopped
    // by the closed folder, and the expected refusal would not come.
    if (rerun_as_nobody("PhotoshopWithoutRightsToTheSharedFolder")) return;
    put(QStringLiteral("locked/keep"), "x");
    // 0555 lets the folder be listed and entered but nothing be created in it, so UXP cannot be
    // made and the install is denied at its first step in there.
    ASSERT_EQ(::chmod(home.file(QStringLiteral("locked")).toLocal8Bit().constData(), 0555), 0);
    const Status result =
        install_photoshop_plugin(source, home.file(QStringLiteral("locked/UXP/extensions")));
    // The path named is the plug-in folder that was to be made, several levels below the folder
    // that is actually closed.
    EXPECT_EQ(result.message,
              QStringLiteral("Permission denied: %1 — run the Manager as administrator")
                  .arg(home.file(QStringLiteral("locked/UXP/extensions/com.ostrevan.bridge.ps"))));
    EXPECT_TRUE(is_file(QStringLiteral(".ostrevan/_ps_staging/com.ostrevan.bridge.ps/manifest.json")));
    ::chmod(home.file(QStringLiteral("locked")).toLocal8Bit().constData(), 0755);
}

// Every file below `relative` with its bytes, to tell an install that was
// left whole.
std::map<QString, QByteArray> tree_bytes(const test::TestHome& home, const QString& relative) {
    // Keyed by the path below the root and sorted, so two snapshots can be compared with a plain
    // ==. A missing, an added and a changed file all make them differ. Empty folders are not
    // recorded.
    std::map<QString, QByteArray> files;
    const QString root = home.file(relative);
    for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) files[QDir(root).relativeFilePath(path)] = f.readAll();
    }
    return files;
}

// An update that is denied must leave the earlier install in working order. A copy that deletes or
// overwrites first and then meets the closed folder would leave a mixture of both.
TEST_F(InstallerTest, PhotoshopOverAnEarlierInstallInAReadOnlyFolder) {
    if (rerun_as_nobody("PhotoshopOverAnEarlierInstallInAReadOnlyFolder")) return;
    const QString target = home.file(QStringLiteral("locked/UXP/extensions"));
    // The first install runs while the folder is still open, so its files belong to the same user
    // who tries the update.
    ASSERT_TRUE(install_photoshop_plugin(source, target).ok);
    const auto earlier = tree_bytes(home, QStringLiteral("locked/UXP/extensions/com.ostrevan.bridge.ps"));
    // Two empty snapshots would be equal and the comparison at the end would prove nothing.
    ASSERT_FALSE(earlier.empty());
    // Makes the new source differ from what is installed. With equal bytes, an update that wrote
    // over the old files would go unnoticed.
    put(QStringLiteral("source/photoshop/com.ostrevan.bridge.ps/manifest.json"), "{\"version\": 2}");
    const QByteArray folder = target.toLocal8Bit();
    // Closes only the folder that holds the plug-in. The plug-in folder inside stays writable, so
    // overwriting its files in place would be possible, and it is just that which must not happen.
    ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
    Status result;
    // Caught by the check, because an exception would skip the chmod that follows and leave the
    // folder closed.
    EXPECT_NO_THROW(result = install_photoshop_plugin(source, target));
    ::chmod(folder.constData(), 0755);
    EXPECT_EQ(result.message, QStringLiteral("Permission denied: %1 — run the Manager as administrator")
                                  .arg(target + QStringLiteral("/com.ostrevan.bridge.ps")));
    EXPECT_EQ(tree_bytes(home, QStringLiteral("locked/UXP/extensions/com.ostrevan.bridge.ps")), earlier);
}

// As for Photoshop, the earlier install must stay whole. Maya has a second choice, though: when
// the requested scripts folder denies access, the install goes to the folder the finder names and
// succeeds there.
TEST_F(InstallerTest, MayaOverAnEarlierInstallInAReadOnlyScriptsFolder) {
    if (rerun_as_nobody("MayaOverAnEarlierInstallInAReadOnlyScriptsFolder")) return;
    const QString requested = home.file(QStringLiteral("locked/scripts"));
    ASSERT_TRUE(install_maya_plugin(source, requested).ok);
    const auto earlier = tree_bytes(home, QStringLiteral("locked/scripts"));
    // Makes sure that the snapshot really holds an installed bridge before anything is compared
    // with it.
    ASSERT_TRUE(earlier.count(QStringLiteral("ostrevan_bridge/menu.py")));
    // Creates maya/2025, and with it a place to fall back on. It has no scripts folder yet, so the
    // installer has to make one there.
    put(QStringLiteral("maya/2025/prefs/x"), "x");
    const QByteArray folder = requested.toLocal8Bit();
    // Set after the first install and after the snapshot, as both need the folder open or at least
    // filled.
    ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
    const Status result = install_maya_plugin(source, requested);
    ::chmod(folder.constData(), 0755);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    // The version folder comes from the finder, and "scripts" is added to it. The requested folder
    // is still named in the message, so the user can see that the files went elsewhere.
    EXPECT_TRUE(result.message.contains(QStringLiteral("target=") +
                                        home.file(QStringLiteral("maya/2025/scripts/ostrevan_bridge"))))
        << result.message.toStdString();
    EXPECT_TRUE(result.message.contains(QStringLiteral("fallback_from=") + requested))
        << result.message.toStdString();
    // The snapshot takes in the whole scripts folder, so userSetup.py with its block is covered as
    // well as the bridge.
    EXPECT_EQ(tree_bytes(home, QStringLiteral("locked/scripts")), earlier);
}

// On Linux, Houdini30.0 is no preference folder, so with nothing else to turn to the denial itself
// has to be reported. HoudiniFallbacksFollowTheSystemsCaseRule checks the same rule on the list
// alone.
TEST_F(InstallerTest, HoudiniPackageSkipsACaseOnlyFallbackOnLinux) {
    if (rerun_as_nobody("HoudiniPackageSkipsACaseOnlyFallbackOnLinux")) return;
    // No folder the finder names: only one that differs from its pattern
    // in case.
    put(QStringLiteral("Houdini30.0/houdini.env"), "");
    put(QStringLiteral("denied/keep"), "x");
    ASSERT_EQ(::chmod(home.file(QStringLiteral("denied")).toLocal8Bit().constData(), 0555), 0);
    // The system is passed explicitly, since the case rule under test depends on it.
    const Status result =
        write_houdini_package(source, home.file(QStringLiteral("denied")), std::nullopt, HostSystem::Linux);
    ::chmod(home.file(QStringLiteral("denied")).toLocal8Bit().constData(), 0755);
    EXPECT_FALSE(result.ok) << result.message.toStdString();
    // With no folder to move on to, the message is that of the first attempt, 13 being EACCES.
    EXPECT_TRUE(result.message.startsWith(QStringLiteral("Failed to write: [Errno 13]")))
        << result.message.toStdString();
    // The status could be right although something was written, so the folder is checked for
    // traces.
    EXPECT_FALSE(exists(QStringLiteral("Houdini30.0/packages")));
}

// The counterpart of the case before: here the home has a folder whose name fits the pattern, and
// the writer has to go on to it and succeed.
TEST_F(InstallerTest, HoudiniPackageMovesOnFromADeniedFolder) {
    if (rerun_as_nobody("HoudiniPackageMovesOnFromADeniedFolder")) return;
    // The file makes the folder houdini20.5, the one place left to write to.
    put(QStringLiteral("houdini20.5/houdini.env"), "");
    put(QStringLiteral("denied/keep"), "x");
    ASSERT_EQ(::chmod(home.file(QStringLiteral("denied")).toLocal8Bit().constData(), 0555), 0);
    const Status result = write_houdini_package(source, home.file(QStringLiteral("denied")), std::nullopt);
    ::chmod(home.file(QStringLiteral("denied")).toLocal8Bit().constData(), 0755);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    // The packages folder did not exist there and has to be made along with the file.
    EXPECT_TRUE(is_file(QStringLiteral("houdini20.5/packages/ostrevan-comfyui-bridge.json")));
    // A success in another folder than the one asked for must not pass silently, so the message
    // names the folder that was denied.
    EXPECT_TRUE(
        result.message.contains(QStringLiteral("| fallback_from=") + home.file(QStringLiteral("denied"))))
        << result.message.toStdString();
}

TEST_F(InstallerTest, MayaMovesOnFromADeniedScriptsFolder) {
    if (rerun_as_nobody("MayaMovesOnFromADeniedScriptsFolder")) return;
    // The finder's folder takes over when the requested one denies access.
    put(QStringLiteral("maya/2025/prefs/x"), "x");
    // Any file will do, as it only serves to create the folder that is closed next.
    put(QStringLiteral("denied/keep"), "x");
    ASSERT_EQ(::chmod(home.file(QStringLiteral("denied")).toLocal8Bit().constData(), 0555), 0);
    // Unlike in MayaOverAnEarlierInstallInAReadOnlyScriptsFolder, the scripts folder does not
    // exist here. The denial comes when it is to be made, and it has to lead to the same fallback.
    const Status result = install_maya_plugin(source, home.file(QStringLiteral("denied/scripts")));
    ::chmod(home.file(QStringLiteral("denied")).toLocal8Bit().constData(), 0755);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_TRUE(result.message.contains(QStringLiteral("fallback_from=") +
                                        home.file(QStringLiteral("denied/scripts"))))
        << result.message.toStdString();
}

}  // namespace
}  // namespace ostrevan
