// Plug-in and workflow package updates against the stand-in update server:
// offers, the release catalog, downloads into the cache, refusals, and the
// old folder left working when an update fails.
#include "manager/app/app_context.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/state_dir.h"
#include "manager/updates/download_folders.h"
#include "tests/support/local_server.h"
#include "tests/updates/updater_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <utime.h>

namespace ostrevan::test {
namespace {

// The marker becomes the text of plugin.py, so a test can tell which package ended up in the
// cache. The members sit below houdini/, and the cache folder is named after the host too, which
// is why the tests read plugins/houdini/houdini/plugin.py. run.sh carries mode 0755 to show that
// permission bits survive unpacking.
std::string a_plugin_zip(const std::string& marker) {
    return make_zip({{"houdini/", "", ArchiveMember::Dir, "", 0755},
                     {"houdini/plugin.py", marker},
                     {"houdini/bin/run.sh", "#!/bin/sh\n", ArchiveMember::File, "", 0755}});
}

// One release as the plug-in manifest lists it. The file name follows from id and version, so
// houdini and 2.0.0 give houdini-2.0.0.zip, the name under which the tests put the package on the
// server. An empty sha stands for a release without a hash.
Json plugin_entry(const char* id, const char* version, const char* state, const std::string& sha = "") {
    Json e = Json::object();
    e["id"] = id;
    e["version"] = version;
    e["filename"] = std::string(id) + "-" + version + ".zip";
    e["sha256"] = sha;
    e["state"] = state;
    return e;
}

class PackageUpdatesTest : public UpdaterTest {
protected:
    void plugins(const Json& entries) {
        server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", entries}});
    }
    QString cache(const QString& id) const { return data(QStringLiteral("plugins/") + id); }
};

// Six entries go in and three offers come out, in manifest order. houdini drops out because its
// release equals the installed 1.5.99, blender because its state is coming_soon, and Nuke because
// host ids are compared with their case. max has no installed version on record, so it counts as
// 0.0.0 and even 0.0.1 is newer.
TEST_F(PackageUpdatesTest, OffersNewerReleasesOfEnabledHostsOnly) {
    Json entries = Json::array();
    entries.push_back(plugin_entry("houdini", "1.5.99", "enabled"));  // the built-in version
    entries.push_back(plugin_entry("aftereffects", "1.2.0", "enabled", "ab12"));
    entries.push_back(plugin_entry("max", "0.0.1", "enabled"));  // outside the table: 0.0.0
    entries.push_back(plugin_entry("blender", "9.0.0", "coming_soon"));
    entries.push_back(plugin_entry("Nuke", "9.0.0", "enabled"));
    Json named = plugin_entry("maya", "9.0.0", "enabled");
    named["name"] = "Autodesk Maya";
    entries.push_back(named);
    plugins(entries);
    const std::vector<PluginUpdate> updates = check_plugin_updates();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].id, QStringLiteral("aftereffects"));
    // An entry without a name is shown by its id; maya below carries a name of its own, which is
    // used instead.
    EXPECT_EQ(updates[0].name, QStringLiteral("aftereffects"));
    EXPECT_EQ(updates[0].installed_version, QStringLiteral("1.1.2"));
    EXPECT_EQ(updates[0].available_version, QStringLiteral("1.2.0"));
    EXPECT_EQ(updates[0].filename, QStringLiteral("aftereffects-1.2.0.zip"));
    EXPECT_EQ(updates[0].sha256, QStringLiteral("ab12"));
    EXPECT_EQ(updates[1].id, QStringLiteral("max"));
    EXPECT_EQ(updates[1].installed_version, QStringLiteral("0.0.0"));
    EXPECT_EQ(updates[2].name, QStringLiteral("Autodesk Maya"));
    // The states were stored before the list was built.
    EXPECT_EQ(get_plugin_release_state(QStringLiteral("blender")), QStringLiteral("coming_soon"));
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("maya")));

    // A body that is a list instead of an object, and a server error, both end as an empty list of
    // offers and not as an exception, so a check can run while the server is out of order.
    server.set_reply(kUpdatePluginsManifest, FakeReply{200, "[]"});
    EXPECT_TRUE(check_plugin_updates().empty());
    server.set_reply(kUpdatePluginsManifest, FakeReply{500, "{}"});
    EXPECT_TRUE(check_plugin_updates().empty());
}

