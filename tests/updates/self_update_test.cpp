// The manager's self-update: the Linux replacement against the stand-in
// update server, and the macOS staging and swap and the Windows hand-over
// rules, all on plain folders here (a fake hdiutil on PATH).
#include "manager/updates/self_update.h"
#include "manager/app/files.h"
#include "tests/updates/updater_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrevan::test {
namespace {

namespace fs = std::filesystem;

// The mode is set after the write with an explicit permissions call, so the umask can't change it
// and tests can compare modes exactly. Missing parent folders are made and an existing file is
// truncated. The ASSERT leaves only this helper, not the calling test; a failed permissions call
// throws.
void write_file(const QString& path, const QByteArray& bytes, int mode = 0644) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    fs::permissions(path.toStdString(), fs::perms(mode));
}

// The target is stored as given and never resolved, so a relative target such as "A" stays
// relative to the link's own folder, and a dangling link can be made too. An entry already at the
// path makes create_symlink throw.
void make_link(const QString& path, const QString& target) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    fs::create_symlink(target.toStdString(), path.toStdString());
}

// The error_code form gives an empty string when the path is missing or is no link. A copy that
// turned a link into a folder or file then shows up as a failed comparison, not as an exception.
QString link_target(const QString& path) {
    std::error_code ec;
    return QString::fromStdString(fs::read_symlink(path.toStdString(), ec).string());
}

// Hidden and system entries are listed too, because temporaries and swap folders have names that
// start with a dot and would otherwise go unnoticed. Sorting by name lets callers compare the
// whole list. A folder that does not exist gives an empty list as well.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// A program that records how it was started: its name, the restart marker
// and its arguments.
QByteArray recording_program(const QString& marker, const char* name) {
    // The two-argument arg() fills both places in one pass, so a percent sign in the marker's path
    // is not taken for a placeholder. The shell expands the variable and the arguments only when
    // the program runs: the name "new", started with the marker set to 1 and no arguments, leaves
    // "new wait=1 args=" and a newline.
    return QStringLiteral("#!/bin/sh\necho \"%1 wait=$OSTREVAN_RESTART_WAIT args=$*\" > '%2'\n")
        .arg(QLatin1String(name), marker)
        .toUtf8();
}

// Fixture that points the self-update at a throwaway program below the test's home. The seams,
// TMPDIR and PATH belong to the whole process, so SetUp saves or sets them and TearDown puts them
// back. Tests may change any of the three in between without restoring them.
class SelfUpdateTest : public UpdaterTest {
protected:
    // The base fixture is set up first and torn down last, so the changes made here lie wholly
    // within its lifetime.
    void SetUp() override {
        UpdaterTest::SetUp();
        saved_tmp_ = qgetenv("TMPDIR");
        // qgetenv gives an empty array both for an unset variable and for one set to nothing. This
        // flag keeps the two apart, so that TearDown can unset TMPDIR where it was not set before.
        had_tmp_ = qEnvironmentVariableIsSet("TMPDIR");
        saved_path_ = qgetenv("PATH");
        QDir().mkpath(tmp());
        qputenv("TMPDIR", tmp().toUtf8());
        exe = home.file(QStringLiteral("app/ostrevan-manager"));
        // This program only exits and never writes the marker file, so a marker that appears must
        // come from a build a test supplied. Its mode of 0755 is also what later checks expect the
        // replacement to carry.
        write_file(exe, "#!/bin/sh\nexit 0\n", 0755);
        set_seams({});
    }
    void TearDown() override {
        // The installed seam holds a lambda that captures this fixture, so it has to be gone
        // before the fixture is destroyed.
        set_self_update_seams({});
        if (had_tmp_) {
            qputenv("TMPDIR", saved_tmp_);
        } else {
            qunsetenv("TMPDIR");
        }
        qputenv("PATH", saved_path_);
        UpdaterTest::TearDown();
    }

    // The executable is always the test's copy; `move` may stand in for the
    // real move.
    void set_seams(std::function<Status(const QString&, const QString&)> move) {
        // Built from an empty struct on each call, so a step or exchange seam set earlier is
        // dropped as well. A test that needs one of those calls this first, then reads the seams
        // back, adds its own and installs them again; the other order would lose the addition.
        SelfUpdateSeams seams;
        // The path is read when the seam is called, not when it is installed, so a test can point
        // `exe` at another program later without setting the seams again.
        seams.current_executable = [this] { return exe; };
        seams.move = std::move(move);
        set_self_update_seams(seams);
    }

    QString tmp() const { return home.file(QStringLiteral("tmp")); }
    // Matches by the start of the name, since the rest of a temporary folder's name differs from
    // run to run. Looks only directly below the test's TMPDIR.
    QStringList temp_folders(const QString& prefix) const {
        return QDir(tmp()).entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden);
    }
    QString marker() const { return home.file(QStringLiteral("started.txt")); }
    // The started program runs on its own and may write its marker after the call under test has
    // returned, so this polls for up to ten seconds. The whole file has to match, which means a
    // half-written marker or one from an earlier start just keeps the wait going.
    bool started_as(const QByteArray& line) const {
        return QTest::qWaitFor([&] { return bytes_of(marker()) == line + '\n'; }, 10000);
    }
    QString manager_url(const QString& file) const {
        return server.url() + QLatin1String(kUpdateManagerPackage) + QLatin1Char('/') + file;
    }

    // A fake hdiutil: an "image" is a file naming the folder it holds.
    void install_fake_hdiutil() {
        // Each call is logged before anything else, so a failed attach is on record too. In an
        // attach, $2 is the image and $4 the folder after -mountpoint; `cp -a` keeps modes and
        // links. A detach empties the mount folder but leaves the folder itself, as an unmount
        // does, so removing it remains the job of the code under test.
        const QString bin = home.file(QStringLiteral("bin"));
        write_file(
            bin + QStringLiteral("/hdiutil"),
            QStringLiteral("#!/bin/sh\n"
                           "echo \"$*\" >> '%1'\n"
                           "case \"$1\" in\n"
                           "attach)\n"
                           "  src=$(cat \"$2\")\n"
                           "  [ -d \"$src\" ] || { echo 'hdiutil: attach failed - image not recognized' >&2; "
                           "exit 1; }\n"
                           "  cp -a \"$src/.\" \"$4/\" ;;\n"
                           "detach)\n"
                           "  find \"$2\" -mindepth 1 -delete ;;\n"
                           "esac\n")
                .arg(hdiutil_log())
                .toUtf8(),
            0755);
        // Put in front of the saved PATH, not in its place: the fake wins over a real hdiutil,
        // while the script still finds cat, cp and find.
        qputenv("PATH", (bin + QLatin1Char(':')).toUtf8() + saved_path_);
    }
    QString hdiutil_log() const { return home.file(QStringLiteral("hdiutil.log")); }

    // A bundle with its executable, an inner framework link and a marker.
    void make_bundle(const QString& bundle, const QByteArray& exe_bytes, QString name = {}) {
        // Without a name the executable is called after the bundle: "Alpha.app" gets
        // Contents/MacOS/Alpha. Callers pass a name when the folder is called something else, as
        // with candidate.app.
        if (name.isEmpty()) name = QFileInfo(bundle).completeBaseName();
        write_file(bundle + QStringLiteral("/Contents/MacOS/") + name, exe_bytes, 0755);
        write_file(bundle + QStringLiteral("/Contents/Frameworks/Q.framework/Versions/A/Q"), "library");
        // A relative link, as frameworks have them. Copies and moves must carry it over as a link;
        // following it would duplicate the library folder, and link_target would then give an
        // empty string.
        make_link(bundle + QStringLiteral("/Contents/Frameworks/Q.framework/Versions/Current"),
                  QStringLiteral("A"));
    }

    // Why `other` cannot stand for another file system than the home; null
    // when it can.
    const char* not_another_file_system(const QTemporaryDir& other) const {
        // The folder is invalid when it could not be created, for instance on a system without
        // /dev/shm.
        if (!other.isValid()) return "no /dev/shm here";
        struct stat a {
        }, b{};
        ::stat(home.path().toLocal8Bit().constData(), &a);
        ::stat(other.path().toLocal8Bit().constData(), &b);
        // A rename works only within one device, so equal device numbers would mean that the
        // copying path is never taken and the test would show nothing. The text returned becomes
        // the reason for the skip.
        return a.st_dev == b.st_dev ? "/dev/shm is on the same file system" : nullptr;
    }

    // The program that the code under test takes for the running one.
    QString exe;

