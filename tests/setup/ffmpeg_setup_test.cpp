// ffmpeg provisioning: the search for an existing program, the download
// sources, and installs from stand-in release servers (https with a
// checksum list, and a loopback source given by the user).

#include "manager/setup/ffmpeg_setup.h"
#include "manager/app/app_context.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/archive_builder.h"
#include "tests/support/local_server.h"
#include "tests/support/test_home.h"
#include "tests/support/test_tls.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ostrevan {
namespace {

using test::ArchiveMember;
using test::ScopedEnvVar;

// Checks how ffmpeg is found, downloaded, verified and installed, inside a temporary home with its
// own search path and temp folder. Tests of the search put small program files in the candidate
// places one after another. Tests of the install start a local server, point the code at it
// through use_base or OSTREVAN_FFMPEG_URLS, and call ensure_ostrevan_ffmpeg. They then compare the
// exact message, the target file, the recorded requests and the leftover temp folders. The
// environment has to be in place before the call, and a server has to be started before its
// address can be used.
const QString kLinuxArchive = QStringLiteral("ffmpeg-master-latest-linux64-gpl.tar.xz");
// make_file and the archives both use these bytes, so reading them back from the target shows that
// the right member was installed.
const std::string kProgram = "#!/bin/sh\necho ffmpeg stand-in\n";

// Holds what a test changes outside itself: environment guards, running servers, certificates and
// the request log. The guards and servers are kept in vectors so that they last until TearDown.
class FfmpegTest : public test::HomeTest {
protected:
    void SetUp() override {
        empty_bin = home.file(QStringLiteral("empty-bin"));
        ASSERT_TRUE(QDir().mkpath(empty_bin));
        // The folder becomes TMPDIR, so temp_folders can look in one known place for work folders
        // an install left behind.
        tmpdir = home.file(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(tmpdir));
        // Nothing of this machine counts: no search path, no fixed places.
        env.push_back(std::make_unique<ScopedEnvVar>("PATH", empty_bin.toUtf8()));
        env.push_back(std::make_unique<ScopedEnvVar>("TMPDIR", tmpdir.toUtf8()));
        unset("OSTREVAN_FFMPEG_PATH");
        unset("FFMPEG_PATH");
        unset("OSTREVAN_FFMPEG_URLS");
        // One path that does not exist replaces the fixed places, so an ffmpeg installed on the
        // machine cannot satisfy the search.
        _set_ffmpeg_usual_paths({home.file(QStringLiteral("nowhere/ffmpeg"))});
    }
    void TearDown() override {
        _set_ffmpeg_usual_paths({});
        // The request handlers use mutex and requests, which are declared after servers and would
        // therefore be destroyed before them. Clearing servers here destroys them while both
        // members still exist.
        servers.clear();
        env.clear();
    }
    // The order matters: the guard is created with an empty value first and the removal comes
    // last, so the variable is absent, not merely empty, when the test begins.
    void unset(const char* name) {
        env.push_back(std::make_unique<ScopedEnvVar>(name, QByteArray()));
        qunsetenv(name);
    }
    // Each call adds a guard and keeps the earlier ones, so a test may set the same name several
    // times and the newest value applies.
    void set(const char* name, const QString& value) {
        env.push_back(std::make_unique<ScopedEnvVar>(name, value.toUtf8()));
    }
    // Writes a file that differs in one permission bit: mode 0700 when executable, 0600 when not.
    // Returns its absolute path, ready to compare with a search result.
    QString make_file(const QString& relative, bool executable) {
        home.write(relative, QByteArray::fromStdString(kProgram));
        QFile::setPermissions(home.file(relative),
                              executable
                                  ? QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::WriteOwner
                                  : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return home.file(relative);
    }
    // Both a search candidate and the place an install writes to. A file here therefore ends a
    // later unforced call before any download.
    QString target() const { return home.file(QStringLiteral(".ostrevan/bin/ffmpeg")); }
    // Lists the work folders still present in the test's TMPDIR. Tests expect an empty list after
    // failed installs as well as successful ones.
    QStringList temp_folders() const {
        return QDir(tmpdir).entryList({QStringLiteral("ov_ffmpeg_*")}, QDir::AllEntries | QDir::Hidden);
    }

    // A release server answering `files` (path -> body); https when `tls`.
    test::LocalServer& serve(const std::map<std::string, std::string>& files, bool tls) {
        std::unique_ptr<test::LocalServer> server;
        if (tls) {
            // Certificates are made on the first https server of a test and reused after that; an
            // empty ca_file means there are none yet. ReleaseChecksumRefusals starts three servers
            // that share one set.
            if (certs.ca_file.isEmpty()) {
                const QString dir = home.file(QStringLiteral("certs"));
                EXPECT_TRUE(QDir().mkpath(dir));
                certs = test::make_test_certificates(dir, {QStringLiteral("localhost")});
            }
            set("SSL_CERT_FILE", certs.ca_file);
            server = std::make_unique<test::LocalServer>(certs.cert_file, certs.key_file);
        } else {
            server = std::make_unique<test::LocalServer>();
        }
        // The pattern matches every path, so unexpected requests are recorded too, including those
        // answered with 404. files is captured by value because the handler outlives the argument
        // of serve. req.path carries no query, so a request for /dl/build.zip?sig=1 finds
        // /dl/build.zip.
        server->server().Get(".*", [this, files](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test thread may call seen(), so
                // both take the mutex.
                std::lock_guard lock(mutex);
                requests.push_back(req.path + " ua=" + req.get_header_value("User-Agent"));
            }
            const auto it = files.find(req.path);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server->start();
        // The vector owns the server through a pointer, so the returned reference stays valid when
        // later calls make the vector grow.
        servers.push_back(std::move(server));
        return *servers.back();
    }
    // Changes a copy of the current context and installs that, so only the base address differs.
    // It takes no trailing slash; the code under test adds one before the archive name.
    void use_base(const QString& base) {
        AppContext context = app_context();
        context.env.ffmpeg_base_url = base;
        AppContext::install(std::move(context));
    }
    // Returns a copy made under the lock, so a test can loop over it while a server is still
    // running.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }

    QString empty_bin;
    QString tmpdir;
    std::vector<std::unique_ptr<ScopedEnvVar>> env;
    std::vector<std::unique_ptr<test::LocalServer>> servers;
    test::TestCertificates certs;
    std::mutex mutex;
    std::vector<std::string> requests;
};

// Walks the order of preference: the two variables, the data folder's target, the search path,
// then the fixed places. Each planted program is removed before the next place is tried, since an
// earlier match would hide a later one.
TEST_F(FfmpegTest, SearchOrderAndWhatCountsAsAProgram) {
    const QString named = make_file(QStringLiteral("tools/ffmpeg"), true);
    const QString not_runnable = make_file(QStringLiteral("plain/ffmpeg"), false);

    // FFMPEG_PATH stands in when the own variable is empty.
    set("OSTREVAN_FFMPEG_PATH", QStringLiteral("  "));
    set("FFMPEG_PATH", QStringLiteral(" ~/tools/ffmpeg "));
    // Two blanks in the first variable count as empty. The second is trimmed and its ~ becomes the
    // home folder, so " ~/tools/ffmpeg " gives the path of tools/ffmpeg.
    EXPECT_EQ(find_existing_ffmpeg(), named);

    // A file that cannot run is no ffmpeg.
    set("FFMPEG_PATH", not_runnable);
    EXPECT_EQ(find_existing_ffmpeg(), QString());

    // A named file that is missing: the data folder's target comes next.
    set("OSTREVAN_FFMPEG_PATH", home.file(QStringLiteral("missing/ffmpeg")));
    // FFMPEG_PATH still names the file that cannot run, so neither variable yields a program at
    // this point.
    make_file(QStringLiteral(".ostrevan/bin/ffmpeg"), true);
    EXPECT_EQ(find_existing_ffmpeg(), target());
    QFile::remove(target());

    // Then the search path, then the fixed places in their order.
    const QString on_path = make_file(QStringLiteral("empty-bin/ffmpeg"), true);
    EXPECT_EQ(find_existing_ffmpeg(), on_path);
    QFile::remove(on_path);
    const QString second = make_file(QStringLiteral("usual2/ffmpeg"), true);
    // The first entry does not exist and the second lacks the execute bit. Both are passed over
    // and the third is returned.
    _set_ffmpeg_usual_paths({home.file(QStringLiteral("usual1/ffmpeg")), not_runnable, second});
    EXPECT_EQ(find_existing_ffmpeg(), second);
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral(".ostrevan/bin"))).isDir());
}

