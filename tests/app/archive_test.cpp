// Archive extraction that refuses hostile members before writing anything,
// the folder swap beside write_file_atomic, and the per-package lock.
#include "manager/app/archive.h"
#include "manager/app/files.h"
#include "manager/app/key_lock.h"
#include "manager/app/native_path.h"
#include "manager/app/url_rules.h"
#include "tests/support/archive_builder.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <atomic>
#include <csignal>
#include <future>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrevan::test {
namespace {

using M = ArchiveMember;

// Each test packs its members into one archive file and extracts it to out/dest. The folder `out`
// in between belongs to the test alone, so a member that climbs one level out of the destination
// shows up there.
class ArchiveTest : public HomeTest {
protected:
    // Zip and tar.gz bytes go under the same name, which says nothing of the format, so the
    // extraction has to tell them apart by content. A later call overwrites the earlier archive.
    QString write_archive(const std::string& bytes) {
        const QString path = home.file(QStringLiteral("pkg.bin"));
        home.write(QStringLiteral("pkg.bin"), QByteArray::fromStdString(bytes));
        return path;
    }
    QString dest() const { return home.file(QStringLiteral("out/dest")); }
    // Lists the names one level down, not the whole tree. QDir::System brings in links that lead
    // nowhere, and a folder that does not exist gives an empty list.
    QStringList everything_below(const QString& root) const {
        QStringList out;
        QDir dir(root);
        for (const QFileInfo& info :
             dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)) {
            out << info.fileName();
        }
        return out;
    }
};

TEST_F(ArchiveTest, HostileMembersAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::vector<M> members;
        const char* blocked;    // nullptr: accepted
        bool tar_only = false;  // zip has no hard links
    };
    // An ordinary ok.txt comes ahead of most hostile members, so a check made member by member
    // while writing would leave it behind. The path ../dest2/evil.txt begins with the text of the
    // destination and is refused only when whole path parts are compared. In "climb through a
    // link", `here` leads to the destination itself, so here/.. is its parent, although shortening
    // the text alone would give the destination. A member below the link `d` is refused even
    // though that link stays inside.
    const std::vector<Case> cases = {
        {"climbs out", {{"ok.txt", "1"}, {"../evil.txt", "x"}}, "../evil.txt"},
        {"climbs out after a folder", {{"ok.txt", "1"}, {"a/../../evil.txt", "x"}}, "a/../../evil.txt"},
        {"absolute", {{"ok.txt", "1"}, {"/tmp/ov_evil_abs2.txt", "x"}}, "/tmp/ov_evil_abs2.txt"},
        {"sibling with the same prefix", {{"ok.txt", "1"}, {"../dest2/evil.txt", "x"}}, "../dest2/evil.txt"},
        {"backslash climb", {{"ok.txt", "1"}, {"..\\evil.txt", "x"}}, "..\\evil.txt"},
        {"link to an absolute path", {{"ok.txt", "1"}, {"etc", "", M::Symlink, "/etc"}}, "etc"},
        {"link climbing out", {{"ok.txt", "1"}, {"a/up", "", M::Symlink, "../../.."}}, "a/up"},
        {"write through a link", {{"d", "", M::Symlink, "sub"}, {"d/x.txt", "x"}}, "d/x.txt"},
        {"climb through a link", {{"here", "", M::Symlink, "."}, {"q", "", M::Symlink, "here/.."}}, "q"},
        {"hard link outside", {{"ok.txt", "1"}, {"h", "", M::Hardlink, "../../outside.txt"}}, "h", true},
        {"climbs but stays inside", {{"a/../b.txt", "b"}}, nullptr},
        {"link that stays inside",
         {{"sub/x.txt", "x"}, {"sub/link", "", M::Symlink, "../sub/x.txt"}},
         nullptr},
    };
    for (const bool zip : {true, false}) {
        for (const Case& c : cases) {
            if (zip && c.tar_only) continue;
            SCOPED_TRACE(std::string(zip ? "zip " : "tar.gz ") + c.what);
            // Starts each case without the files of the one before. It also removes the
            // destination, so the `dest` found after a refusal was made by that very extraction.
            QDir(home.file(QStringLiteral("out"))).removeRecursively();
            const QString archive = write_archive(zip ? make_zip(c.members) : make_tar_gz(c.members));
            const Status done = extract_archive(archive, dest());
            if (c.blocked) {
                EXPECT_FALSE(done.ok);
                // The zip reader turns a name's backslashes into slashes.
                QString expected = QStringLiteral("Blocked path traversal in %1: ")
                                       .arg(zip ? QStringLiteral("ZIP") : QStringLiteral("TAR")) +
                                   QString::fromUtf8(c.blocked);
                if (zip) expected.replace(QLatin1Char('\\'), QLatin1Char('/'));
                EXPECT_EQ(done.message, expected);
                // Empty means that ok.txt is missing too: the refusal comes before the first
                // member is written.
                EXPECT_TRUE(everything_below(dest()).isEmpty())
                    << everything_below(dest()).join(',').toStdString();
                // Nothing stands beside the destination either, such as evil.txt or dest2. The
                // empty destination folder itself is made even when the archive is refused.
                EXPECT_EQ(everything_below(home.file(QStringLiteral("out"))),
                          QStringList{QStringLiteral("dest")});
            } else {
                EXPECT_TRUE(done.ok) << done.message.toStdString();
            }
        }
    }
    // Checked after the loop, for both formats at once, since an absolute path would land outside
    // the test's home.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/ov_evil_abs2.txt")));
}

