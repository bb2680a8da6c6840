// Which plug-in source a host gets (the cache, a refresh or download from
// the stand-in update server, the bridge folder, or nothing), with every
// line sent and the requests made, and the cache's markers.
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/setup/installer.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/gate.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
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

namespace ostrevan::test {
namespace {

// Sixty-four hex digits, the length of a real SHA-256, but not the hash the manifest gives in
// these cases. The expected lines show its first twelve digits, 0123456789ab, as <old12>.
const std::string kOldHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What make_cache leaves on disk. NoMarkers and HoudiniWithoutCore both write plugin.py alone; the
// second differs only through its host, since a houdini cache is also checked for core and other
// parts.
enum class Cache { None, Matching, NoMarkers, Outdated, InnerVersionOnly, HoudiniWithoutCore };
// Unreachable means the server is given no manifest, and NotListed that its one entry belongs to
// photoshop. ListedWithoutHash leaves the sha256 field out altogether rather than empty.
enum class Manifest { Listed, ListedWithoutHash, Unreachable, NotListed };
// Missing keeps the package off the server though a manifest names it, so the download ends in
// HTTP 404. Hostile adds a member whose path climbs out of the folder it is unpacked in.
enum class Package { Good, Missing, Hostile };

// One run of the resolution: the state of cache, server and bridge folder before it, then the log
// lines, result and request counts expected after it. The lines are compared as a whole list, so
// an extra, missing or reordered line fails the case.
struct ResolutionCase {
    const char* name;
    const char* host;
    Cache cache;
    Manifest manifest;
    Package package;
    bool bridge;
    std::vector<std::string> lines;  // <cache>, <bridge>, <old12>, <new12> stand for the run's values
    const char* result;              // "<cache>", "<bridge>" or "" for nothing
    // One request serves a whole resolution once a manifest has come, because its copy is kept. A
    // failed request leaves no copy, so NothingFound asks twice: before the local lookup and again
    // before the download. A host that is not enabled is skipped before the first request, hence 0
    // there.
    size_t manifest_requests;
    // Stays 0 when the manifest gives no hash, as the package is then refused before it is asked
    // for. It is 2 where the refresh fails and no bridge folder exists, since the last resort
    // tries the same download again.
    size_t package_requests;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResolutionCase. Without it a failed case would be printed as raw bytes instead of its name.
void PrintTo(const ResolutionCase& c, std::ostream* os) {
    *os << c.name;
}

std::string package_zip(const char* host, Package kind) {
    const std::string id = host;
    std::vector<ArchiveMember> members{{id + "/", "", ArchiveMember::Dir, "", 0755},
                                       {id + "/plugin.py", "new"},
                                       {"core/", "", ArchiveMember::Dir, "", 0755},
                                       {"core/shared.py", "core"}};
    // The bad member comes last, after members that could be unpacked, so the test also shows that
    // a package refused for one member changes nothing in the cache.
    if (kind == Package::Hostile) members.push_back({"../evil.txt", "evil"});
    return make_zip(members);
}

class SourceResolutionTest : public SetupServerTest, public ::testing::WithParamInterface<ResolutionCase> {
protected:
    // The tests write the same folder by its literal path, .ostrevan/plugins/<id> below HOME; if
    // the program's layout moves, those paths have to move with it.
    QString cache(const QString& id) const { return _cached_plugin_dir(id); }
    QString bridge() const { return home.file(QStringLiteral("bridge")); }

