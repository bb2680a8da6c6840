// The installers' shared helpers: the install result text, the check
// helpers, the install log callback, the path tests and the tree copy.
#include "manager/setup/install_helpers.h"
#include "manager/app/files.h"
#include "manager/app/json.h"
#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ostrevan::test {
namespace {

// One row of the table below: what goes to _format_install_result besides the summary, which the
// test body fixes, and the line it must give. The name becomes the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct ResultCase {
    const char* name;
    std::optional<QString> target;
    QStringList checks;
    // A vector of pairs and not a map, because the order of the extras shows in the line. The
    // value is optional so that a missing one and a blank one can be tried apart.
    std::vector<std::pair<QString, std::optional<QString>>> extras;
    const char* expected;
};

class FormatInstallResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(FormatInstallResultTest, BuildsTheLine) {
    const ResultCase& c = GetParam();
    // The checks are passed before the extras but come last in the line: summary, target, extras,
    // then verify.
    EXPECT_EQ(_format_install_result(QStringLiteral("Installed Blender addon"), c.target, c.checks, c.extras),
              QString::fromUtf8(c.expected));
}

// Segments are joined by " | " and the checks within verify by "; ". In the third row " 1.2 " is
// trimmed to version=1.2, the three blanks trim to nothing and are dropped like the missing value,
// and source=cache follows directly. Without checks there is no verify segment at all, and without
// a target no target segment.
INSTANTIATE_TEST_SUITE_P(
    Results, FormatInstallResultTest,
    ::testing::Values(
        ResultCase{"SummaryOnly", std::nullopt, {}, {}, "Installed Blender addon"},
        ResultCase{"Full",
                   QStringLiteral("/addons/ostrevan_bridge"),
                   {QStringLiteral("addon_dir=ok"), QStringLiteral("init=ok"), QStringLiteral("core=ok")},
                   {},
                   "Installed Blender addon | target=/addons/ostrevan_bridge | verify=addon_dir=ok; init=ok; "
                   "core=ok"},
        ResultCase{"ExtrasInOrderTrimmedEmptyLeftOut",
                   QStringLiteral("/t"),
                   {QStringLiteral("hook=prepend")},
                   {{QStringLiteral("version"), QStringLiteral(" 1.2 ")},
                    {QStringLiteral("empty"), QStringLiteral("   ")},
                    {QStringLiteral("missing"), std::nullopt},
                    {QStringLiteral("source"), QStringLiteral("cache")}},
                   "Installed Blender addon | target=/t | version=1.2 | source=cache | verify=hook=prepend"},
        ResultCase{"ExtrasWithoutChecks",
                   std::nullopt,
                   {},
                   {{QStringLiteral("note"), QStringLiteral("n/a")}},
                   "Installed Blender addon | note=n/a"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

using InstallHelpersTest = HomeTest;

// Three kinds are asked for: "file" and "dir" need that very kind, "any" takes both. An entry of
// the wrong kind counts as missing, just as if nothing were there.
TEST_F(InstallHelpersTest, PathStatusByKind) {
    home.write(QStringLiteral("f.txt"), "x");
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("d"))));
    // The link points at a name that is never created. The link itself exists, so a "missing" for
    // it shows that the status is that of what the link leads to.
    ASSERT_EQ(::symlink(home.file(QStringLiteral("gone")).toUtf8().constData(),
                        home.file(QStringLiteral("broken")).toUtf8().constData()),
              0);
    const struct {
        const char* path;
        const char* kind;
        const char* status;
    } cases[] = {{"f.txt", "file", "ok"},    {"f.txt", "dir", "missing"}, {"f.txt", "any", "ok"},
                 {"d", "dir", "ok"},         {"d", "file", "missing"},    {"d", "any", "ok"},
                 {"none", "any", "missing"}, {"broken", "any", "missing"}};
    for (const auto& c : cases) {
        EXPECT_EQ(_path_status(home.file(QLatin1String(c.path)), QLatin1String(c.kind)),
                  QLatin1String(c.status))
            << c.path << " " << c.kind;
    }
    // Without a kind a folder is ok as well, so the default is not "file".
    EXPECT_EQ(_path_status(home.file(QStringLiteral("d"))), QStringLiteral("ok"));
}