// Success has three wordings: "ffmpeg ready at" for a program found up front, "Installed ffmpeg
// at" after a download, and "ffmpeg available at" when a forced refresh fails but an older program
// is there. The wording here shows that the call stopped at the search.
TEST_F(FfmpegTest, ExistingProgramEndsTheCall) {
    const QString named = make_file(QStringLiteral("tools/ffmpeg"), true);
    set("OSTREVAN_FFMPEG_PATH", named);
    const FfmpegResult result = ensure_ostrevan_ffmpeg();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, QStringLiteral("ffmpeg ready at ") + named);
}

TEST_F(FfmpegTest, BuiltInArchivesPerSystem) {
    struct Case {
        HostSystem system;
        const char* cpu;
        QStringList archives;
    };
    // Comparing whole lists checks the order as well. Both ARM names for macOS give the ARM
    // archive first and the macos64 one as the second choice, while x86_64 gives macos64 alone.
    const Case cases[] = {
        {HostSystem::Windows, "x86_64", {QStringLiteral("ffmpeg-master-latest-win64-gpl.zip")}},
        {HostSystem::MacOS,
         "ARM64",
         {QStringLiteral("ffmpeg-master-latest-macosarm64-gpl.zip"),
          QStringLiteral("ffmpeg-master-latest-macos64-gpl.zip")}},
        {HostSystem::MacOS,
         "aarch64",
         {QStringLiteral("ffmpeg-master-latest-macosarm64-gpl.zip"),
          QStringLiteral("ffmpeg-master-latest-macos64-gpl.zip")}},
        {HostSystem::MacOS, "x86_64", {QStringLiteral("ffmpeg-master-latest-macos64-gpl.zip")}},
        {HostSystem::Linux, "x86_64", {kLinuxArchive}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_builtin_ffmpeg_archives(c.system, QString::fromLatin1(c.cpu)), c.archives) << c.cpu;
    }
    EXPECT_EQ(_ffmpeg_executable_name(HostSystem::Windows), QStringLiteral("ffmpeg.exe"));
    EXPECT_EQ(_ffmpeg_executable_name(HostSystem::MacOS), QStringLiteral("ffmpeg"));
}