private:
    QByteArray saved_tmp_;
    bool had_tmp_ = false;
    QByteArray saved_path_;
};

// ---- Linux, end to end against the stand-in ----

TEST_F(SelfUpdateTest, TheVerifiedBuildReplacesTheProgramAndIsStarted) {
    // The expected hash is passed in upper case below while sha256_hex makes the text it is
    // derived from, so the comparison has to ignore case for this update to be applied.
    const QByteArray build = recording_program(marker(), "new");
    server.set_package(kUpdateManagerPackage, "ostrevan-manager-3.1.0", build.toStdString());
    std::vector<std::pair<qint64, qint64>> progress;
    download_and_apply_update(manager_url(QStringLiteral("ostrevan-manager-3.1.0")),
                              QString::fromStdString(sha256_hex(build.toStdString())).toUpper(),
                              [&](qint64 bytes, qint64 total) { progress.emplace_back(bytes, total); });

    EXPECT_EQ(bytes_of(exe), build);
    EXPECT_EQ(file_mode(exe), 0755);  // the old program's mode
    EXPECT_FALSE(QFileInfo::exists(exe + QStringLiteral(".bak")));
    // The listing includes hidden names, so this also rules out a temporary left beside the
    // program.
    EXPECT_EQ(entries(home.file(QStringLiteral("app"))), QStringList{QStringLiteral("ostrevan-manager")});
    ASSERT_FALSE(progress.empty());
    // The last report has to give the full size for both numbers, so a progress display ends at
    // exactly 100 percent.
    EXPECT_EQ(progress.back(), std::make_pair(qint64(build.size()), qint64(build.size())));
    // The download folder stays; its package has moved into place.
    const QStringList downloads = temp_folders(QStringLiteral("bridge_manager_update_"));
    // A successful update leaves its one download folder in place but empty, which shows that the
    // package was moved and not copied. A hash mismatch, by contrast, removes the folder.
    ASSERT_EQ(downloads.size(), 1);
    EXPECT_TRUE(entries(tmp() + QLatin1Char('/') + downloads.first()).isEmpty());
    // Started with the marker that lets it wait for the old one's lock.
    EXPECT_TRUE(started_as("new wait=1 args="));
}

// The hash is checked before anything touches the program: a wrong one ends in an exception, with
// the program, its folder and the temporary folder as they were before.
TEST_F(SelfUpdateTest, AHashMismatchLeavesTheProgramByteIdentical) {
    const QByteArray old = bytes_of(exe);
    const std::string build = recording_program(marker(), "new").toStdString();
    server.set_package(kUpdateManagerPackage, "ostrevan-manager-3.1.0", build);
    // A well-formed hash of other content, so the failure comes from the comparison and not from
    // the shape of the value.
    const std::string wrong = sha256_hex("something else");
    try {
        download_and_apply_update(manager_url(QStringLiteral("ostrevan-manager-3.1.0")),
                                  QString::fromStdString(wrong));
        ADD_FAILURE() << "applied despite the wrong hash";
    } catch (const std::runtime_error& e) {
        // The message shows only the first 16 hex digits of each hash, the expected one first.
        EXPECT_EQ(std::string(e.what()), "Hash mismatch: expected " + wrong.substr(0, 16) + "..., got " +
                                             sha256_hex(build).substr(0, 16) + "...");
    }
    // A mismatch is final: the package is asked for once and not downloaded again.
    EXPECT_EQ(server.requests_to(kUpdateManagerPackage).size(), 1u);
    EXPECT_EQ(bytes_of(exe), old);
    EXPECT_EQ(entries(home.file(QStringLiteral("app"))), QStringList{QStringLiteral("ostrevan-manager")});
    EXPECT_TRUE(temp_folders(QStringLiteral("bridge_manager_update_")).isEmpty());
}