// The top-level release and the seven under "versions" make eight candidates, of which five
// remain. The second 2.0.0 goes because version and file name both match the top-level one; the
// entry with an empty version and the plain string are skipped.
TEST_F(PackageUpdatesTest, ReleasesAreOrderedAndDeduplicated) {
    Json entry = plugin_entry("houdini", "2.0.0", "enabled", " cafe ");
    entry["label"] = " stable ";
    Json more = Json::array();
    more.push_back(Json{{"version", "1.9.0"}, {"filename", "h-1.9.0.zip"}});
    more.push_back(Json{{"version", "nightly"}, {"filename", "h-nightly.zip"}});
    more.push_back(Json{{"version", "1.10.0"}, {"filename", "h-1.10.0.zip"}});
    more.push_back(Json{{"version", "1.10.0"}, {"filename", "h-1.10.0-b.zip"}});
    more.push_back(Json{{"version", "2.0.0"}, {"filename", "houdini-2.0.0.zip"}});  // the top-level one again
    more.push_back(Json{{"version", ""}, {"filename", "x.zip"}});
    more.push_back("skip me");
    entry["versions"] = more;
    const std::vector<PluginRelease> releases = _plugin_release_entries(entry);
    QStringList order;
    for (const PluginRelease& r : releases) order << r.version + QLatin1Char('/') + r.filename;
    // Versions compare by number, so 1.10.0 stands above 1.9.0, and a version that is no number,
    // nightly, comes first. The two 1.10.0 files differ in name, so both stay, in the order
    // listed.
    EXPECT_EQ(order, (QStringList{"nightly/h-nightly.zip", "2.0.0/houdini-2.0.0.zip", "1.10.0/h-1.10.0.zip",
                                  "1.10.0/h-1.10.0-b.zip", "1.9.0/h-1.9.0.zip"}));
    // Index 1 is the top-level release. Its hash and label were given with blanks around them and
    // come back trimmed; an untrimmed hash could not match a computed one.
    EXPECT_EQ(releases[1].sha256, QStringLiteral("cafe"));
    EXPECT_EQ(releases[1].label, QStringLiteral("stable"));
}

// houdini is listed twice here. The catalog holds one row per host, and the later entry replaces
// the earlier one whole: its name, its version 2.0.0, and a release list of one, not the two
// merged.
TEST_F(PackageUpdatesTest, TheCatalogListsEnabledHosts) {
    Json entries = Json::array();
    entries.push_back(plugin_entry("houdini", "1.0.0", "enabled"));
    entries.push_back(plugin_entry("blender", "1.0.0", "coming_soon"));
    Json again = plugin_entry("houdini", "2.0.0", "enabled");
    again["name"] = "Houdini";
    entries.push_back(again);
    plugins(entries);
    const PluginReleaseCatalog catalog = get_plugin_release_catalog();
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].id, QStringLiteral("houdini"));
    EXPECT_EQ(catalog[0].name, QStringLiteral("Houdini"));
    EXPECT_EQ(catalog[0].latest_version, QStringLiteral("2.0.0"));
    ASSERT_EQ(catalog[0].releases.size(), 1u);

    entries = Json::array();
    entries.push_back(plugin_entry("houdini", "1.0.0", "enabled"));
    plugins(entries);
    EXPECT_EQ(get_plugin_release_catalog().at(0).name, QStringLiteral("houdini"));  // no name: the id
    server.set_reply(kUpdatePluginsManifest, FakeReply{404, "{}"});
    EXPECT_TRUE(get_plugin_release_catalog().empty());
}

// Follows one update from end to end: hash lookup, download, unpacking, swap into the cache,
// version record, log line and clean-up. The file planted in the old cache is gone afterwards,
// which shows that the folder is replaced and not unpacked over.
TEST_F(PackageUpdatesTest, APluginReleaseLandsInTheCache) {
    const std::string zip = a_plugin_zip("new");
    Json entries = Json::array();
    entries.push_back(plugin_entry("houdini", "2.0.0", "enabled", sha256_hex(zip)));
    plugins(entries);
    server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", zip);
    home.write(QStringLiteral(".ostrevan/plugins/houdini/old_only.txt"), "old");

    // The hash comes from the manifest copy when none is given.
    const QString folder = download_plugin_update(
        QStringLiteral("houdini"), QStringLiteral("houdini-2.0.0.zip"), QStringLiteral("2.0.0"));
    EXPECT_EQ(folder, cache(QStringLiteral("houdini")));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "new");
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/old_only.txt")));
    // Were the mode lost in unpacking, scripts shipped in a package could no longer be started.
    EXPECT_EQ(file_mode(folder + QStringLiteral("/houdini/bin/run.sh")), 0755);
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("houdini")), QStringLiteral("2.0.0"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Plugin houdini updated to 2.0.0 at ") + folder));
    const auto asked = server.requests_to(kUpdatePluginPackage);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/api/updates/download/plugins/houdini-2.0.0.zip");
    EXPECT_EQ(asked[0].header("User-Agent"), "BridgeManager");
    // No temporary folder stays behind, and nothing half-made beside the cache.
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("ov_plugin_houdini_*")}).isEmpty());
    // Hidden entries have to be listed as well, because the folders used during a swap have names
    // that begin with a dot, such as .houdini.new-k1ll3d. A plain listing would miss one left
    // behind.
    EXPECT_EQ(QDir(data(QStringLiteral("plugins")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("houdini")});
}