TEST_F(ArchiveTest, ZipMembersKeepTheirModesAndInsideLinks) {
    const QString archive = write_archive(make_zip({{"bin/", "", M::Dir, "", 0755},
                                                    {"bin/tool", "#!/bin/sh\n", M::File, "", 0755},
                                                    {"bin/setuid", "x", M::File, "", 04755},
                                                    {"data.txt", "d", M::File, "", 0640},
                                                    {"a/../b.txt", "b"},
                                                    {"bin/alias", "", M::Symlink, "tool"}}));
    // The check also works on its own, before the destination exists.
    ASSERT_TRUE(check_archive_members(archive, dest()).ok);
    const Status done = extract_archive(archive, dest());
    ASSERT_TRUE(done.ok) << done.message.toStdString();
    EXPECT_EQ(file_mode(dest() + QStringLiteral("/bin/tool")), 0755);
    EXPECT_EQ(file_mode(dest() + QStringLiteral("/bin/setuid")), 0755);  // no set-id bits
    EXPECT_EQ(file_mode(dest() + QStringLiteral("/data.txt")), 0640);
    // The member a/../b.txt stays inside once its path is resolved, and lands directly in the
    // destination.
    EXPECT_TRUE(QFileInfo::exists(dest() + QStringLiteral("/b.txt")));
    const QFileInfo alias(dest() + QStringLiteral("/bin/alias"));
    EXPECT_TRUE(alias.isSymLink());
    // Qt gives a link's target as an absolute path, so the stored "tool" reads as bin/tool below
    // the destination.
    EXPECT_EQ(alias.symLinkTarget(), dest() + QStringLiteral("/bin/tool"));
}