    // Writes an old plugin.py and the markers that go with the kind. server_hash is the hash the
    // manifest will announce, so a Matching cache agrees with the server in both version and hash.
    // Cache::None returns before anything is written, so not even the folder exists.
    void make_cache(const QString& id, Cache kind, const std::string& server_hash) {
        if (kind == Cache::None) return;
        const QString dir = QStringLiteral(".ostrevan/plugins/") + id;
        home.write(dir + QLatin1Char('/') + id + QStringLiteral("/plugin.py"), "old");
        switch (kind) {
            case Cache::Matching:
                home.write(dir + QStringLiteral("/.version"), "2.0.0");
                home.write(dir + QStringLiteral("/.package_sha256"), QByteArray::fromStdString(server_hash));
                break;
            case Cache::Outdated:
                home.write(dir + QStringLiteral("/.version"), "1.0.0");
                home.write(dir + QStringLiteral("/.package_sha256"), QByteArray::fromStdString(kOldHash));
                break;
            // The version is only in the host's own folder and no hash marker exists. Its case
            // pairs this with a manifest without a hash, so the missing hash marker does not count
            // against the cache.
            case Cache::InnerVersionOnly:
                home.write(dir + QLatin1Char('/') + id + QStringLiteral("/.version"), "2.0.0");
                break;
            default:
                break;
        }
    }
};

// Sets up server, cache and bridge folder from the case, resolves once, and checks log, result and
// requests before looking at the files. The server has to be ready first, because the resolution
// asks for the manifest even when a cache or bridge folder will do.
TEST_P(SourceResolutionTest, SendsTheLinesAndAsksTheServerAsExpected) {
    const ResolutionCase& c = GetParam();
    const QString id = QString::fromLatin1(c.host);
    const std::string filename = std::string(c.host) + "-2.0.0.zip";
    const std::string zip = package_zip(c.host, c.package);
    // A hostile package gets its true hash, so it is refused for its member path and not for a
    // hash mismatch. A missing package has no bytes to hash, so 64 letters "a" stand in, and
    // <new12> becomes twelve of them.
    const std::string hash = c.package == Package::Missing ? std::string(64, 'a') : sha256_hex(zip);

    if (c.manifest != Manifest::Unreachable) {
        Json entry = Json::object();
        // The manifest is still well formed in this case, so the resolution has to report the host
        // as not listed rather than the manifest as unavailable.
        entry["id"] = c.manifest == Manifest::NotListed ? "photoshop" : c.host;
        entry["version"] = "2.0.0";
        entry["filename"] = filename;
        if (c.manifest != Manifest::ListedWithoutHash) entry["sha256"] = hash;
        // Says enabled for blender too, yet its case expects a skip and no request: the decision
        // to skip is made without this entry.
        entry["state"] = "enabled";
        server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", Json::array({entry})}});
    }
    if (c.package != Package::Missing) server.set_package(kUpdatePluginPackage, filename, zip);
    make_cache(id, c.cache, hash);
    if (c.bridge) home.write(QStringLiteral("bridge/") + id + QStringLiteral("/plugin.py"), "bundled");

    QStringList lines;
    const std::optional<QString> source =
        get_plugin_bridge_dir(id, bridge(), [&lines](const QString& line) { lines << line; });

    QStringList expected;
    // Fills in what is known only at run time. With an outdated cache and a missing package,
    // hash_mismatch:<old12>-><new12> becomes hash_mismatch:0123456789ab->aaaaaaaaaaaa.
    for (const std::string& line : c.lines) {
        QString text = QString::fromStdString(line);
        text.replace(QStringLiteral("<cache>"), cache(id));
        text.replace(QStringLiteral("<bridge>"), bridge());
        text.replace(QStringLiteral("<old12>"), QString::fromStdString(kOldHash.substr(0, 12)));
        text.replace(QStringLiteral("<new12>"), QString::fromStdString(hash.substr(0, 12)));
        expected << text;
    }
    EXPECT_EQ(lines, expected);
    const QString want = QString::fromLatin1(c.result);
    if (want.isEmpty()) {
        EXPECT_FALSE(source.has_value()) << source.value_or(QString()).toStdString();
    } else {
        ASSERT_TRUE(source.has_value());
        // For the bridge the result is the folder that holds the hosts' folders, although the log
        // line names <bridge>/aftereffects. The cache result likewise is the folder above the
        // host's own.
        EXPECT_EQ(*source, want == QLatin1String("<cache>") ? cache(id) : bridge());
    }
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), c.manifest_requests);
    EXPECT_EQ(server.requests_to(kUpdatePluginPackage).size(), c.package_requests);
    // Checked after successes, failures and refusals alike. The fixture's private TMPDIR keeps
    // folders of other processes out of this list.
    EXPECT_TRUE(temp_plugin_folders().isEmpty())
        << temp_plugin_folders().join(QLatin1Char(' ')).toStdString();