TEST_F(InstallHelpersTest, TextContainsDropsUndecodableBytes) {
    // The byte FF can't occur in UTF-8 and stands in the middle of the marker. Dropping it joins
    // "ostrev" and "an-bridge" so that the search matches; a replacement character in its place
    // would break the match. The literal is split after \xFF because the following "a" would
    // otherwise be read as another hex digit.
    home.write(QStringLiteral("userSetup.py"),
               "import os\n# ostrev\xFF"
               "an-bridge begin\n");
    const QString file = home.file(QStringLiteral("userSetup.py"));
    EXPECT_EQ(_text_contains(file, QStringLiteral("ostrevan-bridge begin")), QStringLiteral("ok"));
    EXPECT_EQ(_text_contains(file, QStringLiteral("ostrevan-bridge end")), QStringLiteral("missing"));
    // A file that isn't there gives the same answer as a file without the text, not an error.
    EXPECT_EQ(_text_contains(home.file(QStringLiteral("none.py")), QStringLiteral("import")),
              QStringLiteral("missing"));
}

TEST_F(InstallHelpersTest, LogCallbackFailuresAreSwallowed) {
    QStringList lines;
    _emit_install_log([&lines](const QString& line) { lines << line; }, QStringLiteral("[OK] a"));
    EXPECT_EQ(lines, QStringList{QStringLiteral("[OK] a")});
    // The log only reports on the work, so an exception from it must not end an install that is
    // going well.
    EXPECT_NO_THROW(_emit_install_log([](const QString&) { throw std::runtime_error("broken log"); },
                                      QStringLiteral("x")));
    // An empty callback is accepted and nothing is called.
    EXPECT_NO_THROW(_emit_install_log({}, QStringLiteral("x")));

    // A broken log does not stop a copy either.
    home.write(QStringLiteral("src/a.py"), "a");
    // With a file already in the destination this copy is a replacement, not a first install.
    home.write(QStringLiteral("dst/old.py"), "old");
    EXPECT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), home.file(QStringLiteral("dst")),
                                  [](const QString&) { throw std::runtime_error("broken log"); }));
    EXPECT_EQ(home.read(QStringLiteral("dst/a.py")), "a");
}