TEST_F(SelfUpdateTest, AReplacementInterruptedAtAnyStepLeavesAWholeProgram) {
    // The new build goes through a temporary beside the program, renamed
    // over it; whether the disk fills, a step fails or a kill comes, the
    // program's path holds the old or the new build whole, and what a kill
    // leaves beside it goes at the next start.
    enum class Then { Fails, Killed };
    // One way to interrupt _simple_replace. Without `at` the write seam interrupts the copy; with
    // it the step seam stops at that step. A failure runs in this process and must be reported; a
    // kill needs a child process.
    struct Case {
        const char* name;
        std::optional<ReplaceStep> at;  // nothing: while the copy writes
        Then then;
        bool full_disk;  // while writing: no room at all, else a short write first
        bool becomes_new;
    };
    // Only the case killed after the rename ends with the new build, because the rename is the
    // moment at which the program changes. Everything before it must leave the old one.
    const Case cases[] = {
        {"the disk fills during the copy", std::nullopt, Then::Fails, true, false},
        {"a write comes up short during the copy", std::nullopt, Then::Fails, false, false},
        {"a failure between the copy and the rename", ReplaceStep::Copied, Then::Fails, false, false},
        {"killed during the copy", std::nullopt, Then::Killed, false, false},
        {"killed between the copy and the rename", ReplaceStep::Copied, Then::Killed, false, false},
        {"killed after the rename", ReplaceStep::Renamed, Then::Killed, false, true},
    };
    const QByteArray old = bytes_of(exe);
    // The padding makes the build large, so that a copy cut short is clearly not the whole. It
    // follows the script's last newline and is one long comment to the shell, so the build would
    // still run.
    const QByteArray build = recording_program(marker(), "new") + QByteArray(256 * 1024, '#');
    const QString app = home.file(QStringLiteral("app"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for each case, since a completed rename leaves the new build
        // at the program's path and may have used up the package.
        write_file(exe, old, 0755);
        const QString package = home.file(QStringLiteral("download/ostrevan-manager-3.1.0"));
        // The package has no execute bit, so the 0755 checked after each case can't have come from
        // it.
        write_file(package, build, 0644);
        // The write seam sees the program's own path: a temporary is written
        // under it.
        auto interrupt = [&c] {
            // SIGKILL cannot be caught, so no destructor or handler gets to clean up, just as in a
            // real kill. The cases that expect it run in the forked child; here in the parent it
            // would end the whole test program.
            if (c.then == Then::Killed) ::raise(SIGKILL);
        };
        if (!c.at) {
            // The seam is stored as a copyable function object, so the call counter sits behind a
            // shared pointer: all copies count together, and the lambda needs no mutable state of
            // its own.
            set_file_write_seam([&c, interrupt, calls = std::make_shared<int>(0)](
                                    const QString& path, int fd, const char* data, qint64 size) -> qint64 {
                // Only writes meant for the program are disturbed; any other file goes through to
                // the real write.
                if (!path.endsWith(QLatin1String("/app/ostrevan-manager")))
                    return ::write(fd, data, size_t(size));
                // Mimics a write call on a full disk: minus one with errno set, and not one byte
                // written.
                if (c.full_disk) {
                    errno = ENOSPC;
                    return -1;
                }
                // The first call really writes a third of its data, so a cut temporary lies on the
                // disk. For 300 bytes that is 100 written and reported; the next call then either
                // kills the process or returns 0, which the copy must treat as a failure and not
                // try for ever.
                if ((*calls)++ == 0) return ::write(fd, data, size_t(size / 3));
                interrupt();
                return 0;
            });
        } else {
            // Starts from the seams in force, so that the executable stays the test's copy, and
            // adds only the step.
            SelfUpdateSeams seams = self_update_seams();
            seams.step = [&c, interrupt](ReplaceStep step, const QString&) {
                // The seam is asked at more than one step; those before the chosen one must
                // succeed for the replacement to get that far.
                if (step != *c.at) return Status::success();
                // In a killed case this does not return. Otherwise the failure below is handed
                // back, and its text has to reach the caller unchanged.
                interrupt();
                return Status::failure(QStringLiteral("Injected: stopped here"));
            };
            set_self_update_seams(seams);
        }
        if (c.then == Then::Killed) {
            // The child gets a copy of the seams and shares only the disk with the parent, so the
            // kill ends the replacement and leaves the test to look at the files. Should the kill
            // not come, the child leaves through _exit, without running the test framework's own
            // shutdown, and the signal check below fails.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    _simple_replace(package, exe);
                } catch (...) {
                }
                ::_exit(0);
            }
            int status = 0;
            // Waiting also reaps the child. Until then its process id still exists, and the
            // clean-up further down removes only the temporaries of processes that have ended.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            try {
                _simple_replace(package, exe);
                ADD_FAILURE() << "no failure reported";
            } catch (const std::runtime_error& e) {
                // Both ways of failing during the copy give the same text: a write that returns 0
                // is reported as a full disk too. The message names the program's path and not the
                // temporary.
                const QString expected =
                    c.at ? QStringLiteral("Injected: stopped here")
                         : QStringLiteral("Could not write %1: No space left on device").arg(exe);
                EXPECT_EQ(QString::fromUtf8(e.what()), expected);
            }
            // Nothing beside the program, and the download is still there.
            EXPECT_EQ(entries(app), QStringList{QStringLiteral("ostrevan-manager")});
            EXPECT_EQ(bytes_of(package), build);
        }
        // The write seam is cleared and the step seam dropped before the clean-up runs.
        // set_seams({}) is used and not a bare reset, because the clean-up has to look beside the
        // test's program and not beside the test binary.
        set_file_write_seam({});
        set_seams({});
        EXPECT_EQ(bytes_of(exe), c.becomes_new ? build : old);
        // This holds even for the kill right after the rename, when nothing could run any more to
        // correct the mode. It must therefore be right by the time that step is reached.
        EXPECT_EQ(file_mode(exe), 0755);

        // A failure has already cleaned up after itself, so this matters for the kills, whose
        // temporary is still there. It must go without the program itself being touched.
        remove_self_update_leftovers();
        EXPECT_EQ(entries(app), QStringList{QStringLiteral("ostrevan-manager")});
        EXPECT_EQ(bytes_of(exe), c.becomes_new ? build : old);
    }
    // _simple_replace only replaces; it starts nothing, not even when the new build is in place.
    EXPECT_FALSE(QFileInfo::exists(marker()));
}

TEST_F(SelfUpdateTest, TheStartRemovesOnlyTheTemporariesOfEndedReplacements) {
    const QString app = home.file(QStringLiteral("app"));
    // The full name of a temporary is this prefix, then the process id, a dash and a suffix. For
    // this program the prefix is ".ostrevan-manager.update-".
    const QString prefix = app + QLatin1Char('/') + replacement_temp_prefix(exe);
    // A process that has ended: its own child, reaped.
    const pid_t ended = ::fork();
    // The child ends at once and is reaped below, which gives an id that was real but no longer
    // belongs to a running process.
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const QString own = QString::number(QCoreApplication::applicationPid());
    // Four files, of which only the first may go. The others each break one condition: the process
    // still runs, the part after the prefix is no number, or the name belongs to another program.
    write_file(prefix + QString::number(ended) + QStringLiteral("-a1"), "cut");
    write_file(prefix + own + QStringLiteral("-b2"), "this process's own");
    write_file(app + QStringLiteral("/.ostrevan-manager.update-notapid"), "not ours");
    write_file(app + QStringLiteral("/.other.update-") + QString::number(ended) + QStringLiteral("-c3"),
               "another's");
    // The return value is the number of files removed.
    EXPECT_EQ(remove_self_update_leftovers(), 1);
    EXPECT_EQ(entries(app),
              (QStringList{QStringLiteral(".ostrevan-manager.update-") + own + QStringLiteral("-b2"),
                           QStringLiteral(".ostrevan-manager.update-notapid"),
                           QStringLiteral(".other.update-") + QString::number(ended) + QStringLiteral("-c3"),
                           QStringLiteral("ostrevan-manager")}));
}