    // Holds for the cases where a download succeeded. A cache that was accepted as it stood is
    // left out, since it keeps its old plugin.py and may lack markers.
    if (c.package_requests > 0 && want == QLatin1String("<cache>")) {
        // A fresh package with both markers in both places.
        EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/%1/%1/plugin.py").arg(id)), "new");
        // The two places are the cache folder and the host's folder inside it, for example
        // plugins/aftereffects/.version and plugins/aftereffects/aftereffects/.version.
        for (const QString& place : {cache(id), cache(id) + QLatin1Char('/') + id}) {
            EXPECT_EQ(
                QString::fromUtf8(read_regular_file(place + QStringLiteral("/.version"), 1024).value_or("")),
                QStringLiteral("2.0.0"));
            EXPECT_EQ(read_regular_file(place + QStringLiteral("/.package_sha256"), 1024)
                          .value_or("")
                          .toStdString(),
                      hash);
        }
    }
    // This also covers the host that is not enabled: its result is empty, and its matching cache
    // has to remain untouched.
    if (c.cache != Cache::None && want != QLatin1String("<cache>")) {
        // A refused or failed refresh leaves the old cache as it was.
        EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/%1/%1/plugin.py").arg(id)), "old");
    }
    if (c.package == Package::Hostile) {
        // Unpacked relative to plugins/aftereffects, the member ../evil.txt would land one level
        // up, in plugins.
        EXPECT_FALSE(QFileInfo::exists(data(QStringLiteral("plugins/evil.txt"))));
    }
}

// The cases follow the order of the search: a cache that passes its checks, a refresh of one that
// does not, the bridge folder, then a download as the last resort. The manifest decides how strict
// the cache check is. With a listed entry, missing or differing markers lead to a refresh; with no
// manifest there is nothing to compare, so even a houdini cache without core is used. An outdated
// cache whose refresh failed is not used again, so the run may end with nothing although the old
// files are still there.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceResolutionTest,
    ::testing::Values(
        ResolutionCase{"MatchingCacheIsUsedWithoutDownload",
                       "aftereffects",
                       Cache::Matching,
                       Manifest::Listed,
                       Package::Good,
                       true,
                       {"[OK] aftereffects: using cached plugin source <cache>"},
                       "<cache>",
                       1,
                       0},
        ResolutionCase{
            "CacheWithoutMarkersIsReplaced",
            "aftereffects",
            Cache::NoMarkers,
            Manifest::Listed,
            Package::Good,
            true,
            {"[RUN] aftereffects: cached plugin invalid/outdated (missing_version_marker, "
             "missing_hash_marker); "
             "refreshing from server",
             "[RUN] aftereffects: downloading plugin package", "[OK] aftereffects: downloaded plugin v2.0.0",
             "[OK] aftereffects: refreshed cached plugin source <cache>"},
            "<cache>",
            1,
            1},
        ResolutionCase{"InnerVersionMarkerIsBackfilled",
                       "aftereffects",
                       Cache::InnerVersionOnly,
                       Manifest::ListedWithoutHash,
                       Package::Good,
                       false,
                       {"[OK] aftereffects: using cached plugin source <cache>"},
                       "<cache>",
                       1,
                       0},
        ResolutionCase{"FailedRefreshFallsBackToTheBridge",
                       "aftereffects",
                       Cache::Outdated,
                       Manifest::Listed,
                       Package::Missing,
                       true,
                       {"[RUN] aftereffects: cached plugin invalid/outdated (version_mismatch:1.0.0->2.0.0, "
                        "hash_mismatch:<old12>-><new12>); refreshing from server",
                        "[RUN] aftereffects: downloading plugin package",
                        "[WARN] aftereffects: plugin download failed (HTTP Error 404)",
                        "[WARN] aftereffects: refresh failed; trying bundled fallback",
                        "[OK] aftereffects: using bundled plugin source <bridge>/aftereffects"},
                       "<bridge>",
                       1,
                       1},
        ResolutionCase{"FailedRefreshWithoutBridgeTriesOnceMore",
                       "aftereffects",
                       Cache::Outdated,
                       Manifest::Listed,
                       Package::Missing,
                       false,
                       {"[RUN] aftereffects: cached plugin invalid/outdated (version_mismatch:1.0.0->2.0.0, "
                        "hash_mismatch:<old12>-><new12>); refreshing from server",
                        "[RUN] aftereffects: downloading plugin package",
                        "[WARN] aftereffects: plugin download failed (HTTP Error 404)",
                        "[WARN] aftereffects: refresh failed; trying bundled fallback",
                        "[RUN] aftereffects: no local plugin source found, checking update server",
                        "[RUN] aftereffects: downloading plugin package",
                        "[WARN] aftereffects: plugin download failed (HTTP Error 404)",
                        "[FAIL] aftereffects: no cached, bundled, or downloadable plugin source found"},
                       "",
                       1,
                       2},
        ResolutionCase{
            "HostilePackageKeepsTheOldCache",
            "aftereffects",
            Cache::Outdated,
            Manifest::Listed,
            Package::Hostile,
            true,
            {"[RUN] aftereffects: cached plugin invalid/outdated (version_mismatch:1.0.0->2.0.0, "
             "hash_mismatch:<old12>-><new12>); refreshing from server",
             "[RUN] aftereffects: downloading plugin package",
             "[WARN] aftereffects: plugin download failed (Blocked path traversal in ZIP: ../evil.txt)",
             "[WARN] aftereffects: refresh failed; trying bundled fallback",
             "[OK] aftereffects: using bundled plugin source <bridge>/aftereffects"},
            "<bridge>",
            1,
            1},
        ResolutionCase{"UnreachableManifestKeepsADamagedCache",
                       "houdini",
                       Cache::HoudiniWithoutCore,
                       Manifest::Unreachable,
                       Package::Good,
                       true,
                       {"[OK] houdini: using cached plugin source <cache>"},
                       "<cache>",
                       1,
                       0},
        ResolutionCase{"BridgeFolderWithoutCache",
                       "aftereffects",
                       Cache::None,
                       Manifest::Listed,
                       Package::Good,
                       true,
                       {"[OK] aftereffects: using bundled plugin source <bridge>/aftereffects"},
                       "<bridge>",
                       1,
                       0},
        ResolutionCase{
            "DownloadWithoutLocalSource",
            "aftereffects",
            Cache::None,
            Manifest::Listed,
            Package::Good,
            false,
            {"[RUN] aftereffects: no local plugin source found, checking update server",
             "[RUN] aftereffects: downloading plugin package", "[OK] aftereffects: downloaded plugin v2.0.0"},
            "<cache>",
            1,
            1},
        ResolutionCase{"PackageWithoutHashIsRefused",
                       "aftereffects",
                       Cache::None,
                       Manifest::ListedWithoutHash,
                       Package::Good,
                       false,
                       {"[RUN] aftereffects: no local plugin source found, checking update server",
                        "[WARN] aftereffects: plugin package refused: the update server gives no SHA-256 "
                        "for aftereffects-2.0.0.zip, so it is not downloaded",
                        "[FAIL] aftereffects: no cached, bundled, or downloadable plugin source found"},
                       "",
                       1,
                       0},
        ResolutionCase{"HostNotListed",
                       "aftereffects",
                       Cache::None,
                       Manifest::NotListed,
                       Package::Good,
                       false,
                       {"[RUN] aftereffects: no local plugin source found, checking update server",
                        "[WARN] aftereffects: plugin not listed in server manifest",
                        "[FAIL] aftereffects: no cached, bundled, or downloadable plugin source found"},
                       "",
                       1,
                       0},
        ResolutionCase{
            "NothingFound",
            "aftereffects",
            Cache::None,
            Manifest::Unreachable,
            Package::Good,
            false,
            {"[RUN] aftereffects: no local plugin source found, checking update server",
             "[WARN] aftereffects: plugin manifest unavailable — cannot download, will use local fallback "
             "if present",
             "[FAIL] aftereffects: no cached, bundled, or downloadable plugin source found"},
            "",
            2,
            0},
        ResolutionCase{"HostNotEnabledIsSkipped",
                       "blender",
                       Cache::Matching,
                       Manifest::Listed,
                       Package::Good,
                       true,
                       {"[SKIP] blender: temporarily disabled for the soft launch"},
                       "",
                       0,
                       0}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });

using ResolutionDetailTest = SetupServerTest;

// The first half resolves with no manifest on the server and no bridge folder, so only the cache
// can answer. The marker file alone makes the inner aftereffects folder exist, which is enough for
// the cache to be used.
TEST_F(ResolutionDetailTest, BackfillWritesTheTopMarkerAndAFailureIsLogged) {
    home.write(QStringLiteral(".ostrevan/plugins/aftereffects/aftereffects/.version"), "2.0.0");
    ASSERT_TRUE(get_plugin_bridge_dir(QStringLiteral("aftereffects"), QString()).has_value());
    // The resolution copied the inner version up to the cache folder, where readers look first.
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/aftereffects/.version")), "2.0.0");

    // Nothing anywhere: the warning goes to the program log too.
    EXPECT_FALSE(get_plugin_bridge_dir(QStringLiteral("houdini"), QString()).has_value());
    EXPECT_TRUE(log_text().contains(QStringLiteral("Plugin source for houdini not found (server or local)")));
}

// The four calls run through nothing served, an array, an object, and the kept copy. An object
// with an empty plugin list is a valid answer and is kept; an array is not, so the next call asks
// again.
TEST_F(ResolutionDetailTest, ManifestCopyIsKeptOnlyOnceAnObjectCame) {
    EXPECT_FALSE(_get_plugin_manifest(2.0).has_value());
    server.set_manifest(kUpdatePluginsManifest, Json::array());
    EXPECT_FALSE(_get_plugin_manifest(2.0).has_value());
    server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", Json::array()}});
    EXPECT_TRUE(_get_plugin_manifest(2.0).has_value());
    EXPECT_TRUE(_get_plugin_manifest(2.0).has_value());
    // The first three calls reached the server; the fourth was answered from the copy kept by the
    // third.
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), 3u);
}