TEST(InstallPathTest, PermissionErrors) {
    EXPECT_TRUE(_is_permission_error(std::make_error_code(std::errc::permission_denied)));
    // The same errno in the system category, while make_error_code gives the generic one.
    // Comparing two error codes directly would tell them apart by category; the test for a
    // permission error has to go by the meaning.
    EXPECT_TRUE(_is_permission_error(std::error_code(EACCES, std::system_category())));
    EXPECT_FALSE(_is_permission_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    // EPERM is deliberately not counted: only EACCES makes a permission error here. The default
    // error code below stands for no error and must not count either.
    EXPECT_FALSE(_is_permission_error(std::make_error_code(std::errc::operation_not_permitted)));
    EXPECT_FALSE(_is_permission_error(std::error_code()));
}

// The system is an argument, so the Windows rule can be tried anywhere. Both kinds of slash, other
// letter case and the "(x86)" folder match on Windows; on the other systems even a path that
// starts with /Program Files does not.
TEST(InstallPathTest, WindowsProgramFolders) {
    EXPECT_TRUE(_is_windows_program_files_path(QStringLiteral("C:\\Program Files\\Side Effects"),
                                               HostSystem::Windows));
    EXPECT_TRUE(
        _is_windows_program_files_path(QStringLiteral("c:/PROGRAM FILES (x86)/Maya"), HostSystem::Windows));
    EXPECT_FALSE(
        _is_windows_program_files_path(QStringLiteral("C:/Users/me/Documents"), HostSystem::Windows));
    EXPECT_FALSE(_is_windows_program_files_path(QStringLiteral("/Program Files/x"), HostSystem::MacOS));
    EXPECT_FALSE(_is_windows_program_files_path(QStringLiteral("/Program Files/x"), HostSystem::Linux));
}

// ---- Tree copy ----

TEST_F(InstallHelpersTest, TreeCopyLeavesOutCachesAndKeepsModesAndTimes) {
    home.write(QStringLiteral("src/plugin/__init__.py"), "init");
    home.write(QStringLiteral("src/plugin/run.sh"), "#!/bin/sh\n");
    home.write(QStringLiteral("src/plugin/__pycache__/x.cpython-311.pyc"), "c");
    home.write(QStringLiteral("src/plugin/old.pyc"), "c");
    home.write(QStringLiteral("src/plugin/deep/more/.DS_Store"), "c");
    // Has .pyc in the middle of its name but ends in .txt, so it must be copied: the filter goes
    // by the end of the name.
    home.write(QStringLiteral("src/plugin/deep/more/kept.pyc.txt"), "k");
    home.write(QStringLiteral("src/.DS_Store"), "c");
    // A folder with the name of a left-out file, to show that the name is skipped for folders too,
    // along with what is inside.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("src/plugin/.DS_Store/inner"))));
    const QString run = home.file(QStringLiteral("src/plugin/run.sh"));
    // Mode 0750 is not what a newly created file usually gets, so it can only arrive in the copy
    // by being carried over.
    ASSERT_EQ(::chmod(run.toUtf8().constData(), 0750), 0);
    // A time far in the past, which a file written during the test can't have by chance, and in
    // whole seconds so that a coarse file system clock doesn't spoil the comparison.
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    {
        // The time is set after the content, since writing would move it again, and the block
        // closes the file before the copy reads it.
        QFile f(run);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    // Not in the source, so it must be gone afterwards: the copy replaces the destination and does
    // not merge into it.
    home.write(QStringLiteral("dst/stale.py"), "stale");

    ASSERT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), home.file(QStringLiteral("dst"))));

    QStringList copied;
    const QString dst = home.file(QStringLiteral("dst"));
    // Hidden entries have to be listed, or a .DS_Store copied by mistake would go unnoticed. The
    // iterator promises no order, hence the sort before the comparison.
    for (QDirIterator it(dst, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        copied << QDir(dst).relativeFilePath(it.next());
    }
    copied.sort();
    EXPECT_EQ(copied, (QStringList{"plugin", "plugin/__init__.py", "plugin/deep", "plugin/deep/more",
                                   "plugin/deep/more/kept.pyc.txt", "plugin/run.sh"}));
    EXPECT_EQ(file_mode(home.file(QStringLiteral("dst/plugin/run.sh"))), 0750);
    EXPECT_EQ(QFileInfo(home.file(QStringLiteral("dst/plugin/run.sh"))).lastModified().toUTC(), stamp);
}

// If the copy wrote through the link, a.py would land in the linked folder; if it cleared the
// destination through it, keep.txt would be lost. Both are checked.
TEST_F(InstallHelpersTest, DestinationLinkIsRemovedAndItsTargetStays) {
    home.write(QStringLiteral("src/a.py"), "new");
    home.write(QStringLiteral("elsewhere/keep.txt"), "keep");
    const QString dst = home.file(QStringLiteral("hosts/plugin"));
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("hosts"))));
    ASSERT_EQ(
        ::symlink(home.file(QStringLiteral("elsewhere")).toUtf8().constData(), dst.toUtf8().constData()), 0);

    ASSERT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), dst));

    EXPECT_FALSE(QFileInfo(dst).isSymLink());
    EXPECT_EQ(home.read(QStringLiteral("hosts/plugin/a.py")), "new");
    EXPECT_EQ(home.read(QStringLiteral("elsewhere/keep.txt")), "keep");
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("elsewhere/a.py"))));
}

