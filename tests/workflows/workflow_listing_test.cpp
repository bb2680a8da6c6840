#include "manager/workflows/workflow_listing.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/logging.h"
#include "manager/service/service_state.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_meta.h"
#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace ostrevan {
namespace {

class WorkflowListingTest : public test::HomeTest {
protected:
    void SetUp() override {
        Json settings = Json::object();
        settings["port"] = test::closed_port();
        settings["local_comfyui_port"] = test::closed_port();
        settings["local_workflows_dir"] = u8(home.file(QStringLiteral("linked")));
        settings["comfyui_path"] = u8(home.file(QStringLiteral("Comfy")));
        ASSERT_TRUE(save_config(settings));
    }
    void TearDown() override { WorkflowListingMemo::settle_time() = std::chrono::milliseconds(2000); }

    static QByteArray prompt_named(const QString& name) {
        return QStringLiteral(
                   R"({"name": "%1", "1": {"class_type": "SaveImage", "inputs": {"images": ["2", 0]}}})")
            .arg(name)
            .toUtf8();
    }
};

// The user folders are read side by side, but the list keeps their order:
// the linked folder first, each folder's files by name, an id listed once,
// from its first file that can be read.
TEST_F(WorkflowListingTest, FoldersKeepTheirOrderAndEachIdComesFromItsFirstReadableFile) {
    std::vector<std::string> want;
    home.write(QStringLiteral("linked/a.json"), prompt_named(QStringLiteral("linked a")));
    want.push_back("a Local linked a");
    home.write(QStringLiteral("linked/b.json"), "{ not json");
    home.write(QStringLiteral("linked/c.json"), "[1, 2]");
    // Enough files that several threads share the reading.
    for (int i = 0; i < 40; ++i) {
        const QString id = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        home.write(QStringLiteral("linked/%1.json").arg(id), prompt_named(QStringLiteral("linked ") + id));
        want.push_back(id.toStdString() + " Local linked " + id.toStdString());
    }
    const QString comfy = QStringLiteral("Comfy/user/default/workflows/");
    home.write(comfy + QStringLiteral("a.json"), prompt_named(QStringLiteral("comfy a")));
    home.write(comfy + QStringLiteral("b.json"), prompt_named(QStringLiteral("comfy b")));
    want.push_back("b AutoLocal comfy b");
    home.write(comfy + QStringLiteral("c.json"), "");
    home.write(comfy + QStringLiteral("e.json"), prompt_named(QStringLiteral("comfy e")));
    want.push_back("e AutoLocal comfy e");

    const WorkflowListing listing =
        collect_workflow_listing(load_config(), home.file(QStringLiteral("none")));
    std::vector<std::string> got;
    for (const Json& entry : listing.user) {
        got.push_back(entry.value("id", "") + " " + entry.value("source", "") + " " +
                      entry.value("name", ""));
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(listing.user_reports.size(), listing.user.size());
    for (const auto& report : listing.user_reports) EXPECT_TRUE(report);
    // The cache holds the file that was listed.
    const std::optional<QString> cached = get_cached_workflow_path(QStringLiteral("b"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(read_json_file(*cached).value_or(Json()).value("name", ""), "comfy b");
    const std::optional<QString> unread = get_cached_workflow_path(QStringLiteral("c"));
    ASSERT_TRUE(unread);
    EXPECT_FALSE(QFileInfo::exists(*unread));
}

// The first rows handed over ahead are those the whole listing begins with:
// a broken file among them is left out, and the file standing in for it
// comes only where the whole listing has it. A listing whose memo knows its
// files hands over none, unless it has many files in all: then the rows come
// ahead with the texts the memo kept, as the whole listing has them.
TEST_F(WorkflowListingTest, TheFirstRowsAheadAreThoseTheWholeListingBeginsWith) {
    home.write(QStringLiteral("linked/a.json"), prompt_named(QStringLiteral("linked a")));
    home.write(QStringLiteral("linked/b.json"), "{ not json");
    home.write(QStringLiteral("linked/c.json"), prompt_named(QStringLiteral("linked c")));
    const QString comfy = QStringLiteral("Comfy/user/default/workflows/");
    home.write(comfy + QStringLiteral("b.json"), prompt_named(QStringLiteral("comfy b")));
    home.write(comfy + QStringLiteral("d.json"), prompt_named(QStringLiteral("comfy d")));
    const auto ids = [](const std::vector<Json>& entries) {
        QStringList out;
        for (const Json& entry : entries) out << workflow_entry_id(entry);
        return out;
    };
    struct Case {
        std::size_t rows;
        QStringList first;
    };
    const Case cases[] = {
        {1, {"a"}}, {2, {"a"}}, {3, {"a", "c"}}, {4, {"a", "c", "b"}}, {9, {"a", "c", "b", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        WorkflowListingMemo memo;
        std::vector<WorkflowListing> handed;
        FirstListedRows first_rows;
        first_rows.rows = c.rows;
        first_rows.unknown_files = 0;
        first_rows.deliver = [&handed](WorkflowListing first) { handed.push_back(std::move(first)); };
        const WorkflowListing listing = collect_workflow_listing(
            load_config(), home.file(QStringLiteral("none")), true, QString(), 64, &memo, &first_rows);
        ASSERT_EQ(ids(listing.user), (QStringList{"a", "c", "b", "d"}));
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(ids(handed[0].user), c.first);
        EXPECT_EQ(handed[0].user,
                  std::vector<Json>(listing.user.begin(), listing.user.begin() + c.first.size()));
        ASSERT_EQ(handed[0].user_reports.size(), handed[0].user.size());
        for (const auto& report : handed[0].user_reports) EXPECT_TRUE(report);
        EXPECT_EQ(handed[0].reported, handed[0].user.size());

        // Read again with the same memo, once the files have settled: all are known.
        WorkflowListingMemo::settle_time() = std::chrono::milliseconds(0);
        handed.clear();
        collect_workflow_listing(load_config(), home.file(QStringLiteral("none")), true, QString(), 64, &memo,
                                 &first_rows);
        EXPECT_TRUE(handed.empty());
        first_rows.files = 3;
        const WorkflowListing warm = collect_workflow_listing(
            load_config(), home.file(QStringLiteral("none")), true, QString(), 64, &memo, &first_rows);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(ids(handed[0].user), c.first);
        EXPECT_EQ(handed[0].user, std::vector<Json>(warm.user.begin(), warm.user.begin() + c.first.size()));
        ASSERT_EQ(handed[0].user_reports.size(), handed[0].user.size());
        for (std::size_t k = 0; k < handed[0].user_reports.size(); ++k) {
            EXPECT_TRUE(handed[0].user_reports[k]);
            EXPECT_EQ(handed[0].user_reports[k], warm.user_reports[k]);
        }
        WorkflowListingMemo::settle_time() = std::chrono::milliseconds(2000);
    }
}

// What others put into the user's folder cannot stop the listing: a link to
// a device, a FIFO and a file above the limit, as workflows or as sidecars,
// are passed over with a log line, and every good workflow is listed. A
// FIFO must not make the listing wait for a writer.
TEST_F(WorkflowListingTest, FilesThatAreNoRegularFilesOrTooLargeAreLeftOutAndTheRestIsListed) {
    ASSERT_TRUE(init_logging(home.file(QStringLiteral("manager.log"))));
    FileReadLimits limits;
    limits.workflow_bytes = 1024;
    limits.sidecar_bytes = 256;
    set_file_read_limits(limits);
    // A name that is not valid UTF-8 (which Qt cannot remove with the home).
    const QByteArray undecodable = QFile::encodeName(home.file(QStringLiteral("linked/"))) + "h_\xff.json";
    struct Restore {
        QByteArray undecodable;
        ~Restore() {
            ::unlink(undecodable.constData());
            set_file_read_limits({});
            shutdown_logging();
        }
    } restore{undecodable};
    const auto at = [this](const char* name) {
        return home.file(QStringLiteral("linked/") + QLatin1String(name));
    };
    const auto make_fifo = [](const QString& path) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    };
    home.write(QStringLiteral("linked/a.json"), prompt_named(QStringLiteral("good a")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at("b_zero.json")));
    // A FIFO itself, and a link to one (which a folder listing offers).
    make_fifo(at("c_fifo.json"));
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("pipes"))));
    const QString pipe = home.file(QStringLiteral("pipes/pipe"));
    make_fifo(pipe);
    ASSERT_TRUE(QFile::link(pipe, at("c_link.json")));
    home.write(QStringLiteral("linked/d_large.json"), prompt_named(QString(2048, QLatin1Char('x'))));
    // Good workflows whose sidecars are no regular file or too large: listed
    // as without a sidecar.
    home.write(QStringLiteral("linked/e.json"), prompt_named(QStringLiteral("good e")));
    make_fifo(at("e.ostrevan.houdini.json"));
    home.write(QStringLiteral("linked/f.json"), prompt_named(QStringLiteral("good f")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at("f.ostrevan.houdini.json")));
    home.write(QStringLiteral("linked/g.json"), prompt_named(QStringLiteral("good g")));
    home.write(QStringLiteral("linked/g.ostrevan.houdini.json"),
               R"({"display_name": "from the sidecar", "padding": ")" + QByteArray(512, 'x') + R"("})");
    // The file of the name that is not valid UTF-8: told in the log as skipped.
    {
        const int fd = ::open(undecodable.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray body = prompt_named(QStringLiteral("undecodable"));
        ASSERT_EQ(::write(fd, body.constData(), size_t(body.size())), ssize_t(body.size()));
        ::close(fd);
    }

    auto listed = std::async(std::launch::async,
                             [] { return collect_workflow_listing(load_config(), QString(), false); });
    if (listed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Frees a reader stuck on a FIFO so that the test can end.
        for (const QString& fifo : {at("c_fifo.json"), pipe, at("e.ostrevan.houdini.json")}) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        FAIL() << "the listing waits on a FIFO";
    }
    const WorkflowListing listing = listed.get();
    std::vector<std::string> got;
    for (const Json& entry : listing.user)
        got.push_back(entry.value("id", "") + " " + entry.value("name", ""));
    EXPECT_EQ(got, (std::vector<std::string>{"a good a", "e good e", "f good f", "g good g"}));
    const QByteArray log = home.read(QStringLiteral("manager.log"));
    const QString not_regular = QStringLiteral("Passed over %1: Not a regular file");
    for (const QString& line :
         {not_regular.arg(at("b_zero.json")), not_regular.arg(at("c_link.json")),
          QStringLiteral("Passed over %1: The file is larger than 1024 bytes.").arg(at("d_large.json")),
          not_regular.arg(at("e.ostrevan.houdini.json")), not_regular.arg(at("f.ostrevan.houdini.json")),
          QStringLiteral("Passed over %1: The file is larger than 256 bytes.")
              .arg(at("g.ostrevan.houdini.json")),
          QStringLiteral("linked/h_\uFFFD.json: its name is not valid UTF-8; skipped")}) {
        EXPECT_TRUE(log.contains(line.toUtf8())) << line.toStdString() << "\n" << log.toStdString();
    }
}

// Sidecar saves cut by a kill leave "<sidecar>.tmp-<random>" beside the
// workflows; listing the folder removes them, but neither a save of this
// moment nor anything that is not one of those temporaries.
TEST_F(WorkflowListingTest, ListingAFolderRemovesTheTemporariesOfKilledSidecarSaves) {
    const QString sidecar = QStringLiteral("linked/a") + QLatin1String(WORKFLOW_SIDECAR_SUFFIX);
    home.write(QStringLiteral("linked/a.json"), prompt_named(QStringLiteral("a")));
    struct Case {
        QString name;
        qint64 age_seconds;
        bool removed;
    };
    const Case cases[] = {
        {sidecar + QStringLiteral(".tmp-0a1b2c3d4e5f6"), 3600, true},
        {QStringLiteral("Comfy/user/default/workflows/b") + QLatin1String(WORKFLOW_SIDECAR_SUFFIX) +
             QStringLiteral(".tmp-zz9"),
         120, true},
        {sidecar + QStringLiteral(".tmp-0a1b2c3d4e5f7"), 0, false},           // a save in progress
        {QStringLiteral("linked/notes.txt.tmp-0a1b2c3d4e5f6"), 3600, false},  // not a sidecar's
        {sidecar + QStringLiteral(".tmp-NotOurs"), 3600, false},
    };
    const QDateTime now = QDateTime::currentDateTime();
    for (const Case& c : cases) {
        home.write(c.name, "{\"cut");
        QFile file(home.file(c.name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(now.addSecs(-c.age_seconds), QFileDevice::FileModificationTime));
    }
    collect_workflow_listing(load_config(), home.file(QStringLiteral("none")));
    for (const Case& c : cases) {
        EXPECT_EQ(QFileInfo::exists(home.file(c.name)), !c.removed) << c.name.toStdString();
    }
}

// Which entries of a folder are workflows: visible *.json files and links
// to files (by name, case and all), not folders, links to folders, broken
// links, hidden files or mapping sidecars; ordered by name's code points.
TEST_F(WorkflowListingTest, OnlyVisibleJsonFilesAndLinksToFilesAreListedInNameOrder) {
    const auto at = [this](const QString& name) { return home.file(QStringLiteral("linked/") + name); };
    const QByteArray body = prompt_named(QStringLiteral("w"));
    for (const QString& name :
         {QStringLiteral("b.json"), QStringLiteral("a b.json"), QStringLiteral("\u00e9.json"),
          QStringLiteral("Z.json"), QStringLiteral("x.JSON"), QStringLiteral(".hidden.json"),
          QStringLiteral("plain.txt"), QStringLiteral("m.ostrevan.houdini.json")}) {
        home.write(QStringLiteral("linked/") + name, body);
    }
    home.write(QStringLiteral("elsewhere/target.json"), body);
    ASSERT_TRUE(
        QFile::link(home.file(QStringLiteral("elsewhere/target.json")), at(QStringLiteral("link.json"))));
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("elsewhere")), at(QStringLiteral("folder_link.json"))));
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("gone.json")), at(QStringLiteral("broken.json"))));
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("folder.json"))));

    const WorkflowListing listing = collect_workflow_listing(load_config(), QString(), false);
    std::vector<std::string> ids;
    for (const Json& entry : listing.user) ids.push_back(entry.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a b", "b", "link", "\xc3\xa9"}));
    EXPECT_EQ(count_workflow_files(home.file(QStringLiteral("linked"))), 5);
    ASSERT_EQ(listing.user_paths.size(), 5u);
    EXPECT_EQ(listing.user_paths[3], at(QStringLiteral("link.json")));
}