// _ffmpeg_download_sources takes no system argument and the expected archive is the Linux one, so
// this test assumes a Linux host.
TEST_F(FfmpegTest, SourcesAndArchiveNames) {
    use_base(QStringLiteral("https://builds.example.test/latest"));
    EXPECT_EQ(_ffmpeg_download_sources(),
              QStringList{QStringLiteral("https://builds.example.test/latest/") + kLinuxArchive});
    set("OSTREVAN_FFMPEG_URLS", QStringLiteral(" https://a.test/x.zip , ,https://b.test/y.tar.xz "));
    // The variable replaces the built-in address instead of adding to it. Its text splits at the
    // commas into three pieces; the blank middle one is dropped and the other two are trimmed.
    EXPECT_EQ(_ffmpeg_download_sources(), (QStringList{QStringLiteral("https://a.test/x.zip"),
                                                       QStringLiteral("https://b.test/y.tar.xz")}));

    const std::pair<const char*, const char*> names[] = {
        {"https://a.test/dl/ffmpeg.zip?token=1/2", "ffmpeg.zip"},
        {"https://a.test/dl/build.tar.xz", "build.tar.xz"},
        {"https://a.test/?x=1", "a.test"},
        {"https://a.test/dl/..", "ffmpeg_download"},
        {"", "ffmpeg_download"},
    };
    for (const auto& [source, name] : names) {
        EXPECT_EQ(_ffmpeg_archive_file_name(QString::fromLatin1(source)), QString::fromLatin1(name))
            << source;
    }
}

TEST_F(FfmpegTest, PublishedChecksumLines) {
    const std::string hash(64, 'a');
    // The first line names the right file but "zzzz" is no SHA-256 value, so the reader must go on
    // past it. The second has a well-formed hash for another file. The third matches, with the "*"
    // mark before the name and a Windows line end, neither of which may end up in the result.
    const QByteArray list =
        QByteArray::fromStdString("zzzz  " + kLinuxArchive.toStdString() + "\n" + std::string(64, 'b') +
                                  "  other.zip\n" + hash + " *" + kLinuxArchive.toStdString() + "\r\n");
    EXPECT_EQ(_ffmpeg_published_sha256(list, kLinuxArchive), QString::fromStdString(hash));
    EXPECT_EQ(_ffmpeg_published_sha256(list, QStringLiteral("missing.zip")), QString());
    EXPECT_EQ(_ffmpeg_published_sha256(QByteArray(), kLinuxArchive), QString());
}