TEST_F(InstallHelpersTest, LinksInsideTheSourceStayLinks) {
    home.write(QStringLiteral("src/real.py"), "r");
    ASSERT_EQ(::symlink("real.py", home.file(QStringLiteral("src/alias.py")).toUtf8().constData()), 0);
    // The folder "out" does not exist yet, so the copy has to create the parents of its
    // destination.
    ASSERT_TRUE(_copy_plugin_tree(home.file(QStringLiteral("src")), home.file(QStringLiteral("out/dst"))));
    const QFileInfo alias(home.file(QStringLiteral("out/dst/alias.py")));
    EXPECT_TRUE(alias.isSymLink());
    // symLinkTarget gives an absolute path worked out from where the link lies. The relative text
    // "real.py" therefore leads to out/dst/real.py in the copy; a link rewritten to an absolute
    // path would still lead into src.
    EXPECT_EQ(alias.symLinkTarget(), home.file(QStringLiteral("out/dst/real.py")));
}

// The source is checked before the destination is touched, so a missing source costs the user
// nothing. The message names the folder that was looked for.
TEST_F(InstallHelpersTest, MissingSourceFailsAndKeepsTheDestination) {
    home.write(QStringLiteral("dst/old.py"), "old");
    const Status copied =
        _copy_plugin_tree(home.file(QStringLiteral("nowhere")), home.file(QStringLiteral("dst")));
    EXPECT_FALSE(copied.ok);
    EXPECT_EQ(copied.message,
              QStringLiteral("Plugin source folder not found: ") + home.file(QStringLiteral("nowhere")));
    EXPECT_EQ(home.read(QStringLiteral("dst/old.py")), "old");
}

// The command an administrator's shell runs where this process may not
// write (macOS): it replaces the plug-in as the copy above does, and a copy
// that fails leaves the installed one whole. Run here by sh as it is.
TEST_F(InstallHelpersTest, TheAdministratorsCopyReplacesInOneStep) {
    struct Case {
        const char* name;
        const char* before;  // "folder", "link" or "none"
        bool source_there;
    };
    const Case cases[] = {
        {"replaces a folder", "folder", true},           {"puts a new one in place", "none", true},
        {"replaces a link as a link", "link", true},     {"a failed copy keeps the folder", "folder", false},
        {"a failed copy keeps the link", "link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Quotes, blanks and a dollar in every path.
        const QString root = home.file(QStringLiteral("it's $HOME/%1").arg(QLatin1String(c.name)));
        const QString hosts = root + QStringLiteral("/Plug-ins");
        const QString dest = hosts + QStringLiteral("/com.ostrevan.bridge.ps");
        const QString staged = root + QStringLiteral("/staged \"x\"");
        const QString elsewhere = root + QStringLiteral("/elsewhere");
        ASSERT_TRUE(QDir().mkpath(hosts));
        if (c.source_there) {
            // home.write takes a path below the home folder, so the home path and the slash after
            // it are cut off. When the source is meant to be missing nothing is written, and the
            // staged folder does not exist.
            home.write(staged.mid(home.path().size() + 1) + QStringLiteral("/manifest.json"), "new");
        }
        home.write(elsewhere.mid(home.path().size() + 1) + QStringLiteral("/keep.txt"), "keep");
        if (QLatin1String(c.before) == QLatin1String("folder")) {
            home.write(dest.mid(home.path().size() + 1) + QStringLiteral("/manifest.json"), "old");
            // Only the old install has this file. After a good copy it must be gone, after a
            // failed one still there.
            home.write(dest.mid(home.path().size() + 1) + QStringLiteral("/gone.txt"), "old");
        } else if (QLatin1String(c.before) == QLatin1String("link")) {
            ASSERT_EQ(
                ::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(dest).constData()), 0);
        }

        QProcess sh;
        // The command is handed to sh as one argument, with no other shell in between, so the
        // quoting inside it is all that protects the paths.
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), _admin_tree_copy_command(staged, dest)});
        ASSERT_TRUE(sh.waitForFinished(30000));
        EXPECT_EQ(sh.exitCode() == 0, c.source_there) << sh.readAllStandardError().toStdString();

        if (c.source_there) {
            // Moving a folder onto a link to a folder can put it inside the linked one. Here the
            // link itself has to give way to a real folder.
            EXPECT_FALSE(QFileInfo(dest).isSymLink());
            EXPECT_EQ(QDir(dest).entryList(QDir::Files), QStringList{QStringLiteral("manifest.json")});
            QFile manifest(dest + QStringLiteral("/manifest.json"));
            ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
            EXPECT_EQ(manifest.readAll(), "new");
        } else if (QLatin1String(c.before) == QLatin1String("folder")) {
            EXPECT_EQ(QDir(dest).entryList(QDir::Files),
                      (QStringList{QStringLiteral("gone.txt"), QStringLiteral("manifest.json")}));
        } else {
            EXPECT_EQ(QFileInfo(dest).symLinkTarget(), elsewhere);
        }
        // What the link pointed at is never touched, and no staging folder stays.
        EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
        // Hidden entries are listed too, so anything the command left beside the plug-in, under
        // whatever name, fails the comparison.
        EXPECT_EQ(QDir(hosts).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("com.ostrevan.bridge.ps")});
    }
}

