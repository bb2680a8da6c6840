/*
 * Checks how the service record is kept in state.json: loaded with defaults for what is missing or
 * unusable, written through a temporary file and a rename, queued for writing, and shared between
 * readers as a kept reading. The tests either place raw bytes in the file or call save() and
 * save_queued(), then compare load(), load_shared() or the file itself. Saves land in the order
 * asked, and load() or wait_for_save() is what makes a queued one visible to a test. The rest
 * covers the choice of the state folder, the cached workflow files and what prepare_state_files()
 * clears away or moves aside at start.
 */
#include "manager/service/service_state.h"

#include "manager/app/files.h"
#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrevan {
namespace {

class ServiceStateTest : public test::HomeTest {
protected:
    // Goes around save(), so a test can place damaged text or play another program that writes the
    // file.
    void write_state(const QByteArray& bytes) { home.write(QStringLiteral(".ostrevan/state.json"), bytes); }
};

TEST_F(ServiceStateTest, UnusableFilesLoadAsDefaults) {
    // One bad byte inside a string spoils the whole file, and "[1, 2]" is valid JSON but no
    // object. Each case has to end in the same defaults, not in a half-filled record.
    const std::pair<const char*, QByteArray> cases[] = {
        {"missing", QByteArray()},
        {"empty", ""},
        {"truncated", "{\"running\": tr"},
        {"list", "[1, 2]"},
        {"not utf-8", "{\"comfyui_url\": \"\xFF\"}"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // A new home for each case, so that no file of the case before is found.
        test::TestHome h;
        // The name decides, not the bytes: writing empty bytes would create an empty file, which
        // is the next case.
        if (std::string(name) != "missing") h.write(QStringLiteral(".ostrevan/state.json"), bytes);
        const ServiceState s = ServiceState::load();
        EXPECT_FALSE(s.running);
        EXPECT_EQ(s.comfyui_url, "http://127.0.0.1:8288");
        EXPECT_EQ(s.manager_version, "2.0.1");
        EXPECT_TRUE(s.workflows.is_array() && s.workflows.empty());
    }
}

// state.json holds an entry of every workflow: at tens of thousands it is
// larger than any one workflow file may be, and still loads whole.
TEST_F(ServiceStateTest, AStateOfTensOfThousandsOfWorkflowsLoads) {
    const FileReadLimits limits = file_read_limits();
    QByteArray bytes = "{\"running\": true, \"workflows\": [";
    const QByteArray padding(400, 'w');
    int count = 0;
    // Grows the text until it is more than 1024 bytes past the limit for a single workflow file.
    // Loading it under that limit instead of the state limit would fail.
    while (bytes.size() <= limits.workflow_bytes + 1024) {
        if (count > 0) bytes += ',';
        bytes += "{\"id\": \"flow_" + QByteArray::number(count++) + "\", \"path\": \"" + padding + "\"}";
    }
    bytes += "]}";
    // If the text outgrew the state limit as well, the load would be refused for a reason this
    // test is not about.
    ASSERT_LT(bytes.size(), limits.state_bytes);
    write_state(bytes);
    const ServiceState s = ServiceState::load();
    EXPECT_TRUE(s.running);
    ASSERT_EQ(s.workflows.size(), std::size_t(count));
    // Ids count from 0, so with 3 entries the last would be flow_2. Together with the size this
    // shows that the end of the list was not cut off.
    EXPECT_EQ(s.workflows.back()["id"], "flow_" + std::to_string(count - 1));
}

TEST_F(ServiceStateTest, KeysLoadAndWrongTypesReadAsDefaults) {
    // Each key is judged on its own: the number 8188 as a URL and the string "yes" as a flag fall
    // back to their defaults, while running and pid beside them still load. The leading byte order
    // mark is skipped, and keys inside a workflow entry are kept even if unknown.
    write_state(
        "\xEF\xBB\xBF{\"running\": true, \"pid\": 42, \"comfyui_url\": 8188, \"comfyui_ready\": \"yes\","
        " \"workflows\": [{\"id\": \"a\", \"extra\": [1]}], \"unknown\": 1}");
    const ServiceState s = ServiceState::load();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.pid, 42);
    EXPECT_EQ(s.comfyui_url, "http://127.0.0.1:8288");
    EXPECT_FALSE(s.comfyui_ready);
    EXPECT_EQ(s.workflows, Json::parse(R"([{"id": "a", "extra": [1]}])"));
    EXPECT_EQ(s.comfyui_api_key, "");
}

TEST_F(ServiceStateTest, SaveWritesTheTenKeysInOrderAsAsciiOwnerOnly) {
    // Starts from a file with a foreign key and loose permissions, so the checks below show that
    // save() gets rid of both.
    write_state("{\"unknown\": 1}");
    QFile::setPermissions(
        home.file(QStringLiteral(".ostrevan/state.json")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther);
    ServiceState s = ServiceState::load();
    s.running = true;
    s.pid = 7;
    s.workflows = Json::array({Json{{"id", "w"}, {"name", "Caf\xC3\xA9 \xF0\x9F\x8E\xA8"}}});
    // Whole seconds are rounded down, so this can't lie after the time that save() stores in
    // last_updated.
    const double before = static_cast<double>(QDateTime::currentSecsSinceEpoch());
    ASSERT_TRUE(s.save());
    EXPECT_GE(s.last_updated, before);

    const QByteArray bytes = home.read(QStringLiteral(".ostrevan/state.json"));
    EXPECT_FALSE(bytes.endsWith('\n'));
    // Gives the index of the first byte above 0x7F, or the size if there is none. The cast matters
    // because char may be signed, and such a byte would then compare as negative.
    const qsizetype non_ascii = std::find_if(bytes.begin(), bytes.end(),
                                             [](char c) { return static_cast<unsigned char>(c) > 0x7F; }) -
                                bytes.begin();
    EXPECT_EQ(non_ascii, bytes.size()) << "non-ASCII byte at " << non_ascii;
    EXPECT_TRUE(bytes.contains("Caf\\u00e9 \\ud83c\\udfa8"));
    EXPECT_FALSE(bytes.contains("unknown"));
    const Json j = *parse_json(bytes.toStdString());
    // Json keeps keys in the order of the text, so walking the object gives the order in the file.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "pid", "comfyui_url", "comfyui_ready", "comfyui_pid",
                                              "workflows", "local_workflows_dir", "last_updated",
                                              "manager_version", "comfyui_api_key"}));
    EXPECT_TRUE(j["last_updated"].is_number_float());
    // The file holds comfyui_api_key, so the access for others set above must not carry over to
    // the new file.
    EXPECT_EQ(test::file_mode(home.file(QStringLiteral(".ostrevan/state.json"))), 0600);
    EXPECT_EQ(ServiceState::load().workflows[0]["name"], "Caf\xC3\xA9 \xF0\x9F\x8E\xA8");
}