// The variable is set but holds nothing except separators. That means no sources at all, not a
// return to the built-in address, so the test makes no download.
TEST_F(FfmpegTest, NoSourcesAndNothingFound) {
    set("OSTREVAN_FFMPEG_URLS", QStringLiteral(",,"));
    const FfmpegResult result = ensure_ostrevan_ffmpeg();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              QStringLiteral("Automatic ffmpeg install failed (no candidate URLs configured)"));
}

TEST_F(FfmpegTest, InstallsFromTheReleaseAfterItsChecksum) {
    // The data is gzip although the served name ends in .tar.xz, so the install passes only if the
    // compression is not taken from the name. The member's mode is 0644, so the 0755 expected
    // below must come from the install.
    const std::string archive =
        test::make_tar_gz({{"ffmpeg-build/", "", ArchiveMember::Dir},
                           {"ffmpeg-build/bin/ffmpeg", kProgram, ArchiveMember::File, "", 0644}});
    const std::string list = test::sha256_hex(archive) + "  " + kLinuxArchive.toStdString() + "\n";
    test::LocalServer& server = serve(
        {{"/latest/checksums.sha256", list}, {"/latest/" + kLinuxArchive.toStdString(), archive}}, true);
    use_base(server.url() + QStringLiteral("/latest"));
    QStringList lines;
    const FfmpegResult result = ensure_ostrevan_ffmpeg([&](const QString& line) { lines << line; });
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.message, QStringLiteral("Installed ffmpeg at ") + target());
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/bin/ffmpeg")), QByteArray::fromStdString(kProgram));
    EXPECT_EQ(test::file_mode(target()), 0755);
    // One progress line for the whole run: fetching the checksum list is not reported.
    EXPECT_EQ(lines, QStringList{QStringLiteral("[RUN] ffmpeg: downloading ") + server.url() +
                                 QStringLiteral("/latest/") + kLinuxArchive});
    // Covers the request for the checksum list as well as the one for the archive.
    for (const std::string& request : seen()) {
        EXPECT_NE(request.find("ua=OstrevanManager/ffmpeg-setup"), std::string::npos) << request;
    }
    EXPECT_TRUE(temp_folders().isEmpty());
    // Nothing is left beside the target.
    EXPECT_EQ(QDir(home.file(QStringLiteral(".ostrevan/bin"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("ffmpeg")});
}

TEST_F(FfmpegTest, OnlyTheExecutableComesOutOfAHostileRelease) {
    // A verified release with members that must never be written: an
    // absolute one, one that climbs out, links out and a link named ffmpeg
    // ahead of the real program, beside programs and documents.
    const QString outside = home.file(QStringLiteral("outside"));
    // The link named ffmpeg stands ahead of the real program, so choosing the first member with
    // that name would install a link to /bin/sh. The member lib/through.txt would land in outside
    // if the link before it were created and followed.
    const std::string archive = test::make_tar_gz({
        {(outside + QStringLiteral("/abs.txt")).toStdString(), "absolute"},
        {"../../climbed.txt", "climbed"},
        {"ffmpeg-build/lib", "", ArchiveMember::Symlink, outside.toStdString()},
        {"ffmpeg-build/lib/through.txt", "through the link"},
        {"ffmpeg-build/link/ffmpeg", "", ArchiveMember::Symlink, "/bin/sh"},
        {"ffmpeg-build/bin/ffprobe", "probe", ArchiveMember::File, "", 0755},
        {"ffmpeg-build/doc/ffmpeg.html", "doc"},
        {"ffmpeg-build/bin/ffmpeg", kProgram, ArchiveMember::File, "", 0600},
    });
    // The hash is the true one for this archive, so the checksum lets it through and the choice of
    // members alone decides the outcome.
    const std::string list = test::sha256_hex(archive) + "  " + kLinuxArchive.toStdString() + "\n";
    test::LocalServer& server = serve(
        {{"/latest/checksums.sha256", list}, {"/latest/" + kLinuxArchive.toStdString(), archive}}, true);
    use_base(server.url() + QStringLiteral("/latest"));
    const FfmpegResult result = ensure_ostrevan_ffmpeg();
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.message, QStringLiteral("Installed ffmpeg at ") + target());
    EXPECT_FALSE(QFileInfo(target()).isSymLink());
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/bin/ffmpeg")), QByteArray::fromStdString(kProgram));
    EXPECT_EQ(test::file_mode(target()), 0755);
    // QDir::System makes the listing include broken links, so a dangling link beside the program
    // would show up too.
    EXPECT_EQ(QDir(home.file(QStringLiteral(".ostrevan/bin")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
              QStringList{QStringLiteral("ffmpeg")});
    // The test never creates this folder, so its existence alone would mean that a member was
    // written through it.
    EXPECT_FALSE(QFileInfo::exists(outside));
    // Two levels up from a work folder directly in tmp, or from .ostrevan/bin, is the home folder.
    // The folder above the home is checked as well, in case extraction starts one level higher.
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("climbed.txt"))));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(home.path()).path() + QStringLiteral("/climbed.txt")));
    EXPECT_TRUE(temp_folders().isEmpty());
}