// The search has to pass over the plain string "maya", which is no object, and then take the first
// entry whose trimmed id fits. That is " maya " with version 1, although a later entry matches
// exactly. A manifest that is an array, or none at all, gives no entry rather than an error.
TEST_F(ResolutionDetailTest, ManifestEntryMatchesTheTrimmedIdOfObjectsOnly) {
    const Json manifest = Json{{"plugins", Json::array({"maya", Json{{"id", " maya "}, {"version", "1"}},
                                                        Json{{"id", "maya"}, {"version", "2"}}})}};
    const std::optional<Json> entry = _manifest_plugin_entry(QStringLiteral("maya"), manifest);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(json_field_text(*entry, "version"), QStringLiteral("1"));
    EXPECT_FALSE(_manifest_plugin_entry(QStringLiteral("nuke"), manifest).has_value());
    EXPECT_FALSE(_manifest_plugin_entry(QStringLiteral("maya"), Json::array()).has_value());
    EXPECT_FALSE(_manifest_plugin_entry(QStringLiteral("maya"), std::nullopt).has_value());
}

// The first fetch fills the cache and its markers, the second finds them matching and downloads
// nothing, and the third downloads again because its last argument forces it. The package requests
// therefore go 1, 1, 2.
TEST_F(ResolutionDetailTest, ServerFetchReusesAMatchingCacheUnlessForced) {
    const std::string zip = package_zip("aftereffects", Package::Good);
    // The hash is padded with spaces on purpose: it has to be trimmed both for checking the
    // download and for comparing with the cache marker, or the second fetch would not find a
    // match.
    Json entry{{"id", "aftereffects"},
               {"version", "2.0.0"},
               {"filename", "aftereffects-2.0.0.zip"},
               {"sha256", " " + sha256_hex(zip) + " "}};
    server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", Json::array({entry})}});
    server.set_package(kUpdatePluginPackage, "aftereffects-2.0.0.zip", zip);
    const QString id = QStringLiteral("aftereffects");
    ASSERT_TRUE(_fetch_plugin_from_server(id).has_value());
    QStringList lines;
    const auto collect = [&lines](const QString& line) { lines << line; };
    ASSERT_TRUE(_fetch_plugin_from_server(id, 2.0, collect).has_value());
    EXPECT_EQ(lines, QStringList{QStringLiteral("[OK] aftereffects: using cached plugin v2.0.0")});
    EXPECT_EQ(server.requests_to(kUpdatePluginPackage).size(), 1u);
    ASSERT_TRUE(_fetch_plugin_from_server(id, 2.0, collect, true).has_value());
    EXPECT_EQ(server.requests_to(kUpdatePluginPackage).size(), 2u);
    EXPECT_TRUE(temp_plugin_folders().isEmpty());
}