TEST_F(SelfUpdateTest, ADownloadOnAnotherFileSystemIsCopiedBesideTheProgram) {
    QTemporaryDir other(QStringLiteral("/dev/shm/ostrevan_download_XXXXXX"));
    if (const char* why = not_another_file_system(other)) GTEST_SKIP() << why;
    // Puts the download folder on the other file system, where a plain rename onto the program
    // would fail with EXDEV. TearDown restores the variable.
    qputenv("TMPDIR", other.path().toUtf8());
    const QByteArray build = recording_program(marker(), "new");
    server.set_package(kUpdateManagerPackage, "ostrevan-manager-3.1.0", build.toStdString());
    // Every write into the program's folder is seen: the copy goes there,
    // never straight into the program's path.
    QStringList written;
    // Passes each write on unchanged and only notes the path it was meant for.
    set_file_write_seam([&written](const QString& path, int fd, const char* data, qint64 size) -> qint64 {
        written << path;
        return ::write(fd, data, size_t(size));
    });
    download_and_apply_update(manager_url(QStringLiteral("ostrevan-manager-3.1.0")),
                              QString::fromStdString(sha256_hex(build.toStdString())));
    set_file_write_seam({});
    // A rename writes no bytes, so an entry for the program's path shows that the build was
    // copied. The seam reports the final path even while a temporary is being written.
    EXPECT_TRUE(written.contains(exe));
    EXPECT_EQ(bytes_of(exe), build);
    EXPECT_EQ(entries(home.file(QStringLiteral("app"))), QStringList{QStringLiteral("ostrevan-manager")});
    const QStringList downloads =
        QDir(other.path()).entryList({QStringLiteral("bridge_manager_update_*")}, QDir::Dirs);
    ASSERT_EQ(downloads.size(), 1);  // the download folder stays
    EXPECT_TRUE(started_as("new wait=1 args="));
}

TEST_F(SelfUpdateTest, SimpleReplaceKeepsNoBackup) {
    struct Case {
        const char* name;
        bool destination;   // an old file stands there
        bool stale_backup;  // a backup left by an earlier run
        bool source;        // the new file exists
        int old_mode;       // of the old file
        int new_mode;       // of the replaced file
    };
    // The resulting mode is the old file's, or the new file's 0644 where nothing stood, with the
    // owner's execute bit added: 0644 becomes 0744, while 0755, 0750 and 0700 stay as they are. A
    // mode of 0 in a row is one the case does not use.
    const Case cases[] = {
        {"over an old file", true, false, true, 0644, 0744},
        {"where nothing stood", false, false, true, 0, 0744},
        {"beside a stale backup", true, true, true, 0644, 0744},
        {"without a new file", true, false, false, 0644, 0},
        // A shared install: everyone who could start the old build can
        // start the new one, and no one else.
        {"over a program for everyone", true, false, true, 0755, 0755},
        {"over a program for its group", true, false, true, 0750, 0750},
        {"over a program for its owner", true, false, true, 0700, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder named after it, so files from one can't affect the listing of
        // another.
        const QString dir = home.file(QStringLiteral("replace/") + QLatin1String(c.name));
        const QString destination = dir + QStringLiteral("/program");
        const QString source = dir + QStringLiteral("/incoming");
        if (c.destination) write_file(destination, "old", c.old_mode);
        if (c.stale_backup) write_file(destination + QStringLiteral(".bak"), "older");
        if (c.source) write_file(source, "new", 0644);
        if (c.source) {
            _simple_replace(source, destination);
            EXPECT_EQ(bytes_of(destination), "new");
            EXPECT_EQ(file_mode(destination), c.new_mode);
            // This one comparison covers three things: the incoming file was moved away, no new
            // backup was made, and a stale one was removed.
            EXPECT_EQ(entries(dir), QStringList{QStringLiteral("program")});
        } else {
            // With the new file missing, the call must fail before the old program is touched.
            EXPECT_THROW(_simple_replace(source, destination), std::runtime_error);
            EXPECT_EQ(bytes_of(destination), "old");
            EXPECT_EQ(entries(dir), QStringList{QStringLiteral("program")});
        }
    }
}

TEST_F(SelfUpdateTest, MovesAcrossFileSystemsKeepModesAndLinks) {
    // The download folder often lies on another file system than the program.
    QTemporaryDir other(QStringLiteral("/dev/shm/ostrevan_move_XXXXXX"));
    if (const char* why = not_another_file_system(other)) GTEST_SKIP() << why;

    const QString bundle = home.file(QStringLiteral("from/Ostrevan.app"));
    // A bundle and a single file are both moved, since a folder needs a recursive copy that keeps
    // modes and links for every entry.
    make_bundle(bundle, "exe");
    const QString file = home.file(QStringLiteral("from/ostrevan-manager"));
    write_file(file, "program", 0755);
    ASSERT_TRUE(move_path(bundle, other.path() + QStringLiteral("/Ostrevan.app")));
    ASSERT_TRUE(move_path(file, other.path() + QStringLiteral("/ostrevan-manager")));
    // It is a move even where it has to be done by copying: the sources are gone afterwards.
    EXPECT_TRUE(entries(home.file(QStringLiteral("from"))).isEmpty());
    EXPECT_EQ(bytes_of(other.path() + QStringLiteral("/ostrevan-manager")), "program");
    EXPECT_EQ(file_mode(other.path() + QStringLiteral("/ostrevan-manager")), 0755);
    const QString moved = other.path() + QStringLiteral("/Ostrevan.app/Contents");
    EXPECT_EQ(file_mode(moved + QStringLiteral("/MacOS/Ostrevan")), 0755);
    // The link must arrive as a link with its relative target, so that it points inside the moved
    // bundle and not back to the old place.
    EXPECT_EQ(link_target(moved + QStringLiteral("/Frameworks/Q.framework/Versions/Current")),
              QStringLiteral("A"));
    // A move that cannot complete leaves nothing at the target.
    EXPECT_FALSE(
        move_path(home.file(QStringLiteral("from/missing")), other.path() + QStringLiteral("/missing")));
    EXPECT_FALSE(QFileInfo::exists(other.path() + QStringLiteral("/missing")));
}

TEST_F(SelfUpdateTest, ACopyOntoAFullDiskNamesTheFullDisk) {
    const QString bundle = home.file(QStringLiteral("from/Ostrevan.app"));
    make_bundle(bundle, "exe");
    const QString file = home.file(QStringLiteral("from/ostrevan-manager"));
    write_file(file, "program", 0755);
    // The target folder exists beforehand, so the failure can come only from the writes and not
    // from a missing folder.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("to"))));
    // Refuses every write, whatever the path, so neither the bundle nor the file gets a byte
    // across.
    set_file_write_seam([](const QString&, int, const char*, qint64) -> qint64 {
        errno = ENOSPC;
        return -1;
    });
    // The folder and the single file must both pass on the system's reason, so that a user learns
    // the disk is full and not merely that the copy failed.
    for (const QString& from : {bundle, file}) {
        const Status copied =
            copy_keeping_links(from, home.file(QStringLiteral("to/")) + QFileInfo(from).fileName());
        EXPECT_FALSE(copied) << from.toStdString();
        EXPECT_TRUE(copied.message.contains(QStringLiteral("No space left on device")))
            << copied.message.toStdString();
    }
    set_file_write_seam({});
}

// The name is the last part of the path, without the query and with percent codes decoded.
// Decoding comes before the split, and a backslash counts as a separator: "..%5COstrevan.exe"
// becomes "..\Ostrevan.exe" and then "Ostrevan.exe". An empty name or "..", which would lead out
// of the download folder, gives way to "update_binary".
TEST(SelfUpdateRules, PackageNamesComeFromTheAddressPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://u.example/d/manager/ostrevan-manager-3.1.0", "ostrevan-manager-3.1.0"},
        {"https://u.example/d/manager/", "update_binary"},
        {"https://u.example", "update_binary"},
        {"https://u.example/d/Ostrevan-3.1.0.dmg?sig=abc", "Ostrevan-3.1.0.dmg"},
        {"https://u.example/d/Ostrevan%203.1.0.zip", "Ostrevan 3.1.0.zip"},
        {"https://u.example/d/%2E%2E", "update_binary"},
        {"https://u.example/d/..%5COstrevan.exe", "Ostrevan.exe"},
    };
    for (const auto& [url, name] : cases) {
        EXPECT_EQ(update_package_name(QString::fromLatin1(url)), QString::fromLatin1(name)) << url;
    }
}