TEST_F(FfmpegTest, AChecksumListThatCannotBeFetchedSaysWhy) {
    // Nothing listens on this port, so the connection itself fails. The loopback address matters,
    // because plain http to other hosts is refused before a connection is tried.
    const QString base = QStringLiteral("http://127.0.0.1:%1/latest").arg(test::closed_port());
    use_base(base);
    const FfmpegResult result = ensure_ostrevan_ffmpeg({}, false, 2.0);
    EXPECT_FALSE(result.ok);
    const QString why = QStringLiteral("Automatic ffmpeg install failed (") + base + QLatin1Char('/') +
                        kLinuxArchive + QStringLiteral(": could not fetch the checksum list ") + base +
                        QStringLiteral("/checksums.sha256: ");
    EXPECT_TRUE(result.message.startsWith(why)) << result.message.toStdString();
    // The message ends with ")", which accounts for the 1. With an empty reason the sizes would be
    // equal and the check would fail.
    EXPECT_GT(result.message.size(), why.size() + 1) << "the reason is missing";
    // A list that cannot be reached is a different failure from a list without the file, and the
    // user must be able to tell them apart.
    EXPECT_FALSE(result.message.contains(QStringLiteral("no published checksum")))
        << result.message.toStdString();
}

// Both calls may start while no program exists. For a single download, one has to wait for the
// other and then search again.
TEST_F(FfmpegTest, TwoRunsAtOnceDownloadOnce) {
    const std::string archive = test::make_tar_gz({{"bin/ffmpeg", kProgram}});
    const std::string list = test::sha256_hex(archive) + "  " + kLinuxArchive.toStdString() + "\n";
    test::LocalServer& server = serve(
        {{"/latest/checksums.sha256", list}, {"/latest/" + kLinuxArchive.toStdString(), archive}}, true);
    use_base(server.url() + QStringLiteral("/latest"));
    FfmpegResult first, second;
    // Each thread writes its own result, and both are joined before either result is read.
    std::thread a([&] { first = ensure_ostrevan_ffmpeg(); });
    std::thread b([&] { second = ensure_ostrevan_ffmpeg(); });
    a.join();
    b.join();
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(second.ok);
    int downloads = 0;
    // Entries have the user agent appended, so the archive's path is compared as a prefix.
    // Requests for the checksum list do not match it.
    for (const std::string& request : seen())
        downloads += request.rfind("/latest/" + kLinuxArchive.toStdString(), 0) == 0;
    EXPECT_EQ(downloads, 1);
    // One installed, the other found it ready.
    EXPECT_NE(first.message.startsWith(QStringLiteral("Installed")),
              second.message.startsWith(QStringLiteral("Installed")));
}

TEST_F(FfmpegTest, ReleaseChecksumRefusals) {
    const std::string archive = test::make_tar_gz({{"bin/ffmpeg", kProgram}});
    struct Case {
        const char* what;
        std::string list;  // empty: the release has no list
        QString error;
    };
    const QString no_sum = QStringLiteral("no published checksum for ") + kLinuxArchive;
    // An empty error means that only the start of the message is checked, as for the wrong hash.
    // The other two cases must match to the last character.
    const Case cases[] = {
        {"wrong line", test::sha256_hex("something else") + "  " + kLinuxArchive.toStdString() + "\n",
         QString()},
        {"other file only", test::sha256_hex(archive) + "  ffmpeg-other.zip\n", no_sum},
        {"no list", "", no_sum},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> files{{"/latest/" + kLinuxArchive.toStdString(), archive}};
        // Without this entry the server answers 404 for the list, which must read the same as a
        // list that does not name the archive.
        if (!c.list.empty()) files["/latest/checksums.sha256"] = c.list;
        test::LocalServer& server = serve(files, true);
        use_base(server.url() + QStringLiteral("/latest"));
        const FfmpegResult result = ensure_ostrevan_ffmpeg();
        EXPECT_FALSE(result.ok) << c.what;
        const QString prefix = QStringLiteral("Automatic ffmpeg install failed (") + server.url() +
                               QStringLiteral("/latest/") + kLinuxArchive + QStringLiteral(": ");
        EXPECT_TRUE(result.message.startsWith(prefix)) << c.what << ": " << result.message.toStdString();
        if (!c.error.isEmpty()) {
            EXPECT_EQ(result.message, prefix + c.error + QLatin1Char(')')) << c.what;
        }
        // A refused archive must leave no target. It would also spoil the next case, whose call
        // would find that file and report success without a download.
        EXPECT_FALSE(QFileInfo::exists(target())) << c.what;
        EXPECT_TRUE(temp_folders().isEmpty()) << c.what;
    }
}