TEST_F(ArchiveTest, AWriteTheDiskRefusesFailsTheExtraction) {
    // The disk takes part of a member and then no more (here a limit on the
    // size of files, as a full disk does): the extraction fails with the
    // cause, instead of leaving the member padded out with zeros.
    const std::string big(1024 * 1024, 'x');
    const QString archive =
        write_archive(make_zip({{"plugin/small.py", "# small\n"}, {"plugin/big.bin", big}}));
    const QString result = home.file(QStringLiteral("result.txt"));
    // The limit set below holds for a whole process and, with its hard value lowered too, cannot
    // simply be raised again. A child takes it on, so the other tests can go on writing large
    // files.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 262144 bytes and the large member has 1048576, so the disk takes a quarter
        // of it; small.py fits whole. By default SIGXFSZ would end the process at that point. With
        // the signal ignored, the write fails with EFBIG and the extraction can report it.
        const rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const Status extracted = extract_archive(archive, dest());
        // The child passes the message on through a file, because a failed check in its copy of
        // the test would not reach the parent. The exit code carries only whether the extraction
        // succeeded.
        QFile out(result);
        if (out.open(QIODevice::WriteOnly)) out.write(extracted.message.toUtf8());
        out.close();  // _exit flushes nothing
        ::_exit(extracted.ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The message names the member first and then gives the system's own text for EFBIG.
    EXPECT_EQ(home.read(QStringLiteral("result.txt")), "Could not extract plugin/big.bin: File too large");
}

TEST_F(ArchiveTest, FolderSwapKeepsTheOldFolderUntilTheNewOneStands) {
    const QString target = home.file(QStringLiteral("pkg"));
    home.write(QStringLiteral("pkg/old.txt"), "old");
    // The callback fills a staging folder, and its status decides whether that folder takes the
    // target's place. This one fails after writing half.txt, so both the staging folder and its
    // file have to go.
    const Status failed = replace_dir_atomically(target, [](const QString& staging) {
        QFile f(staging + QStringLiteral("/half.txt"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return Status::failure(QStringLiteral("extraction broke"));
    });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, QStringLiteral("extraction broke"));
    EXPECT_EQ(everything_below(target), QStringList{QStringLiteral("old.txt")});
    // The filter matches any name that contains `pkg`, so a staging or backup folder named after
    // the target would show up as a second entry.
    EXPECT_EQ(everything_below(home.path()).filter(QStringLiteral("pkg")),
              QStringList{QStringLiteral("pkg")});

    const Status replaced = replace_dir_atomically(target, [](const QString& staging) {
        QFile f(staging + QStringLiteral("/new.txt"));
        return f.open(QIODevice::WriteOnly) ? Status::success() : Status::failure(QStringLiteral("no write"));
    });
    EXPECT_TRUE(replaced.ok) << replaced.message.toStdString();
    // The new folder replaces the old one whole: old.txt is gone and not merged in.
    EXPECT_EQ(everything_below(target), QStringList{QStringLiteral("new.txt")});
    EXPECT_EQ(everything_below(home.path()).filter(QStringLiteral("pkg")),
              QStringList{QStringLiteral("pkg")});

    // A target that did not exist is made.
    EXPECT_TRUE(replace_dir_atomically(home.file(QStringLiteral("fresh/pkg")), [](const QString&) {
                    return Status::success();
                }).ok);
    // Neither `fresh` nor the folder in it existed, so the parents are made as well. The callback
    // wrote nothing, and an empty folder is still a valid result.
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral("fresh/pkg"))).isDir());
}