TEST_F(ServiceStateTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    ServiceState s;
    s.pid = 1;
    ASSERT_TRUE(s.save());
    // A folder where the file belongs: the rename fails.
    QFile::remove(STATE_FILE());
    // The folder is not empty, because a rename can't replace such a folder with a file.
    QDir().mkpath(STATE_FILE() + QStringLiteral("/inside"));
    s.pid = 2;
    EXPECT_FALSE(s.save().ok);
    // The state path is a folder now, so a file listed here could only be a temporary left by the
    // failed save.
    EXPECT_EQ(QDir(STATE_DIR()).entryList(QDir::Files), QStringList());
}

TEST_F(ServiceStateTest, SaveReportsAnUnwritableFolder) {
    // With a plain file in its place, the state folder can neither be created nor written into.
    home.write(QStringLiteral(".ostrevan"), "a file, not a folder");
    ServiceState s;
    EXPECT_FALSE(s.save().ok);
}

TEST_F(ServiceStateTest, ReadersNeverSeeAPartialFile) {
    // One thread replaces the file 2000 times while another keeps reading it. Both threads share
    // just the atomics; the record itself stays with the writer.
    ServiceState s;
    // The fixed count of 200 is what the reader checks: a file caught half written would not parse
    // or would hold another number of entries.
    for (int i = 0; i < 200; ++i)
        s.workflows.push_back(Json{{"id", "wf" + std::to_string(i)}, {"path", "/x"}});
    ASSERT_TRUE(s.save());
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        const QString path = STATE_FILE();
        while (!stop.load()) {
            const auto bytes = read_regular_file(path, file_read_limits().workflow_bytes);
            if (!bytes) continue;  // between unlink and rename never happens, but be lenient on open races
            const auto j = parse_json(bytes->toStdString());
            if (!j || (*j)["workflows"].size() != 200) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        s.pid = i;
        ASSERT_TRUE(s.save());
    }
    // Must come before join(), as the reader loops until it sees the flag.
    stop = true;
    reader.join();
    // Without at least one completed read, a count of zero bad ones would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ServiceStateTest, QueuedSavesLandInTheOrderAskedBeforeLaterReadsAndSaves) {
    ServiceState s;
    for (int i = 0; i < 40; ++i)
        s.workflows.push_back(Json{{"id", "wf" + std::to_string(i)}, {"path", "/x"}});
    // Guards what the callbacks write, since they need not run on this thread.
    std::mutex mutex;
    std::vector<int> written;
    bool all_ok = true;
    for (int i = 1; i <= 30; ++i) {
        s.pid = i;
        // The number is captured by value because the loop goes on changing it before the callback
        // may run. The rest is captured by reference and has to outlive the callbacks.
        s.save_queued([&, i](const Status& saved) {
            std::lock_guard lock(mutex);
            written.push_back(i);
            all_ok = all_ok && saved.ok;
        });
    }
    // The record was copied when queued: a later change is not written.
    s.pid = 999;
    // A reading in this process sees every write asked before it.
    EXPECT_EQ(ServiceState::load().pid, 30);
    {
        // load() has waited for the queued writes, so their callbacks have run: written[0] is 1
        // and written[29] is 30.
        std::lock_guard lock(mutex);
        ASSERT_EQ(written.size(), 30u);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(written[static_cast<std::size_t>(i)], i + 1);
        EXPECT_TRUE(all_ok);
    }

    // A save() asked after a queued one is never overwritten by it.
    s.pid = 100;
    // The returned number names this write and is what wait_for_save() takes.
    const quint64 queued = s.save_queued();
    s.pid = 200;
    ASSERT_TRUE(s.save());
    // Waits for the older write to be over before looking at the file. Had it landed after save(),
    // the file would hold pid 100 instead of 200.
    ServiceState::wait_for_save(queued);
    // Reads the file itself, not through ServiceState, so a kept reading can't hide what is on
    // disk.
    const std::optional<Json> on_disk = read_json_file(STATE_FILE());
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ((*on_disk)["pid"], 200);
    EXPECT_EQ((*on_disk)["workflows"].size(), 40u);
    EXPECT_EQ(ServiceState::load_shared()->pid, 200);

    // A save given its own copy of the list writes that copy with the rest
    // of the record, and the state keeps its list.
    s.pid = 300;
    Json copy = s.workflows;
    copy.push_back(Json{{"id", "wf_copy"}, {"path", "/y"}});
    // The copy is moved into the call with an empty callback. The written list has 41 entries, the
    // one in the state still 40.
    ServiceState::wait_for_save(s.save_queued(std::move(copy), {}));
    const ServiceState reread = ServiceState::load();
    EXPECT_EQ(reread.pid, 300);
    ASSERT_EQ(reread.workflows.size(), 41u);
    EXPECT_EQ(reread.workflows[40]["id"], "wf_copy");
    EXPECT_EQ(reread.workflows[0]["id"], "wf0");
    EXPECT_EQ(s.workflows.size(), 40u);
    // Queuing also sets the time in the state itself, and the file gets that same value.
    EXPECT_DOUBLE_EQ(reread.last_updated, s.last_updated);
}