// ---- A copy cut off midway ----

// Every file below `dir` with its bytes, links by their targets.
std::map<QString, QByteArray> tree_of(const QString& dir) {
    // Keyed by relative path, so trees at different places can be compared. Folders get an entry
    // of their own, so an empty one counts as well. A folder that does not exist gives an empty
    // map.
    std::map<QString, QByteArray> files;
    // Qt lists links whose target is gone only with the System flag.
    for (QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray bytes = "<dir>";
        // Links are asked for first, because isFile follows a link and would record the bytes of
        // its target instead.
        if (info.isSymLink()) {
            bytes = "-> " + info.symLinkTarget().toUtf8();
        } else if (info.isFile()) {
            QFile f(path);
            bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
        }
        files[QDir(dir).relativeFilePath(path)] = bytes;
    }
    return files;
}

// Names of staging folders and records left anywhere a copy may stage.
QStringList staging_leftovers(const QStringList& places) {
    QStringList found;
    for (const QString& place : places) {
        for (const QString& name :
             QDir(place).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            // In plugin_staging every entry is a leftover. In the hosts' folders, which hold other
            // things too, only names with the staging prefix are.
            if (name.startsWith(QLatin1String(".ostrevan-staging-")) ||
                place.endsWith(QLatin1String("plugin_staging"))) {
                found << place + QLatin1Char('/') + name;
            }
        }
    }
    return found;
}

// A host folder on another file system than the data folder, where there
// is one (a tmpfs), so that the copy stages beside the host's folder.
struct OtherFileSystem {
    QTemporaryDir dir{QStringLiteral("/dev/shm/ostrevan_hosts_XXXXXX")};
    bool usable(const QString& home) const {
        struct stat a {
        }, b{};
        // Differing device numbers mean different file systems, between which a folder can't
        // simply be renamed. Where /dev/shm is missing the temporary folder is not valid, and the
        // cases that need it are skipped.
        return dir.isValid() && ::stat(home.toLocal8Bit().constData(), &a) == 0 &&
               ::stat(dir.path().toLocal8Bit().constData(), &b) == 0 && a.st_dev != b.st_dev;
    }
};