// Holds a resolution in the middle of its work, starts an update of the same host, and lets the
// resolution go once the update is known to be under way. If the two did not exclude each other,
// the update could fetch its package while the resolution was still replacing the same cache
// folder.
TEST_F(ResolutionDetailTest, ResolutionAndUpdateOfOneHostTakeTurns) {
    const std::string zip = package_zip("aftereffects", Package::Good);
    Json entry{{"id", "aftereffects"},
               {"version", "2.0.0"},
               {"filename", "aftereffects-2.0.0.zip"},
               {"sha256", sha256_hex(zip)},
               {"state", "enabled"}};
    server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", Json::array({entry})}});
    server.set_package(kUpdatePluginPackage, "aftereffects-2.0.0.zip", zip);
    const QString id = QStringLiteral("aftereffects");

    // The resolution stops inside its work (in its log callback) until the
    // update has asked for the manifest and gone for the host's lock.
    Gate resume;
    std::atomic<bool> resolving{false};
    // Set from the success line of the download, which the progress callback of the update reads
    // on another thread; hence the atomics.
    std::atomic<bool> resolution_downloaded{false};
    std::thread resolution([&] {
        get_plugin_bridge_dir(id, QString(), [&](const QString& line) {
            if (line.contains(QStringLiteral("no local plugin source found"))) {
                resolving = true;
                resume.wait();
            }
            if (line.contains(QStringLiteral("downloaded plugin"))) resolution_downloaded = true;
        });
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return resolving.load(); }, 10000));

    // Stays -1 if the update never receives a byte, so a failed download cannot pass for the right
    // order.
    std::atomic<int> update_saw_resolution{
        -1};  // at its first downloaded bytes: 1 when the resolution had finished
    std::thread update([&] {
        // An exception that leaves a thread's function ends the whole program. Swallowed here, a
        // failed update still shows in the checks after the join.
        try {
            // No hash given: the update asks the manifest for it, which is
            // the moment this test waits for before letting the resolution go.
            download_plugin_update(id, QStringLiteral("aftereffects-2.0.0.zip"), QStringLiteral("2.0.0"),
                                   QString(), [&](qint64, qint64) {
                                       // A fresh -1 is needed for each call, since a failed
                                       // exchange overwrites it with the current value. Only the
                                       // first progress call finds -1 and stores its answer; later
                                       // ones, made when the resolution may have finished, change
                                       // nothing.
                                       int unset = -1;
                                       update_saw_resolution.compare_exchange_strong(
                                           unset, resolution_downloaded ? 1 : 0);
                                   });
        } catch (...) {
        }
    });
    // The resolution made its own manifest request before it stopped, so the second one belongs to
    // the update. The result is only stored here and asserted after both joins: leaving the test
    // earlier would destroy threads that are still running, which ends the program, and the gate
    // would stay shut.
    const bool update_asked = server.wait_for_requests(kUpdatePluginsManifest, 2);
    resume.open();
    resolution.join();
    update.join();
    ASSERT_TRUE(update_asked);
    EXPECT_EQ(update_saw_resolution.load(), 1);
    // One download each: the update fetches its package even though the resolution has just cached
    // the same version.
    EXPECT_EQ(server.requests_to(kUpdatePluginPackage).size(), 2u);
}