// ---- The Windows hand-over ----

TEST(SelfUpdateRules, TheHandOverCommandLine) {
    // The path has spaces in it. The arguments are a list and not one string, so it stays a single
    // element without quoting.
    const QString target = QStringLiteral("C:/Program Files/Ostrevan/Ostrevan.exe");
    EXPECT_EQ(update_handover_arguments(target),
              (QStringList{QStringLiteral("--update"), QStringLiteral("--replace"), target}));
    // Writer and reader of the command line have to agree, since the old program builds it and the
    // new one takes it apart.
    EXPECT_EQ(update_flag_target(update_handover_arguments(target)), target);

    struct Case {
        QStringList arguments;
        std::optional<QString> target;
    };
    // A target is found only when both flags are present and --replace is followed by a value that
    // is neither empty nor the other flag. The order of the two flags does not matter.
    const Case cases[] = {
        {{}, std::nullopt},
        {{QStringLiteral("--update")}, std::nullopt},
        {{QStringLiteral("--update"), QStringLiteral("--replace")}, std::nullopt},
        {{QStringLiteral("--update"), QStringLiteral("--replace"), QString()}, std::nullopt},
        {{QStringLiteral("--update"), QStringLiteral("--replace"), QStringLiteral("--update")}, std::nullopt},
        {{QStringLiteral("--replace"), QStringLiteral("/opt/o/manager")}, std::nullopt},
        {{QStringLiteral("--replace"), QStringLiteral("/opt/o/manager"), QStringLiteral("--update")},
         QStringLiteral("/opt/o/manager")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_flag_target(c.arguments), c.target)
            << c.arguments.join(QLatin1Char(' ')).toStdString();
    }
}