class TreeReplaceTest : public InstallHelpersTest {
protected:
    void SetUp() override {
        home.write(QStringLiteral("src/plugin/a.py"), "new a");
        home.write(QStringLiteral("src/plugin/b.py"), QByteArray(64 * 1024, 'n'));
        home.write(QStringLiteral("core/c.py"), "new core");
    }
    // The seam outlives a test, so it is cleared here even when a failed ASSERT left the test
    // early; otherwise the next test's writes would fail too.
    void TearDown() override { set_file_write_seam({}); }

    // An earlier install at `dest`, with its own core.
    void install_old(const QString& dest) {
        // Three files have a new counterpart with other bytes, and only_old.py has none, so both
        // an overwrite and a merge show up in tree_of.
        for (const auto& [name, bytes] :
             std::map<QString, QByteArray>{{QStringLiteral("a.py"), "old a"},
                                           {QStringLiteral("b.py"), "old b"},
                                           {QStringLiteral("core/c.py"), "old core"},
                                           {QStringLiteral("only_old.py"), "old"}}) {
            QDir().mkpath(QFileInfo(dest + QLatin1Char('/') + name).path());
            QFile f(dest + QLatin1Char('/') + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
    }
    // The shared core comes from a second source folder and is placed under "core" in the
    // destination, so one copy is put together from two trees and must still succeed or fail as a
    // whole.
    Status copy(const QString& dest, std::error_code* error = nullptr) {
        return _copy_plugin_tree(home.file(QStringLiteral("src/plugin")), dest, {}, error,
                                 {{home.file(QStringLiteral("core")), QStringLiteral("core")}});
    }
    QStringList places(const QString& dest) const {
        const QString parent = QFileInfo(dest).absolutePath();
        return {parent, QFileInfo(parent).absolutePath(),
                home.context().data_dir + QStringLiteral("/plugin_staging")};
    }
};

// How the disk fails under one file: at once, or after part of the file.
enum class Fault { FullDisk, ShortWrite };

// The seam stands in for write(2) and answers as it does: the count of bytes written, or -1 with
// errno set. The flag is in a shared_ptr so that copies of the function share it and the const
// call can change it. Each call of failing_at starts with a fresh flag.
FileWriteSeam failing_at(const QString& suffix, Fault fault) {
    return [suffix, fault, written = std::make_shared<bool>(false)](const QString& path, int fd,
                                                                    const char* data, qint64 size) -> qint64 {
        if (!path.endsWith(suffix)) return ::write(fd, data, size_t(size));
        // If the 65536 bytes of b.py come in one call, 32768 are written and that count returned;
        // the writer then asks for the rest and gets 0.
        if (fault == Fault::ShortWrite && !*written) {
            *written = true;
            return ::write(fd, data, size_t(size / 2));  // and nothing more after it
        }
        // Zero bytes without an errno. The test below expects the copier to report this as no
        // space left too, and not to try forever or give a stale error.
        if (fault == Fault::ShortWrite) return 0;
        errno = ENOSPC;
        return -1;
    };
}

TEST_F(TreeReplaceTest, ACopyFailingMidwayLeavesTheEarlierInstallWhole) {
    OtherFileSystem other;
    const struct {
        const char* name;
        QString file;  // where the disk fills, below the plug-in
        Fault fault;
        bool elsewhere;  // the host folder on another file system
    } cases[] = {
        {"a full disk", QStringLiteral("b.py"), Fault::FullDisk, false},
        {"a short write", QStringLiteral("b.py"), Fault::ShortWrite, false},
        {"a full disk in the shared core", QStringLiteral("core/c.py"), Fault::FullDisk, false},
        {"a full disk beside a host on another file system", QStringLiteral("b.py"), Fault::FullDisk, true},
        {"a short write beside a host on another file system", QStringLiteral("core/c.py"), Fault::ShortWrite,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.elsewhere && !other.usable(home.path())) continue;
        const QString root = c.elsewhere ? other.dir.path() : home.path();
        const QString dest =
            root + QStringLiteral("/hosts/") + QLatin1String(c.name) + QStringLiteral("/ostrevan_bridge");
        install_old(dest);
        const auto before = tree_of(dest);
        // Matched by the end of the path, since the bytes go to a staging folder whose name isn't
        // known here. The slash keeps a longer name that merely ends the same from matching.
        set_file_write_seam(failing_at(QLatin1Char('/') + c.file, c.fault));
        std::error_code error;
        const Status copied = copy(dest, &error);
        set_file_write_seam({});
        EXPECT_FALSE(copied.ok);
        // The place the user knows and the real cause.
        EXPECT_EQ(copied.message,
                  QStringLiteral("Could not write %1/%2: No space left on device").arg(dest, c.file));
        // The cause also comes back as a code, which callers can test without reading the message,
        // and a full disk is not taken for refused access.
        EXPECT_EQ(error, std::errc::no_space_on_device);
        EXPECT_FALSE(_is_permission_error(error));
        EXPECT_EQ(tree_of(dest), before);
        EXPECT_EQ(staging_leftovers(places(dest)), QStringList());

        // The next copy goes through, whole.
        ASSERT_TRUE(copy(dest));
        // The earlier failure leaves nothing that stands in the way, and only_old.py is gone
        // because the new tree takes the place of the old one.
        EXPECT_EQ(tree_of(dest), (std::map<QString, QByteArray>{{"a.py", "new a"},
                                                                {"b.py", QByteArray(64 * 1024, 'n')},
                                                                {"core", "<dir>"},
                                                                {"core/c.py", "new core"}}));
        EXPECT_EQ(staging_leftovers(places(dest)), QStringList());
    }
}

TEST_F(TreeReplaceTest, TheStartClearsWhatAKilledCopyLeft) {
    OtherFileSystem other;
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "beside a host on another file system" : "in the data folder");
        if (elsewhere && !other.usable(home.path())) continue;
        const QString root = elsewhere ? other.dir.path() : home.path();
        const QString dest = root + QStringLiteral("/killed/hosts/ostrevan_bridge");
        install_old(dest);
        const auto before = tree_of(dest);
        // The child has its own copy of the memory, so the seam it sets does not reach this
        // process, while both see the same files.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Killed in the middle of the copy, as by SIGKILL from outside.
            set_file_write_seam([](const QString& path, int fd, const char* data, qint64 size) -> qint64 {
                if (path.endsWith(QLatin1String("/b.py"))) {
                    ::write(fd, data, size_t(size / 2));
                    ::raise(SIGKILL);
                }
                return ::write(fd, data, size_t(size));
            });
            // The call should not return. If it does, _exit ends the child without running
            // destructors, which would delete the temporary folders this process still uses, and
            // the signal check below fails.
            copy(dest);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(tree_of(dest), before);
        // Makes sure that the kill struck while a staging folder or record was there; otherwise
        // the clearing below would prove nothing.
        EXPECT_FALSE(staging_leftovers(places(dest)).isEmpty());

        EXPECT_GE(remove_plugin_staging_leftovers(), 1);
        EXPECT_EQ(staging_leftovers(places(dest)), QStringList());
        EXPECT_EQ(tree_of(dest), before);
    }
}