// ---- Markers ----

struct MarkerCase {
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and no two cases in one suite may share it.
    const char* name;
    // Null and empty differ here: QByteArray() writes no marker at all, while "" writes a file of
    // zero bytes.
    QByteArray top;    // null: no file
    QByteArray inner;  // null: no file
    const char* version;
};

class MarkerReadTest : public HomeTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerReadTest, ReadsTheFirstNonEmptyCopy) {
    const MarkerCase& c = GetParam();
    const QString id = QStringLiteral("maya");
    home.write(QStringLiteral(".ostrevan/plugins/maya/maya/plugin.py"), "x");
    if (!c.top.isNull()) home.write(QStringLiteral(".ostrevan/plugins/maya/.version"), c.top);
    if (!c.inner.isNull()) home.write(QStringLiteral(".ostrevan/plugins/maya/maya/.version"), c.inner);
    // QString compares null and empty as equal, so the cases that expect "" accept either from the
    // reader.
    EXPECT_EQ(_read_plugin_version(id, _cached_plugin_dir(id)), QString::fromUtf8(c.version));
}

// A copy counts as empty when nothing is left after the byte order mark and white space are
// removed: "  \n" on top gives way to the inner 2.0.0, and a lone mark inside gives "". Bytes that
// are not UTF-8 are dropped, not replaced, so 1., FF, FE, 4 reads as 1.4. That literal is split in
// two because the 4 would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Markers, MarkerReadTest,
    ::testing::Values(MarkerCase{"TopFirst", "1.0.0", "2.0.0", "1.0.0"},
                      MarkerCase{"ByteOrderMark", "\xEF\xBB\xBF 1.2.3\n", QByteArray(), "1.2.3"},
                      MarkerCase{"UndecodableBytesSkipped",
                                 "1.\xFF\xFE"
                                 "4",
                                 QByteArray(), "1.4"},
                      MarkerCase{"EmptyTopGivesInner", "  \n", "2.0.0", "2.0.0"},
                      MarkerCase{"InnerOnly", QByteArray(), "3.0.0", "3.0.0"},
                      MarkerCase{"BothEmpty", "", "\xEF\xBB\xBF", ""},
                      MarkerCase{"NoneAtAll", QByteArray(), QByteArray(), ""}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

using MarkerTest = HomeTest;

// Covers both directions: " ABCDEF\n" is stored as abcdef in both places, and a marker in capitals
// is lower-cased when read, so comparing hashes does not depend on how they were written.
TEST_F(MarkerTest, HashIsWrittenTrimmedInLowerCaseAndEmptyValuesNever) {
    const QString id = QStringLiteral("nuke");
    const QString cache = _cached_plugin_dir(id);
    home.write(QStringLiteral(".ostrevan/plugins/nuke/nuke/menu.py"), "x");
    _write_plugin_hash_markers(cache, id, QStringLiteral(" ABCDEF\n"));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/nuke/.package_sha256")), "abcdef");
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/nuke/nuke/.package_sha256")), "abcdef");
    // Only the top copy changes; the inner one still holds abcdef. Reading ffee thus also shows
    // that the top copy wins.
    home.write(QStringLiteral(".ostrevan/plugins/nuke/.package_sha256"), "FFEE");
    EXPECT_EQ(_read_plugin_hash(id, cache), QStringLiteral("ffee"));

    // Three spaces trim to nothing, and then no file may appear, not even an empty one.
    _write_plugin_version_markers(cache, id, QStringLiteral("   "));
    EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/.version")));
}

// The cache folder exists but has no nuke folder inside. Writing the marker must not create one: a
// host folder that holds nothing but .version is enough for a cache to be used, as the backfill
// test shows with aftereffects.
TEST_F(MarkerTest, InnerCopyOnlyWhenTheHostFolderExists) {
    const QString id = QStringLiteral("nuke");
    home.write(QStringLiteral(".ostrevan/plugins/nuke/other.txt"), "x");
    _write_plugin_version_markers(_cached_plugin_dir(id), id, QStringLiteral("1.0"));
    EXPECT_EQ(home.read(QStringLiteral(".ostrevan/plugins/nuke/.version")), "1.0");
    EXPECT_FALSE(QFileInfo::exists(_cached_plugin_dir(id) + QStringLiteral("/nuke")));
}

// The cache folder does not exist, so the top marker cannot be written, and the writer has to
// report that without creating the folder or throwing. There is just one line, since the inner
// copy is not tried without a host folder.
TEST_F(MarkerTest, FailedWriteIsAWarningLine) {
    const QString id = QStringLiteral("nuke");
    const QString missing = home.file(QStringLiteral("no/such/cache"));
    QStringList lines;
    _write_plugin_version_markers(missing, id, QStringLiteral("1.0"),
                                  [&lines](const QString& l) { lines << l; });
    ASSERT_EQ(lines.size(), 1);
    // Compared only up to the opening bracket, because the reason that follows comes from the
    // system and can differ.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[WARN] nuke: could not write version marker at ") +
                                    missing + QStringLiteral("/.version (")))
        << lines[0].toStdString();
}