// The manager runs for days: the manifest copy in which a download without a
// hash of its own looks one up must follow later releases, and one failed
// fetch of it must not refuse every later download.
TEST_F(PackageUpdatesTest, TheManifestCopyFollowsLaterChecksAndForgetsAFailedFetch) {
    // The two packages differ in their marker and therefore in their hash, so a download checked
    // against the wrong release's hash would be refused, and the marker read afterwards tells
    // which one was installed.
    const std::string first = a_plugin_zip("first");
    const std::string later = a_plugin_zip("later");
    server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", first);
    server.set_package(kUpdatePluginPackage, "houdini-2.1.0.zip", later);
    const QString h = QStringLiteral("houdini");

    // The copy is taken with the first release only.
    plugins(Json::array({plugin_entry("houdini", "2.0.0", "enabled", sha256_hex(first))}));
    // No hash is passed, so this download has to consult the manifest, and a copy that knows just
    // 2.0.0 is now held in the process.
    download_plugin_update(h, QStringLiteral("houdini-2.0.0.zip"), QStringLiteral("2.0.0"));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "first");

    // A release published afterwards, offered by a check of this process.
    plugins(Json::array({plugin_entry("houdini", "2.1.0", "enabled", sha256_hex(later))}));
    // This check is what brings the held copy up to date. Without that, the next download would
    // look for houdini-2.1.0.zip in a copy listing 2.0.0 alone, find no hash and be refused.
    ASSERT_EQ(check_plugin_updates().size(), 1u);
    download_plugin_update(h, QStringLiteral("houdini-2.1.0.zip"), QStringLiteral("2.1.0"));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "later");

    // A copy fetch that fails is not kept: the next download asks again.
    _reset_plugin_manifest_cache();
    // The reset above empties the copy, so the next download must fetch the manifest and meets the
    // 503. Had the copy stayed filled, the download would have found its hash there and the
    // failure would not be seen.
    server.set_reply(kUpdatePluginsManifest, FakeReply{503, "busy"});
    EXPECT_THROW(download_plugin_update(h, QStringLiteral("houdini-2.0.0.zip"), QStringLiteral("2.0.0")),
                 std::runtime_error);
    server.clear_reply(kUpdatePluginsManifest);
    plugins(Json::array({plugin_entry("houdini", "2.0.0", "enabled", sha256_hex(first))}));
    // The copy is not reset between the failure and this call, so success here proves that the
    // failed fetch left nothing behind that blocks later lookups.
    download_plugin_update(h, QStringLiteral("houdini-2.0.0.zip"), QStringLiteral("2.0.0"));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "first");

    // A given hash needs no copy at all.
    const size_t asked = server.requests_to(kUpdatePluginsManifest).size();
    server.set_reply(kUpdatePluginsManifest, FakeReply{503, "busy"});
    _reset_plugin_manifest_cache();
    download_plugin_update(h, QStringLiteral("houdini-2.1.0.zip"), QStringLiteral("2.1.0"),
                           QString::fromStdString(sha256_hex(later)));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "later");
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), asked);
}

// A slow line is no failure: a package that keeps coming, a piece at a time,
// arrives whole however long the whole transfer takes. Only a stall ends it.
TEST_F(PackageUpdatesTest, APackageOverATricklingServerArrivesWhole) {
    const std::string zip = a_plugin_zip("slow but sure");
    // Pieces 110 ms apart, well inside the 1 s stall limit of the fixture,
    // over about 1.8 s in all.
    constexpr int kPieces = 16;
    const auto gap = std::chrono::milliseconds(110);
    // Shared between the provider, which runs on the server's thread, and the test, which reads
    // the count at the end; hence the atomic. The values the handler captures by reference are
    // declared before the server and so outlive it.
    auto served = std::make_shared<std::atomic<int>>(0);
    LocalServer trickle;
    trickle.server().Get(
        R"(/api/updates/download/plugins/(.*))", [&](const httplib::Request&, httplib::Response& res) {
            // The content provider is called after this handler has returned, so it holds the body
            // through a shared_ptr of its own and not by a reference to a local.
            auto body = std::make_shared<std::string>(zip);
            // Rounded up, so that the body is cut into no more than kPieces parts: 500 bytes give
            // pieces of 32, fifteen full ones and a last one of 20. Rounding down would leave a
            // remainder for an extra piece.
            const size_t piece = (body->size() + kPieces - 1) / kPieces;
            res.set_content_provider(
                body->size(), "application/zip",
                [body, piece, gap, served](size_t offset, size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(gap);
                    ++*served;
                    // The last piece is shorter, so the length is limited to what is left after
                    // the offset. The library calls the provider again with the next offset until
                    // the whole length is sent.
                    return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                });
        });
    trickle.start();
    // Takes a copy of the current context and changes just the update address, so the home, the
    // credential store and the other settings of the fixture stay as they are.
    AppContext context = AppContext::current();
    context.env.update_base_url = trickle.url() + QStringLiteral("/api/updates");
    AppContext::install(context);

    const QString folder =
        download_plugin_update(QStringLiteral("houdini"), QStringLiteral("houdini-2.0.0.zip"),
                               QStringLiteral("2.0.0"), QString::fromStdString(sha256_hex(zip)));
    // Every piece came after its own gap, so the transfer as a whole lasted
    // longer than the stall limit and any limit on the whole of it.
    static_assert(kPieces * 110 > 1600, "the pieces' gaps outlast the stall limit");
    EXPECT_GE(served->load(), kPieces);
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "slow but sure");
    EXPECT_EQ(folder, cache(QStringLiteral("houdini")));
    server.use_as_update_base();
}