TEST_F(ServiceStateTest, AQueuedSaveReportsAnUnwritableFolder) {
    home.write(QStringLiteral(".ostrevan"), "a file, not a folder");
    ServiceState s;
    std::optional<Status> reported;
    // The callback has run by the time wait_for_save() returns, so its result can be read here
    // without a lock.
    ServiceState::wait_for_save(s.save_queued([&](const Status& saved) { reported = saved; }));
    ASSERT_TRUE(reported.has_value());
    EXPECT_FALSE(reported->ok);
    EXPECT_FALSE(reported->message.isEmpty());
}

TEST_F(ServiceStateTest, SharedReadingIsOurLastSaveAtOnce) {
    ServiceState s;
    s.running = true;
    s.comfyui_url = QStringLiteral("http://127.0.0.1:9100");
    ASSERT_TRUE(s.save());
    const auto first = ServiceState::load_shared();
    EXPECT_TRUE(first->running);
    EXPECT_EQ(first->comfyui_url, "http://127.0.0.1:9100");
    // Compares pointers: equal means that the very same reading was handed out again.
    EXPECT_EQ(ServiceState::load_shared(), first);  // no second reading

    s.comfyui_url = QStringLiteral("http://127.0.0.1:9200");
    ASSERT_TRUE(s.save());
    EXPECT_EQ(ServiceState::load_shared()->comfyui_url, "http://127.0.0.1:9200");
    // A save puts a new reading in place of the old one and does not alter it, so whoever still
    // holds the old one sees no change midway.
    EXPECT_EQ(first->comfyui_url, "http://127.0.0.1:9100");  // a reading in use stays as it was
}