// A profile folder and member names outside ASCII, as "Łukasz" or "José"
// have them: the archive is opened and every member written, hard links
// included, under exactly those names.
TEST_F(ArchiveTest, NamesOutsideAsciiAreOpenedAndWrittenAsTheyAre) {
    const QString folder = home.file(QStringLiteral("Łukasz/données"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString archive = folder + QStringLiteral("/paquet é.tar.gz");
    QFile out(archive);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The second member is a hard link that names the first, so its target needs the same care
    // with encoding as the members' own names. The link carries no content, and the "s" read from
    // it below comes from the first file.
    out.write(QByteArray::fromStdString(
        make_tar_gz({{"añadido/状態.txt", "s"}, {"añadido/second", "", M::Hardlink, "añadido/状態.txt"}})));
    out.close();
    const QString target = home.file(QStringLiteral("Łukasz/plug-in"));
    ASSERT_TRUE(check_archive_members(archive, target).ok);
    const Status done = extract_archive(archive, target);
    ASSERT_TRUE(done.ok) << done.message.toStdString();
    EXPECT_EQ(home.read(QStringLiteral("Łukasz/plug-in/añadido/状態.txt")), QByteArray("s"));
    EXPECT_EQ(home.read(QStringLiteral("Łukasz/plug-in/añadido/second")), QByteArray("s"));
}

TEST(NativePath, TheEnvironmentAndLibcurlGetTheNameWhole) {
    const QString value = QStringLiteral("/home/Łukasz/certs/ca é.pem");
    set_environment_variable("OSTREVAN_TEST_NATIVE_VALUE", value);
    EXPECT_EQ(qEnvironmentVariable("OSTREVAN_TEST_NATIVE_VALUE"), value);
    // Takes the variable out again, as the environment is shared with the tests that follow.
    qunsetenv("OSTREVAN_TEST_NATIVE_VALUE");
#ifndef _WIN32
    EXPECT_EQ(curl_file_name(value), value.toUtf8());
#endif
}

TEST(NativePath, ContainmentComparesWholeParts) {
    namespace fs = std::filesystem;
    struct Case {
        const char* inner;
        const char* root;
        bool within;
    };
    // The path /a/bc begins with the text /a/b, yet its second part is `bc`, so it is outside. Dot
    // parts are resolved first: /a/b/../c becomes /a/c and is outside, while /a/./b/c becomes
    // /a/b/c and is inside. A closing slash on either side changes nothing, and a folder counts as
    // within itself.
    const Case cases[] = {
        {"/a/b", "/a/b", true},       {"/a/b/c/d", "/a/b", true},
        {"/a/b/", "/a/b", true},      {"/a/b/c", "/a/b/", true},
        {"/a/bc", "/a/b", false},     {"/a", "/a/b", false},
        {"/a/b/../c", "/a/b", false}, {"/a/./b/c", "/a/b", true},
        {"/x/a/b", "/a/b", false},    {"/home/Łukasz/Plugins/Ostrevan", "/home/Łukasz/Plugins", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_is_within(fs::path(c.inner), fs::path(c.root)), c.within)
            << c.inner << " in " << c.root;
    }
}

TEST(KeyLock, OneHolderPerKey) {
    // Two promises put the threads in a fixed order: `held` tells the test that the first lock is
    // taken, and `release` tells the holder to let go. No step rests on a guess about how fast a
    // thread starts.
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto first = std::async(std::launch::async, [&held, released] {
        KeyLock lock(plugin_package_lock_key(QStringLiteral("houdini")));
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    // Another key is free meanwhile.
    auto other = std::async(std::launch::async, [] { KeyLock lock(workflow_package_lock_key()); });
    // Had the two keys shared one lock, this thread would wait for `first`, which is not released
    // before the end, and the five seconds would run out.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    // The same package (as the id is normalised) waits for the holder.
    std::atomic<bool> second_in{false};
    auto second = std::async(std::launch::async, [&second_in] {
        KeyLock lock(plugin_package_lock_key(QStringLiteral(" Houdini")));
        second_in = true;
    });
    // A timeout is the wanted result here. The id " Houdini" is trimmed and put in lower case to
    // the key already held, so the thread has to be waiting in its lock.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(second_in);
    release.set_value();
    // The second thread gets in only after the release, which shows that it was waiting and not
    // refused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second_in.load(); }, 5000));
    first.get();
    second.get();
}

TEST(UrlRules, HttpsOrLoopbackHttp) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // Plain http is let through only when the whole host is a loopback one. The host
    // 127.0.0.1.example.org merely begins like one and is refused, while a port or the brackets of
    // [::1] do no harm. Another scheme is refused even on loopback.
    const Case cases[] = {
        {"https://updates.example/api/updates", true},
        {"http://127.0.0.1:9/api/updates", true},
        {"http://localhost/x", true},
        {"http://[::1]:80/x", true},
        {"http://updates.example/x", false},
        {"http://127.0.0.1.example.org/x", false},
        {"ftp://127.0.0.1/x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(url_is_https_or_loopback(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace ostrevan::test