// The copy, the pause and the start are all replaced by lambdas, so the retry rule is tested
// without files, processes or real waiting.
TEST(SelfUpdateRules, TheReplacerRetriesABusyTargetThenStartsItAnyway) {
    using O = CopyOutcome;
    struct Case {
        const char* name;
        std::vector<O> outcomes;  // the last repeats
        int copies;
        int waits;
        bool copied;
    };
    // A busy target is tried 20 times with a pause between tries and none after the last, hence 19
    // waits, or 9.5 seconds at 500 ms each. Any outcome other than busy ends the loop at once.
    const Case cases[] = {
        {"copied at once", {O::Copied}, 1, 0, true},
        {"busy while the old one ends", {O::Busy, O::Busy, O::Copied}, 3, 2, true},
        {"busy for good", {O::Busy}, 20, 19, false},
        {"another error is not retried", {O::Busy, O::Failed}, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int copies = 0;
        std::vector<std::chrono::milliseconds> waits;
        QStringList started;
        ReplacerSteps steps;
        steps.copy = [&](const QString& source, const QString& target, QString* error) {
            EXPECT_EQ(source, QStringLiteral("/tmp/bridge_manager_update_x/Ostrevan.exe"));
            EXPECT_EQ(target, QStringLiteral("/opt/o/Ostrevan.exe"));
            *error = QStringLiteral("in use");
            // The index stops at the last outcome, so a single Busy answers every try. The list
            // must not be empty, or size() - 1 would wrap around.
            return c.outcomes[std::min<size_t>(size_t(copies++), c.outcomes.size() - 1)];
        };
        steps.wait = [&](std::chrono::milliseconds pause) { waits.push_back(pause); };
        steps.start = [&](const QString& target) {
            // The start is recorded before it throws. The exception must not leave run_replacer,
            // and the result still tells only whether the copy succeeded.
            started << target;
            throw std::runtime_error("a start that fails is only logged");
        };
        EXPECT_EQ(run_replacer(QStringLiteral("/tmp/bridge_manager_update_x/Ostrevan.exe"),
                               QStringLiteral("/opt/o/Ostrevan.exe"), steps),
                  c.copied);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(waits,
                  std::vector<std::chrono::milliseconds>(size_t(c.waits), std::chrono::milliseconds(500)));
        // Started exactly once and from the target's path in every case, even when the copy
        // failed: the user then gets the old program back and is not left with none.
        EXPECT_EQ(started, QStringList{QStringLiteral("/opt/o/Ostrevan.exe")});
    }
}

TEST_F(SelfUpdateTest, TheReplacerCopyKeepsModeAndTimeAndLeavesNoPart) {
    const QString source = home.file(QStringLiteral("download/Ostrevan"));
    const QString target = home.file(QStringLiteral("app/ostrevan-manager"));
    write_file(source, "new build", 0750);
    // Two days before the time of an existing file, so a copy that merely got the current time
    // could not pass the comparison.
    const auto stamp = fs::last_write_time(exe.toStdString()) - std::chrono::hours(48);
    fs::last_write_time(source.toStdString(), stamp);

    QString error;
    EXPECT_EQ(copy_program_over(source, target, &error), CopyOutcome::Copied) << error.toStdString();
    EXPECT_EQ(bytes_of(target), "new build");
    EXPECT_EQ(file_mode(target), 0750);
    EXPECT_EQ(fs::last_write_time(target.toStdString()), stamp);
    // Whatever the copy used on its way is gone, hidden names included.
    EXPECT_EQ(entries(home.file(QStringLiteral("app"))), QStringList{QStringLiteral("ostrevan-manager")});

    // A missing source is a plain failure and not Busy, so the replacer would not go on retrying
    // it. The target keeps the build from the first copy.
    EXPECT_EQ(copy_program_over(home.file(QStringLiteral("download/missing")), target, &error),
              CopyOutcome::Failed);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(bytes_of(target), "new build");
}

// Here the running program does not replace itself; it starts the downloaded one with the
// hand-over arguments and leaves the file alone.
TEST_F(SelfUpdateTest, WindowsStartsTheDownloadAsTheReplacer) {
    const QString package = home.file(QStringLiteral("download/Ostrevan-3.1.0.exe"));
    write_file(package, recording_program(marker(), "replacer"), 0755);
    const QByteArray old = bytes_of(exe);
    _apply_windows(package);
    // The empty value after "wait=" shows that the replacer is started without the restart marker,
    // unlike a replaced program, which gets 1.
    EXPECT_TRUE(started_as("replacer wait= args=--update --replace " + exe.toUtf8()));
    EXPECT_EQ(bytes_of(exe), old);
}

// ---- macOS ----

TEST(SelfUpdateRules, TheRunningBundleIsTheNearestAppFolder) {
    // The search goes upwards from the executable and stops at the first folder ending in ".app",
    // so a helper inside a bundle yields the helper's own bundle. The path itself counts,
    // ".application" does not match, and no match gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Ostrevan.app/Contents/MacOS/Ostrevan", "/Applications/Ostrevan.app"},
        {"/Users/a/Ostrevan.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper",
         "/Users/a/Ostrevan.app/Contents/Frameworks/Helper.app"},
        {"/Applications/Ostrevan.app", "/Applications/Ostrevan.app"},
        {"/usr/local/bin/ostrevan-manager", ""},
        {"/opt/apps/Ostrevan.application/bin/o", ""},
    };
    for (const auto& [exe, bundle] : cases)
        EXPECT_EQ(running_bundle_of(QString::fromLatin1(exe)), QString::fromLatin1(bundle)) << exe;

    // The kind is judged by the name's ending alone, whatever its case and with a trailing slash
    // allowed. A name without a known ending is unsupported.
    const std::pair<const char*, MacPackageKind> kinds[] = {
        {"/t/Ostrevan-3.1.0.dmg", MacPackageKind::DiskImage},
        {"/t/Ostrevan.DMG", MacPackageKind::DiskImage},
        {"/t/Ostrevan-3.1.0.zip", MacPackageKind::ZipArchive},
        {"/t/Ostrevan.Zip", MacPackageKind::ZipArchive},
        {"/t/Ostrevan.app", MacPackageKind::BundleFolder},
        {"/t/Ostrevan.APP/", MacPackageKind::BundleFolder},
        {"/t/Ostrevan-3.1.0.pkg", MacPackageKind::Unsupported},
        {"/t/update_binary", MacPackageKind::Unsupported},
    };
    for (const auto& [path, kind] : kinds)
        EXPECT_EQ(mac_package_kind(QString::fromLatin1(path)), kind) << path;
}

TEST_F(SelfUpdateTest, BundleSearchAndItsExecutable) {
    const QString root = home.file(QStringLiteral("search"));
    // Makes a folder holding the given bundles as empty directories, which is enough because the
    // search looks only at names and kinds.
    auto tree = [&](const QString& name, const QStringList& bundles) {
        const QString dir = root + QLatin1Char('/') + name;
        QDir().mkpath(dir);
        for (const QString& b : bundles) QDir().mkpath(dir + QLatin1Char('/') + b);
        return dir;
    };
    const QString direct =
        tree(QStringLiteral("direct"),
             {QStringLiteral("Zeta.app"), QStringLiteral("Ostrevan.app"), QStringLiteral("deep/Alpha.app")});
    const QString nested =
        tree(QStringLiteral("nested"),
             {QStringLiteral("dist/b/Ostrevan.app/Contents/Helper.app"), QStringLiteral("dist/a/Alpha.app")});
    const QString none = tree(QStringLiteral("none"), {QStringLiteral("Contents/MacOS")});
    write_file(none + QStringLiteral("/File.app"), "not a folder");
    // The link leads to a real bundle, so only its being a link can keep it out of the result.
    make_link(none + QStringLiteral("/Linked.app"), direct + QStringLiteral("/Ostrevan.app"));
    const QString itself = tree(QStringLiteral("Self.app"), {});

    // `preferred` is the bundle name to choose when there are several; an empty one states no
    // preference.
    struct Case {
        QString dir;
        const char* preferred;
        std::optional<QString> found;
    };
    // Within one level the preferred name wins, otherwise the first in order. In `nested`,
    // "Ostrevan.app" is taken from dist/b although dist/a comes first, while "Helper.app" exists
    // only inside another bundle, so the search falls back to dist/a/Alpha.app.
    const Case cases[] = {
        {direct, "", direct + QStringLiteral("/Ostrevan.app")},  // direct ones first, in name order
        {direct, "Zeta.app", direct + QStringLiteral("/Zeta.app")},
        {direct, "Alpha.app",
         direct + QStringLiteral("/Ostrevan.app")},  // deeper ones only when none is direct
        {nested, "Ostrevan.app", nested + QStringLiteral("/dist/b/Ostrevan.app")},
        {nested, "Helper.app",
         nested + QStringLiteral("/dist/a/Alpha.app")},  // a bundle's insides are no candidates
        {none, "Linked.app", std::nullopt},              // neither files nor links
        {itself, "", itself},
        {root + QStringLiteral("/missing"), "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_find_bundled_app(c.dir, QString::fromLatin1(c.preferred)), c.found)
            << c.dir.toStdString() << " " << c.preferred;
    }

    const QString bundle = home.file(QStringLiteral("exe/Ostrevan.app"));
    // With no file named after the bundle, another one in Contents/MacOS is taken. Once
    // Contents/MacOS/Ostrevan exists beside it, that one is chosen.
    write_file(bundle + QStringLiteral("/Contents/MacOS/launcher"), "x", 0755);
    EXPECT_EQ(_resolve_app_executable(bundle), bundle + QStringLiteral("/Contents/MacOS/launcher"));
    write_file(bundle + QStringLiteral("/Contents/MacOS/Ostrevan"), "x", 0755);
    EXPECT_EQ(_resolve_app_executable(bundle), bundle + QStringLiteral("/Contents/MacOS/Ostrevan"));
    const QString empty = home.file(QStringLiteral("exe/Empty.app"));
    // The folder exists but is empty, which must give an error naming the bundle and not an empty
    // path.
    QDir().mkpath(empty + QStringLiteral("/Contents/MacOS"));
    try {
        _resolve_app_executable(empty);
        ADD_FAILURE() << "an empty bundle has no executable";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("No executable found inside app bundle: ") + empty);
    }
}