// Three reasons to refuse a download before the package is requested: the host's release state, a
// missing hash and an unknown id. The old cache and the recorded version must come through
// unchanged.
TEST_F(PackageUpdatesTest, PluginDownloadRefusals) {
    const std::string zip = a_plugin_zip("new");
    Json entries = Json::array();
    entries.push_back(plugin_entry("houdini", "2.0.0", "enabled"));  // no hash
    // blender gets a valid hash on purpose, so that its refusal can come from the state alone and
    // not from a missing hash.
    entries.push_back(plugin_entry("blender", "2.0.0", "coming_soon", sha256_hex(zip)));
    plugins(entries);
    // The release states have to be loaded first, since the refusal of blender rests on the stored
    // state coming_soon.
    ASSERT_TRUE(refresh_plugin_release_states().size() == 2);
    server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", zip);
    home.write(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py"), "old");

    struct Case {
        const char* id;
        const char* sha;
        const char* message;
    };
    const Case cases[] = {
        {"blender", "", "blender is temporarily disabled for the soft launch."},
        {"houdini", "",
         "Refusing the houdini plug-in package houdini-2.0.0.zip: the update server gives no SHA-256 for "
         "it."},
        {"Houdini", "", "Unknown plug-in host id: Houdini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        try {
            download_plugin_update(QString::fromLatin1(c.id), QStringLiteral("houdini-2.0.0.zip"),
                                   QStringLiteral("2.0.0"), QString::fromLatin1(c.sha));
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so that a case refused for another reason than its
            // own does not pass. An exception of another type is not caught here and fails the
            // test.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Proves that the refusals come ahead of the transfer: the package was on the server, yet
    // nobody asked for it.
    EXPECT_TRUE(server.requests_to(kUpdatePluginPackage).empty());
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "old");
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("houdini")), QStringLiteral("1.5.99"));
}

// Here the download itself succeeds and the update breaks off later, at the hash check or during
// unpacking. After each case the old plugin.py must still be in place and the plugins folder must
// hold nothing but houdini.
TEST_F(PackageUpdatesTest, AFailedPluginUpdateLeavesTheOldCacheWorking) {
    struct Case {
        const char* what;
        std::string package;
        std::string sha;  // given with the download
        const char* message_start;
    };
    const std::string good = a_plugin_zip("new");
    // The archives that reach outside the folder each begin with or contain something different: a
    // relative climb, an absolute path, and a symbolic link whose target lies above the folder.
    // They are refused by member name, so the message can be checked exactly.
    const std::string climbing = make_zip({{"houdini/plugin.py", "x"}, {"../../evil.py", "x"}});
    const std::string absolute = make_tar_gz({{"houdini/plugin.py", "x"}, {"/tmp/ov_evil_abs.py", "x"}});
    const std::string link_out = make_zip({{"houdini/lib", "", ArchiveMember::Symlink, "../../../.."}});
    const Case cases[] = {
        {"wrong hash", good, sha256_hex("other"), "Hash mismatch: expected "},
        {"climbing member", climbing, sha256_hex(climbing), "Blocked path traversal in ZIP: ../../evil.py"},
        {"absolute member", absolute, sha256_hex(absolute),
         "Blocked path traversal in TAR: /tmp/ov_evil_abs.py"},
        {"link out", link_out, sha256_hex(link_out), "Blocked path traversal in ZIP: houdini/lib"},
        {"not an archive", "plain text", sha256_hex("plain text"), "Could not "},
    };
    plugins(Json::array({plugin_entry("houdini", "2.0.0", "enabled")}));
    ASSERT_FALSE(refresh_plugin_release_states().empty());
    home.write(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py"), "old");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_package(kUpdatePluginPackage, "houdini-2.0.0.zip", c.package);
        try {
            download_plugin_update(QStringLiteral("houdini"), QStringLiteral("houdini-2.0.0.zip"),
                                   QStringLiteral("2.0.0"), QString::fromStdString(c.sha));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 looks at the start of the text alone, so this asks whether the
            // message begins with message_start.
            EXPECT_TRUE(std::string(e.what()).rfind(c.message_start, 0) == 0) << e.what();
        }
        EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/houdini/plugin.py")), "old");
        EXPECT_EQ(QDir(data(QStringLiteral("plugins")))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("houdini")});
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/ov_evil_abs.py")));
    EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("evil.py"))));
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("houdini")), QStringLiteral("1.5.99"));
}

