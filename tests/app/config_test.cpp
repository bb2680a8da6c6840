/*
 * Drives the settings store through real files below a temporary home and compares what the next
 * load gives with what is left on the disk. The tests plant a config.json that is whole, cut, too
 * large or no regular file, then load, save or update it and look for copies kept aside. Others
 * cover writers in parallel, the queue of background writes, the cached parse behind the file's
 * stamp, and the typed readers on top. The wait before a second read, the settling time and the
 * read limits are process-wide, so a test that changes one has to see it restored before the next
 * test runs.
 */
#include "manager/app/config.h"

#include "manager/app/files.h"
#include "manager/app/settings_folder.h"
#include "manager/app/translations.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// GCC 12 at -O3 sees an impossible memcpy size in std::string's
// operator+(const char*, std::string&&) once inlined, which these tests use
// to build texts: a false positive of GCC 12's -Wstringop-overflow (the kind its
// meta-bug 88443 collects). Only this warning is off, and only in this file
// (popped at its end, as the unity build joins files).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace ostrevan {
namespace {

using test::HomeTest;

// Both are relative to the test's home. The current folder wins as soon as it exists, even when it
// is empty.
const QString kCurrent = QStringLiteral(".config/ostrevan-comfyui-bridge");
const QString kLegacy = QStringLiteral(".config/kelvarro-comfyui-bridge");

class ConfigTest : public HomeTest {};

TEST_F(ConfigTest, FirstLoadCreatesTheFolderAndGivesAnEmptyObject) {
    // The load makes the folder itself, so a first start needs no set-up step. It makes only the
    // current one and not the legacy one.
    EXPECT_EQ(load_config(), Json::object());
    EXPECT_TRUE(QFileInfo(home.file(kCurrent)).isDir());
    EXPECT_FALSE(QFileInfo::exists(home.file(kLegacy)));
}

TEST_F(ConfigTest, LegacyFolderIsUsedOnlyWhileTheNewOneIsMissing) {
    home.write(kLegacy + QStringLiteral("/config.json"), R"({"port": 9000})");
    EXPECT_EQ(load_config()["port"], 9000);
    ASSERT_TRUE(update_config([](Json& s) { s["theme"] = "Mono"; }));
    // An update writes to the folder the settings were read from. It neither moves the legacy
    // settings nor makes the new folder, which would hide them from the next load.
    EXPECT_FALSE(QFileInfo::exists(home.file(kCurrent)));
    EXPECT_TRUE(home.read(kLegacy + QStringLiteral("/config.json")).contains("Mono"));

    // An empty new folder is enough to end the use of the old one: the port 9000 stored there is
    // no longer seen.
    QDir().mkpath(home.file(kCurrent));
    EXPECT_EQ(load_config(), Json::object());
}

TEST_F(ConfigTest, UnusableFilesReadAsEmptyAndAreKeptAsideAtTheNextSave) {
    // Only the first case holds usable settings, as a byte order mark ahead of the object is
    // skipped. An array is valid JSON but no settings object, and a file of no bytes counts as
    // unreadable too.
    const struct {
        const char* name;
        QByteArray bytes;
        Json expected;
    } cases[] = {
        {"bom", "\xEF\xBB\xBF{\"a\": 1}", Json{{"a", 1}}},
        {"array", "[1, 2]", Json::object()},
        {"broken", "{\"a\": ", Json::object()},
        {"not utf-8", "{\"a\": \"\xFF\xFE\"}", Json::object()},
        {"empty", "", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own for each case, so the copies counted below come from this case alone.
        test::TestHome h;
        h.write(kCurrent + QStringLiteral("/config.json"), c.bytes);
        EXPECT_EQ(load_config(), c.expected);
        ASSERT_TRUE(save_config(Json{{"b", 2}}));
        EXPECT_EQ(load_config(), (Json{{"b", 2}}));
        const auto kept = QDir(h.file(kCurrent)).entryList({QStringLiteral("config.json.unreadable-*")});
        // An empty expected object marks the unusable files, each of which leaves one copy. The
        // file with the byte order mark was read, so the save simply replaces it.
        EXPECT_EQ(kept.size(), c.expected.empty() ? 1 : 0);
        if (!kept.isEmpty()) {
            // The copy has the very bytes of the old file, so a user can still rescue settings
            // from it.
            EXPECT_EQ(h.read(kCurrent + QLatin1Char('/') + kept[0]), c.bytes);
        }
    }
}

TEST_F(ConfigTest, OnlyTheThreeNewestUnreadableCopiesAreKept) {
    const QString dir = home.file(kCurrent);
    QDir().mkpath(dir);
    // Each round plants a broken file and saves over it, which makes one copy. Five rounds would
    // leave five of them without the trimming at each save.
    for (int i = 0; i < 5; ++i) {
        home.write(kCurrent + QStringLiteral("/config.json"), "oops");
        ASSERT_TRUE(save_config(Json::object()));
    }
    EXPECT_EQ(QDir(dir).entryList({QStringLiteral("config.json.unreadable-*")}).size(), 3);
}

TEST_F(ConfigTest, SaveWritesAsciiIndentedOwnerOnlyAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(save_config(Json{{"name", "Caf\xC3\xA9"}, {"nested", {{"x", true}}}}));
    EXPECT_EQ(home.read(kCurrent + QStringLiteral("/config.json")),
              QByteArray("{\n  \"name\": \"Caf\\u00e9\",\n  \"nested\": {\n    \"x\": true\n  }\n}"));
    EXPECT_EQ(test::file_mode(home.file(kCurrent + QStringLiteral("/config.json"))), 0600);
    EXPECT_FALSE(QFileInfo::exists(home.file(kCurrent + QStringLiteral("/config.tmp"))));
    EXPECT_EQ(load_config()["name"], "Caf\xC3\xA9");
}

TEST_F(ConfigTest, SaveFailuresReachTheCallerAndKeepTheOldFile) {
    ASSERT_TRUE(save_config(Json{{"keep", 1}}));
    // Puts a folder where the save wants its temporary file. With another folder inside, it can
    // neither be opened for writing nor be removed as an empty one, so the save has to fail before
    // it touches config.json.
    QDir().mkpath(home.file(kCurrent + QStringLiteral("/config.tmp/blocker")));
    const Status s = save_config(Json{{"keep", 2}});
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.message.isEmpty());
    EXPECT_EQ(load_config()["keep"], 1);
}

// A FIFO at config.json: reading it must not wait for a writer that never
// comes, and the next save keeps it aside like an unreadable file.
TEST_F(ConfigTest, AFifoAtTheSettingsFileNeitherBlocksTheReadNorSurvivesTheSave) {
    const QString dir = home.file(kCurrent);
    QDir().mkpath(dir);
    const QByteArray fifo = QFile::encodeName(dir + QStringLiteral("/config.json"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // The read gets a thread of its own, so the test can give up on it after ten seconds instead
    // of hanging along with it.
    auto read = std::async(std::launch::async, [] { return load_config(); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Frees the stuck reader so that the test can end.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        // Opening the write end lets a reader that is stuck in its open go on, and closing it
        // gives that reader the end of the file. With no reader there, the open does not wait but
        // returns -1.
        if (fd >= 0) ::close(fd);
        FAIL() << "reading a FIFO at config.json waits for a writer";
    }
    EXPECT_EQ(read.get(), Json::object());

    ASSERT_TRUE(save_config(Json{{"b", 2}}));
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/config.json")).isFile());
    EXPECT_EQ(load_config(), (Json{{"b", 2}}));
    // Qt lists a FIFO only with QDir::System, so the copy would seem to be missing without it.
    const auto kept = QDir(dir).entryInfoList({QStringLiteral("config.json.unreadable-*")},
                                              QDir::AllEntries | QDir::System);
    ASSERT_EQ(kept.size(), 1);
    struct stat st {};
    // lstat looks at the entry without opening it. The copy is still a FIFO, so it was moved aside
    // and not read and written anew.
    ASSERT_EQ(::lstat(QFile::encodeName(kept[0].absoluteFilePath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A settings file above its limit is not read (a sparse file of gigabytes
// would be held whole for every setting read), and the next save keeps it
// aside whole like an unreadable one instead of writing over it; the
// change goes onto the settings this run read before.
TEST_F(ConfigTest, ASettingsFileAboveTheLimitReadsAsEmptyAndIsKeptAsideWhole) {
    const QByteArray large = R"({"port": 9000, "padding": "0123456789abcdef"})";
    home.write(kCurrent + QStringLiteral("/config.json"), large);
    // This read matters beyond its check: it gives the run a whole set of settings to fall back on
    // once the file is over the limit.
    ASSERT_EQ(load_config()["port"], 9000);
    FileReadLimits limits;
    // The file has 45 bytes, so a limit of 32 puts it out of reach without a large file on the
    // disk.
    limits.settings_bytes = 32;
    set_file_read_limits(limits);
    // Puts the default limits back when the test is left, also by a failed ASSERT, which returns
    // early.
    struct Restore {
        ~Restore() { set_file_read_limits({}); }
    } restore;
    EXPECT_EQ(load_config(), Json::object());
    ASSERT_TRUE(update_config([](Json& s) { s["b"] = 2; }));
    // The saved file is itself longer than 32 bytes, so load_config would give an empty object
    // again. Its bytes are parsed directly instead.
    const QByteArray saved = home.read(kCurrent + QStringLiteral("/config.json"));
    EXPECT_EQ(parse_json(std::string_view(saved.constData(), static_cast<std::size_t>(saved.size()))),
              (Json{{"port", 9000}, {"padding", "0123456789abcdef"}, {"b", 2}}));
    const auto kept = QDir(home.file(kCurrent)).entryList({QStringLiteral("config.json.unreadable-*")});
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(home.read(kCurrent + QLatin1Char('/') + kept[0]), large);
}

TEST_F(ConfigTest, AFolderAtTheSettingsFileIsKeptAsideAndTheSaveSucceeds) {
    // Writing a file below config.json makes config.json a folder.
    home.write(kCurrent + QStringLiteral("/config.json/inside.txt"), "mine");
    EXPECT_EQ(load_config(), Json::object());
    ASSERT_TRUE(save_config(Json{{"b", 2}}));
    EXPECT_EQ(load_config(), (Json{{"b", 2}}));
    const auto kept =
        QDir(home.file(kCurrent)).entryList({QStringLiteral("config.json.unreadable-*")}, QDir::Dirs);
    // The folder is moved aside with its content, so a file the user put in it is still there.
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(home.read(kCurrent + QLatin1Char('/') + kept[0] + QStringLiteral("/inside.txt")), "mine");
}

// A config.json that the user linked to a file of their own (kept with
// their dotfiles) stays a link: the save replaces the file it leads to.
TEST_F(ConfigTest, ALinkedSettingsFileIsWrittenThroughAndStaysALink) {
    const QString dir = home.file(kCurrent);
    const QString link = dir + QStringLiteral("/config.json");
    QDir().mkpath(dir);
    QDir().mkpath(home.file(QStringLiteral("dotfiles")));
    struct Case {
        const char* name;
        QString target;        // where the link leads (relative or absolute)
        // Null and empty differ here: null means that no file is made before the save.
        QByteArray before;     // the file there first; null: none
        bool written_through;  // else the link is kept aside and a plain file written
        // The file at the end of the chain of links, which the save has to reach. It stays empty
        // where there is no such file and the link is kept aside instead.
        QString real_target;
    };
    // The relative case has two steps: config.json leads to second.json in the same folder, and
    // that leads to dotfiles/relative.json. A target that does not exist yet is made if its folder
    // exists. With no such folder, or with a link that leads to itself, there is nowhere to write
    // through to.
    const Case cases[] = {
        {"to a file of the user", home.file(QStringLiteral("dotfiles/ostrevan.json")), R"({"port": 9000})",
         true, home.file(QStringLiteral("dotfiles/ostrevan.json"))},
        {"relative, through a second link", QStringLiteral("second.json"), R"({"port": 9000})", true,
         home.file(QStringLiteral("dotfiles/relative.json"))},
        {"to a file not made yet", home.file(QStringLiteral("dotfiles/new.json")), QByteArray(), true,
         home.file(QStringLiteral("dotfiles/new.json"))},
        {"into a folder that does not exist",
         home.file(QStringLiteral("gone/x.json")),
         QByteArray(),
         false,
         {}},
        {"to itself", QStringLiteral("config.json"), QByteArray(), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so the links and copies of the case before are cleared first.
        // QDir::System is needed to list the links that lead nowhere.
        for (const QString& name :
             QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            QFile::remove(dir + QLatin1Char('/') + name);
        QFile::remove(c.real_target);
        if (c.target == QLatin1String("second.json")) {
            ASSERT_TRUE(QFile::link(c.real_target, dir + QStringLiteral("/second.json")));
        }
        if (!c.before.isNull()) {
            QFile f(c.real_target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.before);
        }
        // The target is stored just as given, so a relative one is resolved from the folder of the
        // link.
        ASSERT_EQ(::symlink(QFile::encodeName(c.target).constData(), QFile::encodeName(link).constData()), 0);
        if (!c.before.isNull()) {
            EXPECT_EQ(load_config()["port"], 9000);
        }

        ASSERT_TRUE(update_config([](Json& s) { s["theme"] = "Mono"; }));
        EXPECT_EQ(load_config()["theme"], "Mono");
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/config.tmp")));
        if (c.written_through) {
            // Replacing config.json by a rename over the link itself would leave a plain file here
            // and cut the user's own file off from later changes.
            EXPECT_TRUE(QFileInfo(link).isSymLink());
            QFile f(c.real_target);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray now = f.readAll();
            EXPECT_TRUE(now.contains("Mono"));
            if (!c.before.isNull()) {
                // The update was applied to what the linked file held, so the port is there next
                // to the new theme.
                EXPECT_TRUE(now.contains("9000"));
            }
            // The owner-only mode goes with the settings to wherever they are written, even if the
            // user's file had wider rights before.
            EXPECT_EQ(test::file_mode(c.real_target), 0600);
            // Nothing of ours is left beside the user's file.
            EXPECT_EQ(QDir(QFileInfo(c.real_target).absolutePath())
                          .entryList({QStringLiteral("*.tmp*")}, QDir::Files | QDir::Hidden),
                      QStringList{});
        } else {
            EXPECT_FALSE(QFileInfo(link).isSymLink());
            EXPECT_TRUE(QFileInfo(link).isFile());
            // The link itself is kept aside. Since it leads nowhere, Qt lists it only with
            // QDir::System.
            EXPECT_EQ(
                QDir(dir)
                    .entryList({QStringLiteral("config.json.unreadable-*")}, QDir::System | QDir::AllEntries)
                    .size(),
                1);
        }
    }
}

TEST_F(ConfigTest, TheStartSweepsOnlyTheTemporariesOfInterruptedSaves) {
    const QString dir = kCurrent + QLatin1Char('/');
    home.write(dir + QStringLiteral("config.json"), R"({"a": 1})");
    home.write(dir + QStringLiteral("notifications.json"), "{}");
    home.write(dir + QStringLiteral("notifications.json.tmp-3k9x0q1z7b2m"), "{\"last");
    home.write(dir + QStringLiteral("notifications.json.tmp-a1"), "{");
    home.write(dir + QStringLiteral("notes.tmp"), "the user's");
    home.write(dir + QStringLiteral("draft.tmp-Keep Me"), "the user's");
    home.write(dir + QStringLiteral("config.tmp"), "{\"a\": ");
    // The three are config.tmp and the two notifications files with a suffix of lower-case letters
    // and digits. The name draft.tmp-Keep Me has the same marker but a suffix with capitals and a
    // space, and notes.tmp is not a name that a save uses, so both stay.
    EXPECT_EQ(remove_leftover_settings_temp_files(), 3);
    EXPECT_EQ(QDir(home.file(kCurrent)).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"config.json", "draft.tmp-Keep Me", "notes.tmp", "notifications.json"}));
}

TEST_F(ConfigTest, ASaveIntoAReadOnlySettingsFolderFailsWithItsReason) {
    ASSERT_TRUE(save_config(Json{{"keep", 1}}));
    test::ReadOnlyFolder locked(home.file(kCurrent));
    // Permission bits do not bind root, for whom the save below would succeed and the test would
    // prove nothing.
    if (!locked.holds()) GTEST_SKIP() << "the folder cannot be made read-only here";
    const Status s = save_config(Json{{"keep", 2}});
    ASSERT_FALSE(s.ok);
    // The temporary file is the first thing a save makes in the folder, so it is the one the
    // reason names. config.json has not been touched by then.
    EXPECT_TRUE(s.message.contains(QStringLiteral("config.tmp"))) << s.message.toStdString();
    EXPECT_EQ(load_config()["keep"], 1);
    // The sentence in front of the reason is translated, so the language is fixed before the text
    // is compared.
    init_language(QStringLiteral("en"));
    EXPECT_EQ(save_failed_text(s), QStringLiteral("Could not save the settings: ") + s.message);
}

TEST_F(ConfigTest, ConcurrentWritersLoseNoChange) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // Each update adds a key of its own and also raises a counter shared by all
                // threads. A lost write shows up as a missing key, and two updates that began from
                // the same state show up as a count that is too low.
                ASSERT_TRUE(update_config([&](Json& s) {
                    s["k" + std::to_string(t) + "_" + std::to_string(i)] = i;
                    s["count"] = s.value("count", 0) + 1;
                }));
            }
        });
    }
    for (auto& th : threads) th.join();
    const Json s = load_config();
    // With 8 threads of 25 updates the count must be 200, and the object holds 201 keys: one for
    // each update, and the counter.
    EXPECT_EQ(s["count"], kThreads * kEach);
    EXPECT_EQ(s.size(), static_cast<std::size_t>(kThreads * kEach + 1));
}

// What an editor does that saves in place: the same file cut to nothing,
// then written a piece at a time.
void write_in_place(const QString& path, const QByteArray& bytes, qsizetype piece) {
    // O_TRUNC empties the file at once and keeps it the same file, so a reader can meet it empty
    // or half written. A save through a rename never shows that state.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        // The last piece may be shorter: 54 bytes in pieces of 7 make seven full writes and one of
        // 5.
        const auto n = static_cast<std::size_t>(std::min(piece, bytes.size() - at));
        ASSERT_EQ(::write(fd, bytes.constData() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fd);
}

// For tests that set what happens while an update waits to read a cut file again. In place of the
// real pause they run code that plays the other writer or that shortens the wait.
class ConfigRereadTest : public ConfigTest {
protected:
    void TearDown() override {
        // Puts the pause of 250 ms back. One of the tests leaves a hook that refers to its own
        // local variables, which must not be called once that test has ended.
        detail::set_settings_reread_wait([] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
    }
    QString path() const { return home.file(kCurrent + QStringLiteral("/config.json")); }
};

const QByteArray kWholeSettings =
    R"({"api_key": "sk-1", "source": "managed", "port": 8188, "language": "de", "auto_start": false})";

// A change that meets a file cut mid-write: the writer may finish while the
// change waits; a file that stays cut is kept aside, and the change goes
// onto the last whole settings of this run, or onto nothing when the run
// has read none.
TEST_F(ConfigRereadTest, AChangeThatMeetsACutFileKeepsEveryKeyItDidNotChange) {
    // The first 40 bytes end right after the comma behind "managed", so the text breaks off inside
    // the object and cannot be parsed.
    const QByteArray cut = kWholeSettings.left(40);
    const QByteArray finished = R"({"api_key": "sk-2", "source": "managed", "port": 9000})";
    const struct {
        const char* name;
        bool read_before;
        bool writer_finishes;
        Json expected;
        bool copy_kept;
    } cases[] = {
        {"the writer finishes during the wait", true, true,
         Json{{"api_key", "sk-2"}, {"source", "managed"}, {"port", 9000}, {"auto_start", true}}, false},
        {"the file stays cut", true, false,
         Json{{"api_key", "sk-1"},
              {"source", "managed"},
              {"port", 8188},
              {"language", "de"},
              {"auto_start", true}},
         true},
        {"the file stays cut and this run read none", false, false, Json{{"auto_start", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case. The third one has read nothing in its home, so the settings
        // that the two earlier cases read must not turn up in it.
        test::TestHome h;
        const QString file = h.file(kCurrent + QStringLiteral("/config.json"));
        h.write(kCurrent + QStringLiteral("/config.json"), kWholeSettings);
        if (c.read_before) {
            ASSERT_EQ(load_config()["api_key"], "sk-1");
        }
        // A piece as long as the text puts the cut file down in a single write.
        write_in_place(file, cut, cut.size());
        int waits = 0;
        // Runs in place of the pause, at the exact moment between the failed read and the second
        // one, so the outcome does not hang on timing.
        detail::set_settings_reread_wait([&] {
            ++waits;
            if (c.writer_finishes) write_in_place(file, finished, 7);
        });
        ASSERT_TRUE(update_config([](Json& s) { s["auto_start"] = true; }));
        // One wait and no more: a file that is still cut after it is given up on, so a save cannot
        // be held up without end.
        EXPECT_EQ(waits, 1);
        // In the first case `language` is gone, because the text the writer finished does not have
        // it. A file that can be read wins over the settings remembered from before, which fill in
        // only when it stays cut.
        EXPECT_EQ(load_config(), c.expected);
        const auto copies = QDir(h.file(kCurrent)).entryList({QStringLiteral("config.json.unreadable-*")});
        ASSERT_EQ(copies.size(), c.copy_kept ? 1 : 0);
        if (c.copy_kept) {
            EXPECT_EQ(h.read(kCurrent + QLatin1Char('/') + copies[0]), cut);
        }
    }
}

// An editor that keeps rewriting config.json in place while the program
// saves its own key over and over: no save may leave a file that lacks the
// editor's keys, whatever moment of the rewrite it meets.
TEST_F(ConfigRereadTest, ASaveBesideAnInPlaceWriterNeverDropsTheKeysItDidNotChange) {
    home.write(kCurrent + QStringLiteral("/config.json"), kWholeSettings);
    // Gives the run whole settings to fall back on. Without this read, a save that met a cut file
    // would start from an empty object and drop the editor's keys.
    ASSERT_EQ(load_config()["port"], 8188);
    // Two milliseconds in place of 250 keep the 200 saves short and let them meet the editor at
    // many points of its rewrite.
    detail::set_settings_reread_wait([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    // Tells a file that lost keys from one caught half written. Only a text that parses as an
    // object can count as lacking a key; `auto_start` is not asked for, as it is the key the saves
    // change.
    const auto lacks_a_key = [](const QByteArray& bytes) {
        const auto parsed =
            parse_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (!parsed || !parsed->is_object()) return false;  // a rewrite caught mid-way
        for (const char* key : {"api_key", "source", "port", "language"}) {
            if (!parsed->contains(key)) return true;
        }
        return false;
    };
    std::atomic<bool> saving{true};
    std::atomic<int> bare_files{0};
    std::atomic<int> rewrites{0};
    const QString file = path();
    std::thread editor([&] {
        while (saving) {
            // The editor looks before it writes, since its own rewrite would cover up a bare file
            // that a save had left.
            if (lacks_a_key(test::bytes_of(file))) ++bare_files;
            write_in_place(file, kWholeSettings, 9);
            ++rewrites;
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(update_config([i](Json& s) { s["auto_start"] = i % 2 == 0; }));
        if (lacks_a_key(test::bytes_of(file))) ++bare_files;
    }
    saving = false;
    // After the join no write is under way, so the counters are final and the file can be read at
    // rest.
    editor.join();
    // Without a single rewrite beside the saves, the zero below would say nothing.
    EXPECT_GT(rewrites.load(), 0);
    EXPECT_EQ(bare_files.load(), 0);
    EXPECT_FALSE(lacks_a_key(test::bytes_of(file)));
}

// Queued writes are made on a worker, one after another in the order queued;
// one queued under a name whose earlier write has not begun replaces it at
// the end of the queue, and a failure reaches its own callback.
TEST_F(ConfigTest, QueuedWritesRunOffTheCallerInOrderAndTheLatestOfANameWins) {
    std::promise<void> let_go;
    std::mutex mutex;
    std::vector<std::string> made;
    std::vector<std::thread::id> threads;
    // Called from the worker, so the two lists are guarded by the mutex. The thread's id is noted
    // to show later that no write ran on the caller.
    const auto record = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        made.push_back(what);
        threads.push_back(std::this_thread::get_id());
    };
    // Makes a job that notes its name and then stores it under `last`. The name is copied into the
    // job, because the job runs long after this call has returned.
    const auto write = [&](const std::string& what) {
        return [&record, what] {
            record(what);
            return update_config([&](Json& s) { s["last"] = what; });
        };
    };
    // Keeps the worker busy until the test lets go, so that the writes queued below have not begun
    // and can still be replaced. The limit of ten seconds keeps a failed test from hanging.
    queue_config_write({}, [&record, future = let_go.get_future().share()] {
        future.wait_for(std::chrono::seconds(10));
        record("held");
        return Status::success();
    });
    queue_config_write(QStringLiteral("balance"), write("balance 1"));
    // An empty name stands for no name: this write and the next are both made, and neither
    // replaces the other.
    queue_config_write({}, write("forget"));
    queue_config_write({}, write("forget again"));
    queue_config_write(QStringLiteral("other"), write("other"));
    // The first balance write has not begun, so this one takes its place, but at the end of the
    // queue and not in the old spot. It runs after "other", and "balance 1" is never made.
    queue_config_write(QStringLiteral("balance"), write("balance 2"));
    QString failure;
    queue_config_write(
        {},
        [&record] {
            record("failing");
            return Status::failure(QStringLiteral("No space left on device"));
        },
        [&failure](const Status& s) { failure = s.message; });
    // A wait of 0 ms only asks how things stand: the first job is still held, so the writes are
    // not done.
    EXPECT_FALSE(wait_for_config_writes(0));
    let_go.set_value();
    ASSERT_TRUE(wait_for_config_writes(20000));
    EXPECT_EQ(made,
              (std::vector<std::string>{"held", "forget", "forget again", "other", "balance 2", "failing"}));
    for (const std::thread::id& id : threads) EXPECT_NE(id, std::this_thread::get_id());
    // The failing job came last but stored nothing, so the value is that of the write before it.
    EXPECT_EQ(load_config().value("last", ""), "balance 2");
    EXPECT_EQ(failure, QStringLiteral("No space left on device"));
}

TEST_F(ConfigTest, ReleaseStatesOverlayTheDefaultsWithNormalisedValues) {
    // Three stored entries, each with something to put right: the id " Houdini " is trimmed and
    // put in lower case, "HIDDEN" is put in lower case, and the number 3 is no state and reads as
    // coming_soon.
    ASSERT_TRUE(save_config(
        Json{{"plugin_release_states", {{" Houdini ", "HIDDEN"}, {"max", "enabled"}, {"blender", 3}}}}));
    const auto states = get_plugin_release_states();
    // Gives a text that is no state for an id that is missing, so a gap in the list cannot pass
    // for a default.
    auto state = [&](const char* id) {
        for (const auto& [k, v] : states) {
            if (k == QLatin1String(id)) return v;
        }
        return QStringLiteral("<absent>");
    };
    EXPECT_EQ(state("houdini"), "hidden");
    EXPECT_EQ(state("max"), "enabled");
    EXPECT_EQ(state("blender"), "coming_soon");
    // Nothing is stored for this id or for nuke, so their states come from the defaults beneath
    // the stored ones.
    EXPECT_EQ(state("aftereffects"), "enabled");
    EXPECT_EQ(state("nuke"), "hidden");
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("MAX")));
    EXPECT_EQ(get_plugin_release_state(QString()), "coming_soon");
    EXPECT_EQ(get_plugin_release_state(QStringLiteral("unknown")), "coming_soon");

    ASSERT_TRUE(set_plugin_release_states(Json::object()));
    EXPECT_EQ(load_config()["plugin_release_states"], Json::object());
    // An empty object takes the stored states away, so houdini goes from hidden back to its
    // default, enabled.
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("houdini")));
}

TEST_F(ConfigTest, NormalisationTable) {
    // Only the three known words count, after trimming and in any case. Everything else, be it
    // another word, an empty text or a value that is no text, falls to coming_soon, so a typing
    // error in the settings cannot enable a plugin.
    const std::pair<Json, const char*> cases[] = {
        {" Enabled ", "enabled"}, {"HIDDEN", "hidden"}, {"coming_soon", "coming_soon"},
        {"beta", "coming_soon"},  {"", "coming_soon"},  {nullptr, "coming_soon"},
        {false, "coming_soon"},   {1, "coming_soon"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_plugin_release_state(in), out) << in.dump();
}

TEST_F(ConfigTest, DisabledIdsWithNothingStored) {
    // The ids whose default state is not enabled. houdini is missing because it is enabled by
    // default, and max because it has no default at all.
    const QSet<QString> expected = {"nuke", "cinema4d", "unreal", "blender", "maya", "photoshop", "figma"};
    EXPECT_EQ(get_softlaunch_disabled_plugin_ids(), expected);
    // Given ids are checked in place of the default ones. " Houdini" is enabled and drops out, the
    // blank entries are ignored, and max counts as disabled because an id without a state reads as
    // coming_soon.
    EXPECT_EQ(get_softlaunch_disabled_plugin_ids({" Houdini", "", "  ", "MAX"}), QSet<QString>{"max"});
}

TEST_F(ConfigTest, InstalledVersionsFallBackToTheBuiltInOnes) {
    InstalledVersions v = get_installed_versions();
    EXPECT_EQ(v.manager, "3.0.200");
    EXPECT_EQ(v.workflows, "1.4.5");
    ASSERT_EQ(v.plugins.size(), 9u);
    EXPECT_EQ(v.plugins.front(), std::make_pair(QStringLiteral("houdini"), QStringLiteral("1.5.99")));

    ASSERT_TRUE(
        set_installed_version(QStringLiteral("plugins"), QStringLiteral("2.0.0"), QStringLiteral("houdini")));
    // max has no built-in version. Its number is stored, as the settings show further down, but
    // the list follows the built-in plugins and leaves it out.
    ASSERT_TRUE(
        set_installed_version(QStringLiteral("plugins"), QStringLiteral("9.9"), QStringLiteral("max")));
    ASSERT_TRUE(set_installed_version(QStringLiteral("workflows"), QStringLiteral("1.5.0")));
    v = get_installed_versions();
    EXPECT_EQ(v.plugin(QStringLiteral("houdini")), "2.0.0");
    EXPECT_EQ(v.plugin(QStringLiteral("max")), "");
    EXPECT_EQ(v.workflows, "1.5.0");
    EXPECT_EQ(load_config()["installed_versions"]["plugins"]["max"], "9.9");

    // A text where an object should be is passed over as a whole, and the built-in versions apply
    // again.
    ASSERT_TRUE(save_config(Json{{"installed_versions", "broken"}}));
    EXPECT_EQ(get_installed_versions().manager, "3.0.200");
}

TEST_F(ConfigTest, SelectedVersionsAreTrimmedAndBlankRemoves) {
    ASSERT_TRUE(set_selected_plugin_version(QStringLiteral("houdini"), QStringLiteral(" 1.2.3 ")));
    EXPECT_EQ(get_selected_plugin_version(QStringLiteral("houdini")), "1.2.3");
    // A blank version means that none is selected. The key is removed, so no empty text stays
    // behind in the settings.
    ASSERT_TRUE(set_selected_plugin_version(QStringLiteral("houdini"), QStringLiteral("   ")));
    EXPECT_EQ(get_selected_plugin_version(QStringLiteral("houdini")), "");
    EXPECT_FALSE(load_config()["selected_plugin_versions"].contains("houdini"));
}

TEST_F(ConfigTest, WrongTypesReadAsDefaults) {
    // Each value but the last has a type that does not fit its reader, which then gives the
    // fallback without converting: "yes" is no boolean and 3 is no text. The number 1e20 fits no
    // int, so it gives the fallback too and is not cut down to some other value.
    const Json s = {
        {"port", "8288x"}, {"autostart_comfyui", "yes"}, {"theme", 3}, {"big", 1e20}, {"text", "9000"}};
    EXPECT_EQ(json_int(s, "port", 8288), 8288);
    EXPECT_EQ(json_int(s, "text", 8288), 8288);  // a number given as text is no number
    EXPECT_EQ(json_bool(s, "autostart_comfyui", true), true);
    EXPECT_EQ(json_string(s, "theme", QStringLiteral("Dark")), "Dark");
    EXPECT_EQ(json_int(s, "big", 5), 5);
    EXPECT_EQ(json_int(Json{{"port", 9000}}, "port", 8288), 9000);
}

// The parse of the settings file is kept behind its stamp: these tests
// trust a file written a moment ago, as if it had long stood unchanged.
class ConfigStampTest : public HomeTest {
protected:
    // A negative settling time of one hour makes a file that was just written count as old enough
    // at once, so its parse is kept from the first read on.
    void SetUp() override { detail::set_settings_settle_ms(-3'600'000); }
    void TearDown() override { detail::set_settings_settle_ms(2000); }
    QString path() const { return home.file(kCurrent + QStringLiteral("/config.json")); }
    // Sets both times of the last write of the file to `seconds` + `nanoseconds`.
    void set_modified(qint64 seconds, long nanoseconds) const {
        // utimensat takes the access time first and the time of the last change second; both get
        // the same value.
        const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                   {static_cast<time_t>(seconds), nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path()).constData(), times, 0), 0);
    }
};

TEST_F(ConfigStampTest, AnUnchangedFileIsParsedOnce) {
    home.write(kCurrent + QStringLiteral("/config.json"), R"({"port": 9000})");
    // The counter runs on through the whole process, so only the difference across the reads says
    // anything.
    const quint64 before = detail::settings_file_parses();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(load_config()["port"], 9000);
    EXPECT_EQ(detail::settings_file_parses() - before, 1u);
}

TEST_F(ConfigStampTest, AnOutsideEditIsSeenAtTheNextRead) {
    home.write(kCurrent + QStringLiteral("/config.json"), R"({"port": 9000})");
    EXPECT_EQ(load_config()["port"], 9000);
    home.write(kCurrent + QStringLiteral("/config.json"), R"({"port": 9001, "theme": "Mono"})");
    EXPECT_EQ(load_config()["port"], 9001);
    // A parse that was kept must not outlive its file: with config.json gone, the settings are
    // empty again.
    QFile::remove(path());
    EXPECT_EQ(load_config(), Json::object());
}

TEST_F(ConfigStampTest, ARewriteOfTheSameSizeInTheSameSecondIsSeen) {
    home.write(kCurrent + QStringLiteral("/config.json"), R"({"port": 9000})");
    // The time is set by hand, so the second write can differ from this one in its nanoseconds
    // alone, however fast or slow the test runs.
    set_modified(1'700'000'000, 100'000'000);
    EXPECT_EQ(load_config()["port"], 9000);

    // In place: the same file and size, only the nanoseconds differ.
    {
        // ReadWrite does not cut the file, so it stays the same file. The new text has 14 bytes
        // like the old one, which leaves the size as it was. The block closes the file before the
        // time is set, since a late flush would change the time again.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.write(R"({"port": 9001})"), 14);
    }
    set_modified(1'700'000'000, 200'000'000);
    EXPECT_EQ(load_config()["port"], 9001);

    // Replaced by a rename with the same size and time: only the file
    // number differs (the old one is kept alive, so its number is not reused).
    const QString kept = home.file(QStringLiteral("kept.json"));
    ASSERT_EQ(::link(QFile::encodeName(path()).constData(), QFile::encodeName(kept).constData()), 0);
    const QString next = home.file(kCurrent + QStringLiteral("/next.json"));
    home.write(kCurrent + QStringLiteral("/next.json"), R"({"port": 9002})");
    ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path()).constData()), 0);
    // Gives the new file the same time as the one it replaced, down to the nanosecond, so time and
    // size cannot give the change away.
    set_modified(1'700'000'000, 200'000'000);
    EXPECT_EQ(load_config()["port"], 9002);
}

TEST_F(ConfigStampTest, ASaveOfTheProgramIsSeenAtTheNextRead) {
    ASSERT_TRUE(update_config([](Json& s) { s["port"] = 9000; }));
    EXPECT_EQ(load_config()["port"], 9000);
    // The text is as long as after the first save, so a kept parse that went by the size alone
    // would still give 9000 here.
    ASSERT_TRUE(update_config([](Json& s) { s["port"] = 9001; }));
    EXPECT_EQ(load_config()["port"], 9001);
}

TEST_F(ConfigTest, AFileThatHasNotSettledIsParsedAtEachRead) {
    // Another write in the same tick of the file system's clock could leave
    // the same stamp: until the file has stood unchanged for the settling
    // time (an hour here, so that a slow run cannot pass it), nothing is kept.
    detail::set_settings_settle_ms(3'600'000);
    home.write(kCurrent + QStringLiteral("/config.json"), R"({"port": 9000})");
    const quint64 before = detail::settings_file_parses();
    EXPECT_EQ(load_config()["port"], 9000);
    EXPECT_EQ(load_config()["port"], 9000);
    // Two reads and two parses: nothing was kept between them.
    EXPECT_EQ(detail::settings_file_parses() - before, 2u);
    // Put back by hand, because ConfigTest, unlike ConfigStampTest, does not restore the settling
    // time at its end.
    detail::set_settings_settle_ms(2000);
}

TEST_F(ConfigStampTest, AFileStampedAheadOfTheClockIsKeptOnceSeenUnchanged) {
    // The clock was set back after the last write: the file's time lies an
    // hour ahead of now, and stays so until the next write.
    detail::set_settings_settle_ms(0);
    home.write(kCurrent + QStringLiteral("/config.json"), R"({"port": 9000})");
    // With a settling time of 0, a file has to be at least 0 ms old. This one is about 3600000 ms
    // short of that, so going by its age alone would mean parsing it at each of the five reads.
    set_modified(QDateTime::currentSecsSinceEpoch() + 3600, 0);
    const quint64 before = detail::settings_file_parses();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(load_config()["port"], 9000);
    EXPECT_EQ(detail::settings_file_parses() - before, 1u);
}

TEST(SpotlightEnv, Table) {
    // The text is trimmed and its case does not matter, so " YES " and "True" both switch it on.
    // An empty value counts as off, just like "0" and "off".
    const std::pair<const char*, bool> cases[] = {
        {" YES ", true}, {"1", true}, {"on", true}, {"True", true}, {"0", false}, {"off", false}, {"", false},
    };
    for (const auto& [raw, on] : cases) EXPECT_EQ(spotlight_env_enabled(QString::fromLatin1(raw)), on) << raw;
}

}  // namespace
}  // namespace ostrevan

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