TEST_F(TreeReplaceTest, TheStartPutsBackAnInstallThatAKillLeftMovedAside) {
    // Where the system cannot swap two folders in one step, the earlier
    // install is moved into the staging folder before the new one goes in;
    // a kill between the two leaves it there, recorded.
    const QString dest = home.file(QStringLiteral("hosts/ostrevan_bridge"));
    const QString staging = home.file(QStringLiteral("hosts/.ostrevan-staging-k1ll3d"));
    // The state is built by hand, so it is tried on systems that can swap folders as well: the
    // earlier install in "old", a partly written new one beside it and no folder at the
    // destination. The record has the same id as the staging folder, k1ll3d.
    install_old(staging + QStringLiteral("/old"));
    const auto before = tree_of(staging + QStringLiteral("/old"));
    home.write(QStringLiteral("hosts/.ostrevan-staging-k1ll3d/ostrevan_bridge/a.py"), "new a");
    ASSERT_TRUE(QDir().mkpath(home.context().data_dir + QStringLiteral("/plugin_staging")));
    ASSERT_TRUE(write_json_file(home.context().data_dir + QStringLiteral("/plugin_staging/k1ll3d.json"),
                                Json{{"staging", u8(staging)}, {"target", u8(dest)}}, kJsonPretty));
    // A record that names a folder not of our own making removes nothing.
    home.write(QStringLiteral("hosts/users_folder/mine.py"), "mine");
    // It names the same destination, but its staging folder lacks the .ostrevan-staging- prefix.
    // Trusting the record alone would delete users_folder.
    ASSERT_TRUE(write_json_file(
        home.context().data_dir + QStringLiteral("/plugin_staging/f0r3ign.json"),
        Json{{"staging", u8(home.file(QStringLiteral("hosts/users_folder")))}, {"target", u8(dest)}},
        kJsonPretty));

    remove_plugin_staging_leftovers();

    // The earlier install is back, not the unfinished new one, whose a.py holds "new a".
    EXPECT_EQ(tree_of(dest), before);
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_EQ(home.read(QStringLiteral("hosts/users_folder/mine.py")), "mine");
    // The record that is not ours is kept aside; ours went.
    const QStringList left = QDir(home.context().data_dir + QStringLiteral("/plugin_staging"))
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left[0].startsWith(QStringLiteral("f0r3ign.json.unreadable-"))) << left[0].toStdString();
}