// ---- Workflow package ----

std::string workflow_package(const std::string& version, bool with_file = true) {
    // The manifest names flux_basic, and the health check wants a file of that id beside the
    // manifest, so id and file name must be changed together.
    std::vector<ArchiveMember> members = {
        {"workflows/manifest.json",
         R"({"version": ")" + version + R"(", "workflows": [{"id": "flux_basic", "name": "Flux"}]})"}};
    if (with_file) members.push_back({"workflows/flux_basic.json", "{}"});
    return make_zip(members);
}

// A kill during an update leaves its download folder in the temporary
// folder; the next start removes those of this program that no
// running copy holds.
TEST_F(PackageUpdatesTest, TheStartRemovesOnlyDownloadFoldersNobodyHolds) {
    // The sweep is pointed at a temporary folder inside the test's home, so real download folders
    // on the machine are neither counted nor removed.
    const QString temp = home.file(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp + QStringLiteral("/elsewhere")));
    struct Case {
        const char* name;
        // Held keeps its hold during the first sweep, Let takes one and gives it up again, as a
        // finished or killed copy would, and None has no hold at any time. A folder of the last
        // kind goes only by age: 7200 seconds is old enough, 0 is not.
        enum { Held, Let, None } hold;
        qint64 age_seconds;
        bool removed;
    };
    const Case cases[] = {
        {"ov_plugin_blender_ab12Cd", Case::Held, 0, false},
        {"ov_plugin_aftereffects_xy34Ef", Case::Let, 0, true},
        {"ov_plugin_maya_qq11Rr", Case::None, 7200, true},
        {"ov_plugin_maya_new111", Case::None, 0, false},  // made a moment ago, not held yet
        {"ov_plugin_notahost_zz99Yy", Case::Let, 0, false},
        {"ov_workflows_ab12Cd", Case::Let, 0, true},
        {"ov_workflows_cd34Ef", Case::Held, 0, false},
        // The manager's own is left for the Windows replacer: an hour.
        {"bridge_manager_update_ef56Gh", Case::Let, 0, false},
        {"bridge_manager_update_gh78Ij", Case::Let, 7200, true},
        {"bridge_manager_update_ij90Kl", Case::Held, 7200, false},
        {"ov_other_kl12Mn", Case::Let, 7200, false},
    };
    std::vector<std::unique_ptr<DownloadFolderHold>> holds;
    for (const Case& c : cases) {
        const QString folder = temp + QLatin1Char('/') + QLatin1String(c.name);
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/payload")));
        home.write(QStringLiteral("tmp/%1/payload/package.zip").arg(QLatin1String(c.name)), "cut");
        if (c.hold != Case::None) holds.push_back(std::make_unique<DownloadFolderHold>(folder));
        // Destroys the hold just pushed, which leaves a folder that was held once and is free now.
        if (c.hold == Case::Let) holds.pop_back();
        if (c.age_seconds > 0) {
            // The age is set after the contents are made, because creating an entry inside a
            // folder renews the folder's modification time and would make it look new again.
            const QDateTime then = QDateTime::currentDateTime().addSecs(-c.age_seconds);
            struct utimbuf times {
                then.toSecsSinceEpoch(), then.toSecsSinceEpoch()
            };
            ASSERT_EQ(::utime(QFile::encodeName(folder).constData(), &times), 0);
        }
    }
    // A symbolic link named like a download folder, pointing at a folder that is not one. Neither
    // the link nor its target may go, since following it would delete files elsewhere.
    ASSERT_TRUE(
        QFile::link(temp + QStringLiteral("/elsewhere"), temp + QStringLiteral("/ov_plugin_nuke_link00")));
    const auto is_host = [](const QString& host) { return KNOWN_HOST_IDS().contains(host); };
    // The four are aftereffects, the old maya folder, ov_workflows_ab12Cd and the manager's folder
    // aged two hours.
    EXPECT_EQ(remove_unheld_download_dirs(is_host, temp), 4);
    for (const Case& c : cases) {
        EXPECT_EQ(QFileInfo::exists(temp + QLatin1Char('/') + QLatin1String(c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(QFileInfo(temp + QStringLiteral("/ov_plugin_nuke_link00")).isSymLink());
    EXPECT_TRUE(QFileInfo(temp + QStringLiteral("/elsewhere")).isDir());
    // Once let go, the held one goes too.
    holds.clear();
    // The three held before are free now: blender, ov_workflows_cd34Ef and
    // bridge_manager_update_ij90Kl. The last one also needed its age of two hours; the fresh
    // ef56Gh is just as free and still stays.
    EXPECT_EQ(remove_unheld_download_dirs(is_host, temp), 3);
    EXPECT_FALSE(QFileInfo::exists(temp + QStringLiteral("/ov_plugin_blender_ab12Cd")));
    EXPECT_FALSE(QFileInfo::exists(temp + QStringLiteral("/ov_workflows_cd34Ef")));
    EXPECT_FALSE(QFileInfo::exists(temp + QStringLiteral("/bridge_manager_update_ij90Kl")));
}

// An install is healthy when its manifest can be read, lists at least one id under "workflows",
// and has a file for what it lists. Both folder layouts count, and an id is trimmed, so " a "
// finds a.json.
TEST_F(PackageUpdatesTest, WorkflowHealth) {
    struct Case {
        const char* what;
        const char* manifest_path;
        const char* manifest;
        const char* file;
        bool healthy;
    };
    const Case cases[] = {
        {"nothing installed", nullptr, nullptr, nullptr, false},
        {"package layout", "workflows/workflows/manifest.json", R"({"workflows": [{"id": " a "}]})",
         "workflows/workflows/a.json", true},
        {"older layout", "workflows/manifest.json", R"({"workflows": [{"id": "a"}]})", "workflows/a.json",
         true},
        {"listed id without its file", "workflows/manifest.json", R"({"workflows": [{"id": "a"}]})", nullptr,
         false},
        {"local section only", "workflows/manifest.json",
         R"({"workflows": [], "local_workflows": [{"id": "a"}]})", "workflows/a.json", false},
        {"unreadable", "workflows/manifest.json", "{nope", "workflows/a.json", false},
        {"id climbing out", "workflows/manifest.json", R"({"workflows": [{"id": "../a"}]})", "a.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty folder; a manifest or a.json left by the case before
        // could make a broken install look healthy.
        QDir(data(QStringLiteral("workflows"))).removeRecursively();
        if (c.manifest_path) home.write(QStringLiteral(".ostrevan/") + c.manifest_path, c.manifest);
        if (c.file) home.write(QStringLiteral(".ostrevan/") + c.file, "{}");
        EXPECT_EQ(_workflow_install_is_healthy(), c.healthy);
    }
}

// The offer depends on two things, the version and the health of the install. The steps go from
// equal version but nothing installed (offer), to equal version and healthy (none), to a newer
// version (offer), to no manifest (none, with both versions empty).
TEST_F(PackageUpdatesTest, TheWorkflowCheckOffersARepairOfABrokenInstall) {
    server.set_manifest(kUpdateWorkflowsManifest, Json{{"version", "1.4.5"}, {"filename", "wf-1.4.5.zip"}});
    WorkflowUpdateCheck r = check_workflow_updates();
    EXPECT_TRUE(r.available);  // same version, but nothing installed
    EXPECT_EQ(r.remote_version, QStringLiteral("1.4.5"));
    EXPECT_EQ(r.local_version, QStringLiteral("1.4.5"));
    EXPECT_TRUE(
        log_text().contains(QStringLiteral("Local workflow install missing or incomplete; forcing workflow "
                                           "update offer (local=1.4.5, remote=1.4.5)")));

    // A manifest and the one file it lists are enough to make the install healthy, which takes
    // away the reason for the forced offer while the versions stay at 1.4.5.
    home.write(QStringLiteral(".ostrevan/workflows/workflows/manifest.json"),
               R"({"workflows": [{"id": "a"}]})");
    home.write(QStringLiteral(".ostrevan/workflows/workflows/a.json"), "{}");
    EXPECT_FALSE(check_workflow_updates().available);
    server.set_manifest(kUpdateWorkflowsManifest, Json{{"version", "1.5.0"}, {"filename", "wf-1.5.0.zip"}});
    EXPECT_TRUE(check_workflow_updates().available);
    server.set_reply(kUpdateWorkflowsManifest, FakeReply{404, "{}"});
    r = check_workflow_updates();
    EXPECT_FALSE(r.available);
    EXPECT_TRUE(r.remote_version.isEmpty());
    EXPECT_TRUE(r.local_version.isEmpty());
}

// Installs the same package twice, first with no hash in the manifest and then with the right one.
// The file name contains a folder, so the download must keep the sub/ part when it asks for the
// package.
TEST_F(PackageUpdatesTest, TheWorkflowPackageReplacesTheFolder) {
    const std::string package = workflow_package("1.6.0");
    home.write(QStringLiteral(".ostrevan/workflows/old_cache.json"), "{}");
    for (const bool hashed : {false, true}) {
        SCOPED_TRACE(hashed);
        Json m{{"version", "1.6.0"}, {"filename", "sub/wf-1.6.0.zip"}};
        if (hashed) m["sha256"] = sha256_hex(package);
        server.set_manifest(kUpdateWorkflowsManifest, m);
        server.set_package(kUpdateWorkflowPackage, "sub/wf-1.6.0.zip", package);
        std::vector<qint64> progress;
        const QString folder =
            download_workflow_update([&progress](qint64 bytes, qint64) { progress.push_back(bytes); });
        EXPECT_EQ(folder, data(QStringLiteral("workflows")));
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/workflows/flux_basic.json")));
        // The planted file is gone after the first pass, so the package replaces the folder
        // instead of being merged into it.
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/old_cache.json")));
        EXPECT_FALSE(progress.empty());
        EXPECT_EQ(get_installed_versions().workflows, QStringLiteral("1.6.0"));
        // Ties the two halves together: what the download unpacks must be what the health check
        // accepts, or the next check would offer the same version again as a repair.
        EXPECT_TRUE(_workflow_install_is_healthy());
    }
    EXPECT_TRUE(log_text().contains(QStringLiteral("Workflows updated to 1.6.0 at ") +
                                    data(QStringLiteral("workflows"))));
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("ov_workflows_*")}).isEmpty());
}

// A pending-update record that names an unknown host or holds no version
// is none of this program's: it is kept aside and logged, and only its
// own entries are acted on.
TEST_F(PackageUpdatesTest, APlantedPendingUpdateRecordIsKeptAsideAndLogged) {
    // One good entry and two bad ones: ../../evil is no known host, and blender's value is a
    // number where a version text is expected. The good entry is still acted on, so the call
    // returns 1 and houdini goes to 1.5.0.
    const QByteArray planted = R"({"houdini": "1.5.0", "../../evil": "9.9.9", "blender": 7})";
    home.write(QStringLiteral(".ostrevan/plugin_updates_pending.json"), planted);
    // Noted before the call, so the comparison below holds whatever version blender starts with.
    const QString blender = get_installed_versions().plugin(QStringLiteral("blender"));
    EXPECT_EQ(restore_interrupted_plugin_updates(), 1);
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("houdini")), QStringLiteral("1.5.0"));
    EXPECT_EQ(get_installed_versions().plugin(QStringLiteral("blender")), blender);
    // The pattern ends in a star and so finds the record under its own name as well as under a new
    // one. One match with the .unreadable- suffix means it was renamed and not copied, and the
    // next start will not read it again.
    const QStringList kept =
        QDir(data(QString()))
            .entryList({QStringLiteral("plugin_updates_pending.json*")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(kept[0].startsWith(QStringLiteral("plugin_updates_pending.json.unreadable-")));
    // The kept file has the original bytes in full, including the entry that was acted on, so it
    // can be examined later.
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/") + kept[0]), planted);
    EXPECT_TRUE(log_text().contains(QStringLiteral("(../../evil, blender): kept aside")));
}

// A kill during a plug-in package's swap leaves its swap folders beside the
// cache; the start removes them, and nothing else there.
TEST_F(PackageUpdatesTest, TheStartSweepsTheSwapFoldersBesideThePluginCaches) {
    home.write(QStringLiteral(".ostrevan/plugins/houdini/plugin.py"), "cache");
    home.write(QStringLiteral(".ostrevan/plugins/.houdini.new-k1ll3d/plugin.py"), "new");
    home.write(QStringLiteral(".ostrevan/plugins/.blender.old-k1ll3d/plugin.py"), "old");
    // Looks like a swap folder, but notes is no plug-in host. The sweep has to go by known host
    // ids and not by the .new- part alone, or it would delete a folder of the user's.
    home.write(QStringLiteral(".ostrevan/plugins/.notes.new-mine/todo.txt"), "the user's");
    // The two removed are houdini's new tree and blender's old one. Leftovers are found for
    // blender although it has no cache folder here.
    EXPECT_EQ(remove_plugin_cache_swap_leftovers(), 2);
    EXPECT_EQ(QDir(data(QStringLiteral("plugins")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{".notes.new-mine", "houdini"}));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/houdini/plugin.py")), "cache");
}

// A kill between the two renames of the package swap leaves no package in
// place: the next start puts a whole one back before it sweeps, the new one
// when every file its manifest lists is there, and records its version.
TEST_F(PackageUpdatesTest, AStartAfterASwapCutBetweenItsRenamesLeavesAWholePackage) {
    struct Case {
        const char* what;
        bool new_whole;
        // With a package in place the leftovers are just swept, even though the new tree is whole:
        // 1.5.0 stays and 1.6.0 is dropped.
        bool in_place;  // the swap was not cut: a package stands in place
        const char* version;
        const char* manifest_version;
    };
    const Case cases[] = {
        {"the new tree is whole", true, false, "1.6.0", "1.6.0"},
        {"the new tree lacks a listed file", false, false, "1.4.5", "1.4.5"},
        {"a package in place", true, true, "1.5.0", "1.5.0"},
    };
    // Writes a package whose manifest lists two ids. Without sdxl.json the tree has a readable
    // manifest and one of its files, so a test for the manifest alone would wrongly take it for
    // complete.
    const auto tree = [this](const QString& root, const std::string& version, bool whole) {
        home.write(QStringLiteral(".ostrevan/") + root + QStringLiteral("/workflows/manifest.json"),
                   QByteArray::fromStdString(R"({"version": ")" + version +
                                             R"(", "workflows": [{"id": "flux_basic"}, {"id": "sdxl"}]})"));
        home.write(QStringLiteral(".ostrevan/") + root + QStringLiteral("/workflows/flux_basic.json"), "{}");
        if (whole)
            home.write(QStringLiteral(".ostrevan/") + root + QStringLiteral("/workflows/sdxl.json"), "{}");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(data(QStringLiteral("workflows"))).removeRecursively();
        // The version on record is what it was before the cut. In the first case it must move from
        // 1.4.5 to 1.6.0 with the tree put in place; in the second the old tree returns and 1.4.5
        // is right already.
        ASSERT_TRUE(set_installed_version(QStringLiteral("workflows"), c.in_place ? "1.5.0" : "1.4.5"));
        if (c.in_place) tree(QStringLiteral("workflows"), "1.5.0", true);
        tree(QStringLiteral(".workflows.old-k1ll3d"), "1.4.5", true);
        tree(QStringLiteral(".workflows.new-k1ll3d"), "1.6.0", c.new_whole);

        // One call does both jobs, and the order matters: sweeping before a tree is put back would
        // delete the last whole package.
        remove_workflow_swap_leftovers();

        const auto manifest = read_json_file(data(QStringLiteral("workflows/workflows/manifest.json")));
        ASSERT_TRUE(manifest);
        // Compares the manifest in place as well as the recorded version, since the two must
        // agree: a record ahead of the files would hide an update that is still needed.
        EXPECT_EQ(json_field_text(*manifest, "version"), QString::fromLatin1(c.manifest_version));
        EXPECT_TRUE(_workflow_install_is_healthy());
        EXPECT_EQ(get_installed_versions().workflows, QString::fromLatin1(c.version));
        // Whichever tree was chosen, neither the .old- nor the .new- folder may remain. This also
        // gives the next case a clean start, as the removal at the top of the loop covers the
        // workflows folder alone.
        EXPECT_EQ(QDir(data(QString()))
                      .entryList({QStringLiteral(".workflows.*")},
                                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
    }
}

TEST_F(PackageUpdatesTest, AFailedWorkflowUpdateLeavesTheInstalledPackage) {
    home.write(QStringLiteral(".ostrevan/workflows/workflows/manifest.json"),
               R"({"workflows": [{"id": "a"}]})");
    home.write(QStringLiteral(".ostrevan/workflows/workflows/a.json"), "{}");
    const std::string package = workflow_package("1.6.0");
    // The second member climbs out: workflows/.. is the unpacking folder itself, and the next ..
    // lies above it. The first member is harmless, so one bad member has to be enough to refuse
    // the package.
    const std::string hostile = make_zip({{"workflows/a.json", "{}"}, {"workflows/../../x.json", "{}"}});
    struct Case {
        const char* what;
        Json manifest;
        std::string package;
        const char* message_start;
    };
    const Case cases[] = {
        {"no manifest", Json(), package, "Could not fetch workflow manifest"},
        {"no file name", Json{{"version", "1.6.0"}}, package, "The workflow manifest names no package file"},
        {"wrong hash", Json{{"version", "1.6.0"}, {"filename", "wf.zip"}, {"sha256", sha256_hex("x")}},
         package, "Hash mismatch"},
        {"hostile member", Json{{"version", "1.6.0"}, {"filename", "wf.zip"}}, hostile,
         "Blocked path traversal in ZIP: workflows/../../x.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.manifest.is_null()) {
            server.set_reply(kUpdateWorkflowsManifest, FakeReply{404, "{}"});
        } else {
            // The fixed 404 of the first case is taken away before a manifest is set, so that the
            // later cases get their own manifest and reach the step they are meant to fail at.
            server.clear_reply(kUpdateWorkflowsManifest);
            server.set_manifest(kUpdateWorkflowsManifest, c.manifest);
        }
        server.set_package(kUpdateWorkflowPackage, "wf.zip", c.package);
        try {
            download_workflow_update();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).rfind(c.message_start, 0) == 0) << e.what();
        }
        // Run after each case, so a failure that damaged the install is reported under the case
        // that caused it.
        EXPECT_TRUE(_workflow_install_is_healthy());
        EXPECT_EQ(get_installed_versions().workflows, QStringLiteral("1.4.5"));
    }
}

}  // namespace
}  // namespace ostrevan::test