// The cache places of one listing are those get_cached_workflow_path()
// gives, for plain ids and for those it must check, and the folder is made.
TEST_F(WorkflowListingTest, CachePlacesOfAListingAreThoseOfTheCache) {
    const WorkflowCachePaths paths;
    for (const QString& id :
         {QStringLiteral("plain"), QStringLiteral("with space"), QStringLiteral(" "), QStringLiteral("..x"),
          QStringLiteral("."), QStringLiteral("\u00e9t\u00e9"), QStringLiteral("a\\b"), QStringLiteral("C:x"),
          QStringLiteral("a:b"), QStringLiteral(".."), QStringLiteral("../up")}) {
        EXPECT_EQ(paths.path_for(id), get_cached_workflow_path(id)) << id.toStdString();
    }
    ASSERT_TRUE(paths.path_for(QStringLiteral("plain")));
    EXPECT_TRUE(QFileInfo(*paths.path_for(QStringLiteral("plain"))).dir().exists());
}

// A listing that keeps what it read for the next one still sees every
// change made on disk in between: the next listing gives what a listing
// without it gives, and the cache holds the file that is listed.
TEST_F(WorkflowListingTest, ListingsThatShareAMemoSeeEveryChangeOnDisk) {
    // Every file counts as settled at once, so the memo is used throughout.
    WorkflowListingMemo::settle_time() = std::chrono::milliseconds(0);
    const QString path = home.file(QStringLiteral("linked/flow.json"));
    const auto save_mapping = [&path](const char* display_name) {
        Json mapping = Json::object();
        mapping["display_name"] = display_name;
        mapping["outputs"] = Json::array({Json{{"node_key", "1"}, {"role", "primary"}}});
        ASSERT_TRUE(_save_workflow_mapping(path, mapping).status);
    };
    const auto cache_name = [] {
        const std::optional<QString> cached = get_cached_workflow_path(QStringLiteral("flow"));
        return cached ? read_json_file(*cached).value_or(Json()).value("name", "") : std::string();
    };
    struct Case {
        const char* what;
        std::function<void()> before;  // before the first listing
        std::function<void()> change;  // between the two
        std::string name;              // listed afterwards; empty: not listed
        std::string cached;            // the cache's copy afterwards
    };
    const std::vector<Case> cases = {
        {"replaced by a file of the same size", [] {},
         [&] { ASSERT_TRUE(write_file_atomic(path, prompt_named(QStringLiteral("other")))); }, "other",
         "other"},
        {"a mapping saved", [] {}, [&] { save_mapping("Mapped"); }, "Mapped", "first"},
        {"the mapping removed", [&] { save_mapping("Mapped"); },
         [&] { ASSERT_TRUE(QFile::remove(_workflow_mapping_sidecar_path(path))); }, "first", "first"},
        {"no longer JSON", [] {}, [&] { home.write(QStringLiteral("linked/flow.json"), "{ not json"); }, "",
         "first"},
        {"the cached copy removed", [] {},
         [&] { ASSERT_TRUE(QFile::remove(get_cached_workflow_path(QStringLiteral("flow")).value())); },
         "first", "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(_workflow_mapping_sidecar_path(path));
        home.write(QStringLiteral("linked/flow.json"), prompt_named(QStringLiteral("first")));
        c.before();
        WorkflowListingMemo memo;
        const WorkflowListing first =
            collect_workflow_listing(load_config(), home.file(QStringLiteral("none")), true, QString(),
                                     static_cast<std::size_t>(-1), &memo);
        ASSERT_EQ(first.user.size(), 1u);
        c.change();
        const WorkflowListing kept =
            collect_workflow_listing(load_config(), home.file(QStringLiteral("none")), true, QString(),
                                     static_cast<std::size_t>(-1), &memo);
        EXPECT_EQ(cache_name(), c.cached);
        const WorkflowListing fresh =
            collect_workflow_listing(load_config(), home.file(QStringLiteral("none")));
        if (c.name.empty()) {
            EXPECT_TRUE(kept.user.empty());
            continue;
        }
        ASSERT_EQ(kept.user.size(), 1u);
        EXPECT_EQ(kept.user[0].value("name", ""), c.name);
        EXPECT_EQ(kept.user[0], fresh.user[0]);
        ASSERT_TRUE(kept.user_reports[0] && fresh.user_reports[0]);
        EXPECT_EQ(kept.user_reports[0]->status.text, fresh.user_reports[0]->status.text);
        EXPECT_EQ(kept.user_reports[0]->tooltip_details, fresh.user_reports[0]->tooltip_details);
    }
}

// A file is taken from the memo only when it looks as it did when it was
// read and had settled by then: written in place with the same size right
// after a listing (within the clock's tick), it is read again.
TEST_F(WorkflowListingTest, OnlyASettledFileThatLooksTheSameIsNotReadAgain) {
    const QString path = home.file(QStringLiteral("linked/flow.json"));
    struct Case {
        const char* what;
        std::chrono::milliseconds settle;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"settled and looking the same: not read again", std::chrono::milliseconds(0), "first"},
        {"changed just before the listing: read again", std::chrono::milliseconds(60000), "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkflowListingMemo::settle_time() = c.settle;
        home.write(QStringLiteral("linked/flow.json"), prompt_named(QStringLiteral("first")));
        WorkflowListingMemo memo;
        ASSERT_EQ(collect_workflow_listing(load_config(), home.file(QStringLiteral("none")), true, QString(),
                                           static_cast<std::size_t>(-1), &memo)
                      .user.size(),
                  1u);
        // Same size, same file, its time put back.
        const QDateTime modified = QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
        home.write(QStringLiteral("linked/flow.json"), prompt_named(QStringLiteral("other")));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
        file.close();
        const WorkflowListing again =
            collect_workflow_listing(load_config(), home.file(QStringLiteral("none")), true, QString(),
                                     static_cast<std::size_t>(-1), &memo);
        ASSERT_EQ(again.user.size(), 1u);
        EXPECT_EQ(again.user[0].value("name", ""), c.name);
    }
}

// Card texts kept from one listing serve the next only when they were
// worked out with the same node definitions (or none both times).
TEST(WorkflowListingMemoTest, KeptTextsFitOnlyTheSameDefinitions) {
    const auto defs = [](const char* text) { return std::make_shared<const Json>(test::J(text)); };
    const std::shared_ptr<const Json> none;
    struct Case {
        const char* what;
        std::shared_ptr<const Json> kept;
        std::shared_ptr<const Json> now;
        bool fit;
    };
    const std::vector<Case> cases = {
        {"none both times", none, none, true},
        {"none, then empty", none, defs("{}"), true},
        {"the same content", defs(R"({"A": {"input": {}}})"), defs(R"({"A": {"input": {}}})"), true},
        {"other content", defs(R"({"A": {"input": {}}})"), defs(R"({"B": {"input": {}}})"), false},
        {"none, then some", none, defs(R"({"A": {}})"), false},
        {"some, then none", defs(R"({"A": {}})"), none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkflowListingMemo memo;
        memo.replace({}, c.kept);
        EXPECT_EQ(memo.reports_fit(c.now), c.fit);
    }
}

// Files with the same card texts share one report, and different reports
// share the texts they have in common; a report no kept file shows any more
// leaves the memo with the listing that dropped it.
TEST(WorkflowListingMemoTest, TheSameCardTextsAreKeptOnce) {
    const auto report = [](const QString& tooltip) {
        WorkflowMappingReport r;
        r.status = {QStringLiteral("warn"), QStringLiteral("Setup required")};
        // Made afresh each time, as each file's texts are.
        r.tooltip_details = QString(tooltip).append(QLatin1Char('.'));
        r.callout_text = QStringLiteral("Map the prompt first").append(QLatin1Char('.'));
        r.callout_kind = QStringLiteral("info");
        return r;
    };
    WorkflowListingMemo memo;
    const SharedMappingReport first = memo.shared_report(report("No mapping saved"));
    const SharedMappingReport second = memo.shared_report(report("No mapping saved"));
    const SharedMappingReport other = memo.shared_report(report("Prompt mapped"));
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->tooltip_details, "No mapping saved.");
    EXPECT_NE(other, first);
    EXPECT_EQ(other->callout_text.constData(), first->callout_text.constData());
    EXPECT_EQ(other->tooltip_details, "Prompt mapped.");
    WorkflowMappingReport ready = report("No mapping saved");
    ready.ready = true;
    EXPECT_NE(memo.shared_report(ready), first);

    // The next listing keeps only a file with the other texts.
    QHash<QString, WorkflowListingMemo::File> files;
    files[QStringLiteral("/w/b.json")].report = other;
    memo.replace(std::move(files), nullptr);
    const SharedMappingReport again = memo.shared_report(report("No mapping saved"));
    EXPECT_NE(again->tooltip_details.constData(), first->tooltip_details.constData());
    EXPECT_EQ(memo.shared_report(report("Prompt mapped")), other);
}

}  // namespace
}  // namespace ostrevan