// A plugin_staging that is a link to a folder of the user's: the start
// sweeps nothing in that folder, moves the link aside, and the next
// install stages in a real folder of its own.
TEST_F(TreeReplaceTest, AStartWithTheStagingFolderALinkLeavesTheLinkedFolderAsItWas) {
    const QString mine = home.file(QStringLiteral("my_notes"));
    // The names are like those a sweep would look for: a record, a staging folder and a
    // half-written temporary file. Only the link tells that they belong to the user.
    home.write(QStringLiteral("my_notes/settings.json"), R"({"mine": true})");
    home.write(QStringLiteral("my_notes/k1ll3d.json"), R"({"staging": "x", "target": "y"})");
    home.write(QStringLiteral("my_notes/.ostrevan-staging-k1ll3d/a.py"), "mine too");
    home.write(QStringLiteral("my_notes/draft.json.tmp-3k9x0q1z7b2m"), "half");
    const auto before = tree_of(mine);
    const QString records = home.context().data_dir + QStringLiteral("/plugin_staging");
    // Only the data folder is made, since the link itself takes the name plugin_staging and could
    // not be created over an existing folder.
    ASSERT_TRUE(QDir().mkpath(home.context().data_dir));
    ASSERT_TRUE(QFile::link(mine, records));

    remove_plugin_staging_leftovers();

    EXPECT_EQ(tree_of(mine), before);
    const QFileInfo now(records);
    // isDir follows links, so the link left in place would pass it; the second test is what shows
    // a real folder.
    EXPECT_TRUE(now.isDir() && !now.isSymLink());
    const QStringList aside =
        QDir(home.context().data_dir)
            .entryList({QStringLiteral("plugin_staging.not-ours-*")}, QDir::AllEntries | QDir::System);
    ASSERT_EQ(aside.size(), 1);
    // The link was renamed and not resolved or removed, so it still leads to the user's folder.
    EXPECT_EQ(QFileInfo(home.context().data_dir + QLatin1Char('/') + aside[0]).symLinkTarget(), mine);

    const QString dest = home.file(QStringLiteral("hosts/ostrevan_bridge"));
    ASSERT_TRUE(copy(dest));
    EXPECT_EQ(tree_of(mine), before);
}

}  // namespace
}  // namespace ostrevan::test