// Before anybody reads through load_shared(), a save keeps no reading of
// its own; the first reading of that write is then kept at once, without
// waiting for the file to stand.
TEST_F(ServiceStateTest, TheFirstSharedReadingOfOurOwnSaveIsKept) {
    // Other tests in the same process may have called load_shared() before. Without this reset the
    // save below could keep a reading, and the case of a first reader would not arise.
    detail::forget_shared_state_readers();
    ServiceState s;
    s.comfyui_url = QStringLiteral("http://127.0.0.1:9400");
    s.workflows = Json::array({Json{{"id", "wf"}, {"path", "/x"}}});
    ASSERT_TRUE(s.save());
    const auto first = ServiceState::load_shared();
    EXPECT_EQ(first->comfyui_url, "http://127.0.0.1:9400");
    EXPECT_EQ(first->workflows, s.workflows);
    // The same pointer again, although the file was written a moment ago.
    EXPECT_EQ(ServiceState::load_shared(), first);

    // From now on a save keeps its reading.
    s.comfyui_url = QStringLiteral("http://127.0.0.1:9401");
    ASSERT_TRUE(s.save());
    const auto second = ServiceState::load_shared();
    EXPECT_EQ(second->comfyui_url, "http://127.0.0.1:9401");
    EXPECT_EQ(ServiceState::load_shared(), second);
}