TEST_F(SelfUpdateTest, StagingKeepsModesAndInnerLinks) {
    install_fake_hdiutil();
    const QString packages = home.file(QStringLiteral("packages"));
    auto write_zip = [&](const char* name, const std::vector<ArchiveMember>& members) {
        const QString path = packages + QLatin1Char('/') + QLatin1String(name);
        write_file(path, QByteArray::fromStdString(make_zip(members)));
        return path;
    };
    // An image's folder, named by the file that stands for it.
    auto write_image = [&](const char* name, const QStringList& bundles) {
        // The image file holds nothing but the path of this folder, which the fake hdiutil reads
        // and copies to the mount point.
        const QString content = packages + QStringLiteral("/image-") + QLatin1String(name);
        QDir().mkpath(content);
        // Each executable contains its bundle's name, so the staged content tells which of several
        // bundles was chosen.
        for (const QString& b : bundles) make_bundle(content + QLatin1Char('/') + b, b.toUtf8());
        const QString path = packages + QLatin1Char('/') + QLatin1String(name);
        write_file(path, content.toUtf8());
        return path;
    };
    // The bundle lies two folders deep, so the search below the top level is used on the unpacked
    // archive as well.
    const std::string prefix = "dist/inner/Ostrevan.app/Contents/";
    const QString deep_zip =
        write_zip("Ostrevan-3.1.0.zip",
                  {{prefix + "MacOS/Ostrevan", "Ostrevan.app", ArchiveMember::File, "", 0755},
                   {prefix + "Frameworks/Q.framework/Versions/A/Q", "library"},
                   {prefix + "Frameworks/Q.framework/Versions/Current", "", ArchiveMember::Symlink, "A"},
                   {prefix + "Frameworks/Q.framework/Q", "", ArchiveMember::Symlink, "Versions/Current/Q"}});
    const QString bare_zip = write_zip("bare.zip", {{"readme.txt", "no bundle"}});
    // The archive also holds a valid bundle, so the refusal is due to the entry that leads out of
    // the target folder and not to a missing bundle.
    const QString hostile_zip =
        write_zip("hostile.zip", {{"Ostrevan.app/Contents/MacOS/Ostrevan", "x"}, {"../evil", "x"}});
    const QString two_bundles =
        write_image("Ostrevan-3.1.0.dmg", {QStringLiteral("Alpha.app"), QStringLiteral("Ostrevan.app")});
    const QString no_bundle = write_image("Empty.dmg", {});
    const QString unreadable = packages + QStringLiteral("/Broken.dmg");
    // The path in this image names no folder, so the fake attach prints its error and exits with
    // status 1.
    write_file(unreadable, "/nowhere");
    const QString folder = packages + QStringLiteral("/New.APP");
    make_bundle(folder, "New.app");
    write_file(packages + QStringLiteral("/Ostrevan-3.1.0.pkg"), "xar!");

    struct Case {
        QString package;
        QByteArray exe;  // what the staged bundle's executable holds
        QString error;   // or the failure
        bool mounted;    // an image was attached and detached
    };
    // In the unreadable image's row `mounted` is true although the attach fails: a detach is still
    // expected after it, in case something was mounted half-way. The expected error joins the exit
    // status with what hdiutil wrote to its error output.
    const Case cases[] = {
        {deep_zip, "Ostrevan.app", {}, false},
        {bare_zip, {}, QStringLiteral("Update archive does not contain a .app bundle."), false},
        {hostile_zip, {}, QStringLiteral("Blocked path traversal in ZIP: ../evil"), false},
        {two_bundles, "Ostrevan.app", {}, true},
        {no_bundle, {}, QStringLiteral("Update image does not contain a .app bundle."), true},
        {unreadable,
         {},
         QStringLiteral(
             "hdiutil attach failed (exit status 1): hdiutil: attach failed - image not recognized"),
         true},
        {folder, "New.app", {}, false},
        {packages + QStringLiteral("/Ostrevan-3.1.0.pkg"),
         {},
         QStringLiteral("Unsupported macOS update package: Ostrevan-3.1.0.pkg"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package.toStdString());
        // Clears the log so that the calls counted below belong to this case alone.
        QFile::remove(hdiutil_log());
        QString staged;
        try {
            staged = _stage_mac_app_from_payload(c.package, QStringLiteral("Ostrevan.app"));
            EXPECT_TRUE(c.error.isEmpty());
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.error);
        }
        if (c.error.isEmpty()) {
            // The staged bundle always has this name, whatever it was called in the package; the
            // executable inside keeps its own.
            ASSERT_EQ(QFileInfo(staged).fileName(), QStringLiteral("candidate.app"));
            const QString stage = QFileInfo(staged).absolutePath();
            EXPECT_TRUE(QFileInfo(stage).fileName().startsWith(QStringLiteral("bridge_mac_stage_")));
            // The executable's name is the part before the first dot: "New.app" gives
            // Contents/MacOS/New.
            const QString exe_path = staged + QStringLiteral("/Contents/MacOS/") +
                                     QString::fromUtf8(c.exe).section(QLatin1Char('.'), 0, 0);
            EXPECT_EQ(bytes_of(exe_path), c.exe);
            EXPECT_EQ(file_mode(exe_path), 0755);
            const QString framework = staged + QStringLiteral("/Contents/Frameworks/Q.framework");
            EXPECT_EQ(link_target(framework + QStringLiteral("/Versions/Current")), QStringLiteral("A"));
            // Read through the link, so the link has to work in the staged copy and not just have
            // the right text.
            EXPECT_EQ(bytes_of(framework + QStringLiteral("/Versions/Current/Q")), "library");
            // After a success the stage folder belongs to the caller, who has to remove it. After
            // a failure _stage_mac_app_from_payload must have done so itself, which the checks
            // below cover for both outcomes.
            QDir(stage).removeRecursively();
        }
        EXPECT_TRUE(temp_folders(QStringLiteral("bridge_mac_stage_")).isEmpty());
        EXPECT_TRUE(temp_folders(QStringLiteral("bridge_dmg_mount_")).isEmpty());
        const QStringList calls =
            QString::fromUtf8(bytes_of(hdiutil_log())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (c.mounted) {
            ASSERT_EQ(calls.size(), 2) << calls.join(QLatin1Char('|')).toStdString();
            // The mount folder has a different name each time, so it is taken from the logged
            // call: the fourth word of "attach <image> -mountpoint <folder> ...". This relies on
            // paths without spaces.
            const QString mount = calls[0].section(QLatin1Char(' '), 3, 3);
            EXPECT_TRUE(QFileInfo(mount).fileName().startsWith(QStringLiteral("bridge_dmg_mount_")));
            EXPECT_EQ(calls[0],
                      QStringLiteral("attach %1 -mountpoint %2 -nobrowse -readonly").arg(c.package, mount));
            // The detach must name the same folder as the attach.
            EXPECT_EQ(calls[1], QStringLiteral("detach %1 -force").arg(mount));
        } else {
            // Archives, folders and unsupported packages must not call hdiutil at all.
            EXPECT_TRUE(calls.isEmpty());
        }
    }
}

TEST_F(SelfUpdateTest, TheBundleSwapRollsBack) {
    const QString apps = home.file(QStringLiteral("Applications"));
    const QString running = apps + QStringLiteral("/Ostrevan.app");
    const QString staged = home.file(QStringLiteral("stage/candidate.app"));
    // One staged bundle serves all the cases, so a swap that moved it instead of copying it would
    // break the next one. The name is passed because the folder is called candidate.app.
    make_bundle(staged, "new", QStringLiteral("Ostrevan"));
    const QString pid = QString::number(QCoreApplication::applicationPid());
    // The new bundle is first copied to this hidden name beside the running one, so that putting
    // it in place needs only renames within one folder. The process id keeps it apart from the
    // names of other processes.
    const QString incoming = apps + QStringLiteral("/.Ostrevan.app.new-") + pid;
    const QString backup = apps + QStringLiteral("/.Ostrevan.app.bak-") + pid;

    using Exchange = std::function<std::error_code(const QString&, const QString&)>;
    // Where the system cannot swap in one step, two moves do it.
    const Exchange cannot = [](const QString&, const QString&) {
        // This code means the system has no exchange, and it is what leads to the two moves.
        return std::make_error_code(std::errc::not_supported);
    };
    // `fails` picks the move to break by its source path; the others are real moves.
    struct Case {
        const char* name;
        std::function<bool(const QString& from)> fails;
        bool swaps;
        bool leftovers;     // swap folders of an earlier run stand there
        Exchange exchange;  // empty: the system's own
    };
    // In the first case every move fails, so success proves that the exchange alone did the work.
    // When the new bundle cannot move in, the old one is already at the backup name and has to be
    // moved back. When the old one cannot move out, only the incoming copy has to be cleared.
    const Case cases[] = {
        {"swapped in one step", [](const QString&) { return true; }, true, true, {}},
        {"the one step fails", [](const QString&) { return true; }, false, false,
         [](const QString&, const QString&) { return std::make_error_code(std::errc::io_error); }},
        {"swapped", [](const QString&) { return false; }, true, true, cannot},
        {"the new one cannot move in", [&](const QString& from) { return from == incoming; }, false, false,
         cannot},
        {"the old one cannot move out", [&](const QString& from) { return from == running; }, false, false,
         cannot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh old bundle, as a successful swap before it leaves the new
        // one here.
        QDir(running).removeRecursively();
        make_bundle(running, "old");
        // Leftovers under exactly the names this process will use. They must be cleared first, or
        // the copy would mix with them and the backup's place would be taken.
        if (c.leftovers) {
            write_file(incoming + QStringLiteral("/stale"), "x");
            write_file(backup + QStringLiteral("/stale"), "x");
        }
        set_seams([&](const QString& from, const QString& to) {
            return c.fails(from) ? Status::failure(QStringLiteral("Injected: operation not permitted"))
                                 : move_path(from, to);
        });
        // Read back after set_seams, which has just built a fresh set, so the injected move and
        // the exchange are in force together.
        SelfUpdateSeams seams = self_update_seams();
        seams.exchange = c.exchange;
        set_self_update_seams(seams);
        const bool ok = c.swaps;
        if (ok) {
            _swap_app_bundle(staged, running);
        } else {
            EXPECT_THROW(_swap_app_bundle(staged, running), std::runtime_error);
        }
        const QString executable = running + QStringLiteral("/Contents/MacOS/Ostrevan");
        EXPECT_EQ(bytes_of(executable), ok ? "new" : "old");
        EXPECT_EQ(file_mode(executable), 0755);
        EXPECT_EQ(link_target(running + QStringLiteral("/Contents/Frameworks/Q.framework/Versions/Current")),
                  QStringLiteral("A"));
        // Whether swapped or rolled back, neither the incoming copy nor the backup remains beside
        // the bundle.
        EXPECT_EQ(entries(apps), QStringList{QStringLiteral("Ostrevan.app")});
    }
    EXPECT_EQ(bytes_of(staged + QStringLiteral("/Contents/MacOS/Ostrevan")),
              "new");  // the staged copy is only read
}

TEST_F(SelfUpdateTest, MacAppliesAZipToTheRunningBundleAndStartsIt) {
    const QString apps = home.file(QStringLiteral("Applications"));
    const QString running = apps + QStringLiteral("/Ostrevan.app");
    make_bundle(running, "old");
    // The seam now reports an executable inside a bundle, which makes _apply_mac swap the whole
    // bundle and not a single file.
    exe = running + QStringLiteral("/Contents/MacOS/Ostrevan");
    const QString package = home.file(QStringLiteral("download/Ostrevan-3.1.0.zip"));
    write_file(package,
               QByteArray::fromStdString(make_zip(
                   {{"Ostrevan.app/Contents/MacOS/Ostrevan",
                     recording_program(marker(), "bundle").toStdString(), ArchiveMember::File, "", 0755}})));
    _apply_mac(package);
    // The new bundle's own executable is started, with the marker for a restart and no arguments.
    EXPECT_TRUE(started_as("bundle wait=1 args="));
    EXPECT_EQ(entries(apps), QStringList{QStringLiteral("Ostrevan.app")});
    EXPECT_TRUE(temp_folders(QStringLiteral("bridge_mac_stage_")).isEmpty());

    // Outside a bundle the file itself is replaced.
    exe = home.file(QStringLiteral("bin/Ostrevan"));
    write_file(exe, "old", 0755);
    // The name has no known package ending and would be refused for a bundle; here it is taken as
    // the program itself. Its mode is 0644, so it can be started only because the replacement
    // takes over the old program's execute bits.
    const QString plain = home.file(QStringLiteral("download/Ostrevan-3.1.1"));
    write_file(plain, recording_program(marker(), "plain"), 0644);
    _apply_mac(plain);
    // The marker still holds the bundle's line at first; the wait ends when the second program
    // overwrites it.
    EXPECT_TRUE(started_as("plain wait=1 args="));
    EXPECT_EQ(entries(home.file(QStringLiteral("bin"))), QStringList{QStringLiteral("Ostrevan")});
}

}  // namespace
}  // namespace ostrevan::test