// Addresses given by the user need no checksum list: this server has none, and build.zip still
// installs. Plain http works here because the server is on the loopback address.
TEST_F(FfmpegTest, UserSourcesZipInSubfolderAndFallbacks) {
    // A folder entry named ffmpeg is no executable; the file under bin is.
    const std::string zip = test::make_zip({{"pkg/", "", ArchiveMember::Dir},
                                            {"pkg/ffmpeg/", "", ArchiveMember::Dir},
                                            {"pkg/bin/FFmpeg", kProgram}});
    const std::string without = test::make_zip({{"pkg/readme.txt", "no program"}});
    test::LocalServer& server = serve({{"/dl/build.zip", zip},
                                       {"/dl/empty.tgz", test::make_tar_gz({{"x", "y"}})},
                                       {"/dl/empty.zip", without}},
                                      false);
    const QString base = server.url() + QStringLiteral("/dl/");
    set("OSTREVAN_FFMPEG_URLS", QStringLiteral("http://example.test/dl/build.zip,") + base +
                                    QStringLiteral("missing.zip,") + base + QStringLiteral("empty.tgz,") +
                                    base + QStringLiteral("empty.zip"));
    // All four sources fail in turn: plain http to another host, a 404, a tar and a zip without
    // the program. The message keeps the third and fourth.
    FfmpegResult result = ensure_ostrevan_ffmpeg();
    EXPECT_FALSE(result.ok);
    // Only the last two failures are named.
    EXPECT_EQ(result.message, QStringLiteral("Automatic ffmpeg install failed (") + base +
                                  QStringLiteral("empty.tgz: ffmpeg binary not found in tar archive; ") +
                                  base +
                                  QStringLiteral("empty.zip: ffmpeg binary not found in zip archive)"));

    // Plain http off this machine is refused without a request.
    set("OSTREVAN_FFMPEG_URLS", QStringLiteral("http://example.test/build.zip"));
    result = ensure_ostrevan_ffmpeg();
    EXPECT_EQ(result.message,
              QStringLiteral("Automatic ffmpeg install failed (http://example.test/build.zip: "
                             "refusing to download over plain http)"));

    // A query after the zip name: saved without it, read as zip.
    set("OSTREVAN_FFMPEG_URLS",
        base + QStringLiteral("missing.zip,") + base + QStringLiteral("build.zip?sig=1"));
    // The first address fails with 404, so success also shows that the run moves on to the next
    // source.
    result = ensure_ostrevan_ffmpeg();
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/bin/ffmpeg")), QByteArray::fromStdString(kProgram));

    // Installed now: a forced refresh that fails falls back to it.
    set("OSTREVAN_FFMPEG_URLS", base + QStringLiteral("missing.zip"));
    // The true argument forces a refresh. Without it the call would stop at the program just
    // installed and say "ready at", and the failing download would not be tried.
    result = ensure_ostrevan_ffmpeg({}, true);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, QStringLiteral("ffmpeg available at ") + target());
    EXPECT_TRUE(temp_folders().isEmpty());
}

TEST_F(FfmpegTest, AnAddressThatIsNoAddressReachesTheCaller) {
    set("OSTREVAN_FFMPEG_URLS", QStringLiteral("not an address"));
    // Other failures come back as a result with ok false, but a malformed address is thrown, so
    // callers must be prepared to catch it.
    EXPECT_THROW(ensure_ostrevan_ffmpeg(), std::runtime_error);
}

}  // namespace
}  // namespace ostrevan