TEST_F(ServiceStateTest, SharedReadingSeesEveryWriteOfAnotherProgram) {
    ServiceState s;
    s.comfyui_url = QStringLiteral("http://127.0.0.1:9100");
    ASSERT_TRUE(s.save());
    ASSERT_EQ(ServiceState::load_shared()->comfyui_url, "http://127.0.0.1:9100");

    // Written in place, and again with the same size and time stamp: a file
    // that changed just now is read again every time.
    const QString path = STATE_FILE();
    write_state(R"({"comfyui_url": "http://127.0.0.1:9301"})");
    EXPECT_EQ(ServiceState::load_shared()->comfyui_url, "http://127.0.0.1:9301");
    const QDateTime stamp = QFileInfo(path).lastModified();
    // This text has the same length as the one before and differs in a single digit, and the time
    // stamp is set back below. Size and time thus give no hint, and the new URL appears only if
    // the content is read again.
    write_state(R"({"comfyui_url": "http://127.0.0.1:9302"})");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(ServiceState::load_shared()->comfyui_url, "http://127.0.0.1:9302");

    // A file that is gone must lead to the defaults, not to the last reading kept.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(ServiceState::load_shared()->comfyui_url, "http://127.0.0.1:8288");  // the defaults
}

TEST_F(ServiceStateTest, LegacyFolderOnlyWhenTheNewOneIsMissing) {
    QDir().mkpath(home.file(QStringLiteral(".kelvarro")));
    EXPECT_EQ(STATE_DIR(), home.file(QStringLiteral(".kelvarro")));
    // A second home that has both folders from the start; it takes over from the fixture's home,
    // and here the new folder wins.
    test::TestHome both;
    QDir().mkpath(both.file(QStringLiteral(".kelvarro")));
    QDir().mkpath(both.file(QStringLiteral(".ostrevan")));
    EXPECT_EQ(STATE_DIR(), both.file(QStringLiteral(".ostrevan")));
}

TEST_F(ServiceStateTest, WorkflowCache) {
    // Asking for a path creates the workflows folder but not the file.
    const auto path = get_cached_workflow_path(QStringLiteral("my_flow"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home.file(QStringLiteral(".ostrevan/workflows/my_flow.json")));
    EXPECT_TRUE(QFileInfo(home.file(QStringLiteral(".ostrevan/workflows"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(*path));

    ASSERT_TRUE(save_cached_workflow(QStringLiteral("my_flow"), Json{{"name", "\xC3\xA9"}, {"n", 1}}));
    // Indented by two spaces, with non-ASCII text escaped and no line break at the end.
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/workflows/my_flow.json")),
              "{\n  \"name\": \"\\u00e9\",\n  \"n\": 1\n}");

    // Covers climbing out at the start and in the middle, an absolute path, backslashes and a
    // drive letter. The last two are refused even where they would be ordinary characters in a
    // file name.
    for (const char* bad : {"../escape", "/abs/x", "a/../../b", "..\\..\\x", "C:evil"}) {
        EXPECT_FALSE(get_cached_workflow_path(QString::fromUtf8(bad))) << bad;
        EXPECT_FALSE(save_cached_workflow(QString::fromUtf8(bad), Json::object()).ok) << bad;
    }
    // From the workflows folder, "../escape" would have ended up exactly here.
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral(".ostrevan/escape.json"))));
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

TEST_F(ServiceStateTest, StartRemovesLeftoverTemporariesBesideTheStateFiles) {
    ServiceState state;
    state.comfyui_api_key = QStringLiteral("sk-secret");
    ASSERT_TRUE(state.save().ok);
    // What a run killed between the write and the rename leaves behind.
    home.write(".ostrevan/state.json.tmp-1x2y3z", "{\"comfyui_api_key\": \"sk-secret\"}");
    home.write(".ostrevan/workflows/wf.json.tmp-9", "{}");
    // Ends in .tmp with nothing after it, unlike the two leftovers above, so it counts as the
    // user's own file and must survive.
    home.write(".ostrevan/keep.tmp", "mine");
    prepare_state_files();
    EXPECT_FALSE(QFileInfo::exists(home.file(".ostrevan/state.json.tmp-1x2y3z")));
    EXPECT_FALSE(QFileInfo::exists(home.file(".ostrevan/workflows/wf.json.tmp-9")));
    EXPECT_EQ(home.read(".ostrevan/keep.tmp"), "mine");
    // The cleanup must leave the real state file alone.
    EXPECT_EQ(ServiceState::load().comfyui_api_key, QStringLiteral("sk-secret"));
}

TEST_F(ServiceStateTest, StartKeepsAStateThatCannotBeReadAside) {
    struct Case {
        const char* name;
        bool folder;
        bool unreadable_file;
        // Whether the start has to rename what it finds out of the way. Damaged text can stay, as
        // the next save replaces it.
        bool moved;
    };
    const Case cases[] = {
        {"a folder", true, false, true},
        {"a file without read permission", false, true, true},
        {"a damaged file (replaced by the next save)", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears what an earlier case moved aside, so the count below belongs to this case
        // alone.
        QDir(home.file(".ostrevan")).removeRecursively();
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(STATE_FILE()));
        } else {
            // Both file cases hold the same damaged text, so it is the missing read permission
            // that makes the difference between them.
            write_state("{\"running\": tr");
            if (c.unreadable_file) {
                QFile::setPermissions(STATE_FILE(), QFileDevice::Permissions());
                QFile probe(STATE_FILE());
                if (probe.open(QIODevice::ReadOnly)) {
                    QFile::setPermissions(STATE_FILE(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                    continue;  // a superuser reads it anyway: nothing to show here
                }
            }
        }
        prepare_state_files();
        // Folders are listed too, because in the first case the thing moved aside is itself a
        // folder.
        const QStringList aside =
            QDir(STATE_DIR())
                .entryList({QStringLiteral("state.json.unreadable-*")},
                           QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
        EXPECT_EQ(aside.size(), c.moved ? 1 : 0);
        EXPECT_EQ(QFileInfo::exists(STATE_FILE()), !c.moved);
        ServiceState state;
        state.running = true;
        // In each case the path must be usable again afterwards: a save goes through and the next
        // load sees it.
        ASSERT_TRUE(state.save().ok);
        EXPECT_TRUE(ServiceState::load().running);
    }
}

}  // namespace
}  // namespace ostrevan