struct IntegrityCase {
    const char* name;
    const char* host;
    std::vector<const char*> files;  // made below the cache folder
    // Compared as a list, so the order in which the check reports its issues matters.
    QStringList issues;
};

class IntegrityTest : public HomeTest, public ::testing::WithParamInterface<IntegrityCase> {};

// Runs both checks on the same files, to keep the list of issues and the plain usable-or-not
// answer in step.
TEST_P(IntegrityTest, ListsTheIssues) {
    const IntegrityCase& c = GetParam();
    const QString id = QString::fromLatin1(c.host);
    for (const char* file : c.files)
        home.write(QStringLiteral(".ostrevan/plugins/%1/%2").arg(id, QLatin1String(file)), "x");
    EXPECT_EQ(_plugin_cache_integrity_issues(id, _cached_plugin_dir(id)), c.issues);
    // Only a missing host folder makes a cache unusable. Other issues leave it usable, which is
    // why a houdini cache without core can still serve when no manifest comes.
    EXPECT_EQ(_plugin_cache_looks_usable(id, _cached_plugin_dir(id)),
              c.issues != QStringList{"missing_dcc_root"});
}

INSTANTIATE_TEST_SUITE_P(
    Issues, IntegrityTest,
    ::testing::Values(
        IntegrityCase{"NoFolder", "maya", {}, {QStringLiteral("missing_dcc_root")}},
        IntegrityCase{"NoHostFolder", "maya", {"core/a.py"}, {QStringLiteral("missing_dcc_root")}},
        IntegrityCase{"Usable", "maya", {"maya/a.py"}, {}},
        IntegrityCase{"HoudiniComplete",
                      "houdini",
                      {"houdini/a.py", "core/a.py", "workflows/manifest.json", "houdini/python3.11libs/x.py"},
                      {}},
        IntegrityCase{"HoudiniBare",
                      "houdini",
                      {"houdini/a.py"},
                      {QStringLiteral("missing:core"), QStringLiteral("missing:workflows/manifest.json"),
                       QStringLiteral("missing:houdini/python3.11libs")}}),
    [](const ::testing::TestParamInfo<IntegrityCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrevan::test

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
