// The common layer of the update client: versions, manifests, the manager
// check with its fallback and mismatch rules, release states and the
// streamed, hashed download.
#include "manager/app/config.h"
#include "tests/updates/updater_fixture.h"

#include <QFileInfo>
#include <QTest>

#include <future>

#include <gtest/gtest.h>

namespace ostrevan::test {
namespace {

// _is_newer splits a version at its dots and compares the parts as numbers. Both sides must parse,
// so a malformed or empty version on either side gives false and no update is offered.
TEST(UpdateVersions, DottedVersionRule) {
    struct Case {
        const char* remote;
        const char* local;
        bool newer;
    };
    // 1.10.0 beats 1.9.9 because 10 is greater than 9 as a number, and 1.02 beats 1.1 because 02
    // counts as 2. When all shared parts are equal the longer version wins, so 2.0.0 is newer than
    // 2.0. One small leading v is accepted, a capital V is not. The 20-digit parts do not fit in
    // 64 bits, so the comparison must not go through a plain integer.
    const Case cases[] = {
        {"1.10.0", "1.9.9", true},    {"1.9.9", "1.10.0", false},
        {"v1.2.0", "1.1.0", true},    {"vv1.2.0", "1.2.0", false},
        {"v1.2.0", "1.2.0", false},   {"2.0.0", "2.0", true},
        {"2.0", "2.0.0", false},      {"3.1.0-beta", "1.0", false},
        {"1.0", "3.1.0-beta", false}, {"1..2", "1.0", false},
        {"", "1.0", false},           {"1.0", "", false},
        {"V1.2", "1.0", false},       {"10.0", "9.99", true},
        {"1.02", "1.1", true},        {"99999999999999999999.0", "99999999999999999998.9", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

// _matches_manifest_version guards against a manifest that announces one version and links the
// package of another.
TEST(UpdateVersions, FileNameMustNameTheLatestVersion) {
    struct Case {
        const char* latest;
        const char* url;
        bool ok;
    };
    // Only the file name counts, so the 3.0.0 folder in the fourth address is ignored. Where the
    // name holds two versions the last one decides: Ostrevan-3.1.0-build-4.5.6.zip matches 4.5.6
    // but not 3.1.0. A name with no version in it passes, since it contradicts nothing.
    const Case cases[] = {
        {"3.1.0", "https://h/x/Ostrevan-3.1.0.AppImage", true},
        {"3.1.0", "https://h/x/Ostrevan-3.0.9.AppImage", false},
        {"3.1.0", "https://h/x/Ostrevan-latest.AppImage", true},
        {"4.5.6", "https://h/3.0.0/Ostrevan-3.1.0-build-4.5.6.zip", true},
        {"3.1.0", "https://h/x/Ostrevan-3.1.0-build-4.5.6.zip", false},
        {"v3.1.0", "https://h/x/Ostrevan-3.1.0.dmg", true},
        {"3.1.0-beta", "https://h/x/Ostrevan-3.1.0.dmg", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_matches_manifest_version(c.latest, c.url), c.ok) << c.latest << " " << c.url;
}

// Gives each platform the same address and hash, so a test expects the same result wherever it
// runs. The announced version and the one in the file name are separate arguments, which lets a
// test make them disagree.
Json manager_manifest(const char* version, const char* file_version, const char* minimum = "") {
    Json m = Json::object();
    m["version"] = version;
    const std::string url = std::string("https://updates.example/Ostrevan-") + file_version + ".AppImage";
    m["mac_url"] = url;
    m["win_url"] = url;
    m["linux_url"] = url;
    m["mac_sha256"] = "AA11";
    m["win_sha256"] = "AA11";
    m["linux_sha256"] = "AA11";
    // An empty minimum leaves the key out altogether instead of storing an empty string.
    if (*minimum) m["minimum_version"] = minimum;
    return m;
}

TEST_F(UpdaterTest, ANewerManagerIsOfferedWithItsHash) {
    server.set_manifest(kUpdateManagerManifest, manager_manifest("3.1.0", "3.1.0"));
    const ManagerUpdateCheck r = check_for_update(QStringLiteral("3.0.200"));
    EXPECT_TRUE(r.available);
    // Without a minimum_version in the manifest an update is offered but not forced.
    EXPECT_FALSE(r.forced);
    EXPECT_EQ(r.latest, QStringLiteral("3.1.0"));
    EXPECT_EQ(r.url, QStringLiteral("https://updates.example/Ostrevan-3.1.0.AppImage"));
    EXPECT_EQ(r.sha256, QStringLiteral("AA11"));
    // The manifest carries no force_update_reason, so this is the built-in text. It is filled in
    // even though the update is not forced.
    EXPECT_EQ(r.reason, QStringLiteral("A required update is available."));
    // The check also remembers the manifest's hash outside its result, and _expected_sha256 reads
    // it back.
    EXPECT_EQ(_expected_sha256(), QStringLiteral("AA11"));
    const auto asked = server.requests_to(kUpdateManagerManifest);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("User-Agent"), "BridgeManager");
    // The second address is asked only when the first one fails, so a good first answer must leave
    // it untouched.
    EXPECT_TRUE(server.requests_to(kUpdateLatest).empty());
}

TEST_F(UpdaterTest, APrimaryThatFailsFallsBackToTheSecondAddress) {
    struct Case {
        const char* what;
        FakeReply reply;
    };
    FakeReply bad_json;
    bad_json.body = "{\"version\": ";
    FakeReply server_error;
    server_error.status = 500;
    // The body is a valid JSON object, so only the status can make this answer a failure.
    server_error.body = "{}";
    FakeReply not_utf8;
    // The JSON around the two bytes is complete. The answer fails only because 0xff and 0xfe can
    // never occur in UTF-8.
    not_utf8.body = "{\"version\": \"\xff\xfe\"}";
    FakeReply dropped;
    dropped.close = true;
    const Case cases[] = {{"404", FakeReply{404, "{}"}},
                          {"bad JSON", bad_json},
                          {"500", server_error},
                          {"not UTF-8", not_utf8},
                          {"dropped", dropped}};
    // The second address announces 3.2.0, a version the first one never gives here, so the latest
    // field shows which of the two was used.
    server.set_manifest(kUpdateLatest, manager_manifest("3.2.0", "3.2.0"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_reply(kUpdateManagerManifest, c.reply);
        const ManagerUpdateCheck r = check_for_update(QStringLiteral("3.0.200"));
        EXPECT_TRUE(r.available);
        EXPECT_EQ(r.latest, QStringLiteral("3.2.0"));
    }
    // Requests add up over the loop. One for each case means that every failure fell back, and did
    // so without a second try.
    EXPECT_EQ(server.requests_to(kUpdateLatest).size(), std::size(cases));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Failed to fetch manifest ") + MANAGER_MANIFEST_URL()));
}

TEST_F(UpdaterTest, BothAddressesFailingKeepTheRememberedHash) {
    server.set_manifest(kUpdateManagerManifest, manager_manifest("3.1.0", "3.1.0"));
    // This successful check puts AA11 in the remembered hash, which the failing check below must
    // not clear.
    ASSERT_TRUE(check_for_update(QStringLiteral("3.0.200")).available);
    // The second address was given no manifest in this test, so failing the first one leaves the
    // check with nothing.
    server.set_reply(kUpdateManagerManifest, FakeReply{404, "{}"});
    const ManagerUpdateCheck r = check_for_update(QStringLiteral("3.0.200"));
    EXPECT_FALSE(r.available);
    // With no manifest to go by, latest repeats the version that was passed in as the running one.
    EXPECT_EQ(r.latest, QStringLiteral("3.0.200"));
    EXPECT_TRUE(r.url.isEmpty());
    EXPECT_FALSE(r.forced);
    EXPECT_TRUE(r.reason.isEmpty());
    EXPECT_EQ(_expected_sha256(), QStringLiteral("AA11"));
}

TEST_F(UpdaterTest, AManifestThatIsNoObjectIsAnError) {
    // The answer is valid JSON with status 200, so the fetch itself succeeds. The wrong shape is
    // found only afterwards, which is why the check throws instead of asking the second address.
    server.set_reply(kUpdateManagerManifest, FakeReply{200, "[1, 2]"});
    EXPECT_THROW(check_for_update(QStringLiteral("3.0.200")), std::runtime_error);
    EXPECT_TRUE(server.requests_to(kUpdateLatest).empty());
}

TEST_F(UpdaterTest, UnusableManifestsOfferNothing) {
    struct Case {
        const char* what;
        Json manifest;
    };
    // The addresses of all three platforms go, so that whichever platform runs the test finds
    // none.
    Json no_url = manager_manifest("3.1.0", "3.1.0");
    no_url.erase("linux_url");
    no_url.erase("mac_url");
    no_url.erase("win_url");
    Json mismatch = manager_manifest("3.1.0", "3.0.9");
    // A hash unlike the usual AA11 lets the last check of this test tell which manifest was
    // remembered.
    mismatch["linux_sha256"] = mismatch["mac_sha256"] = mismatch["win_sha256"] = "BB22";
    // The mismatch has to stay last: the remembered hash is read after the loop and must come from
    // that manifest.
    const Case cases[] = {{"no version", Json{{"linux_url", "https://h/a.AppImage"}}},
                          {"no address", no_url},
                          {"file names another version", mismatch}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_manifest(kUpdateManagerManifest, c.manifest);
        const ManagerUpdateCheck r = check_for_update(QStringLiteral("3.0.200"));
        EXPECT_FALSE(r.available);
        EXPECT_EQ(r.latest, QStringLiteral("3.0.200"));
        EXPECT_TRUE(r.url.isEmpty());
    }
    // The rejected manifest still set the remembered hash.
    EXPECT_EQ(_expected_sha256(), QStringLiteral("BB22"));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Ignoring mismatched update manifest for platform package: latest=3.1.0, "
                       "url=https://updates.example/Ostrevan-3.0.9.AppImage")));
}

TEST_F(UpdaterTest, MinimumVersionRules) {
    struct Case {
        const char* latest;
        const char* minimum;
        bool available;
        bool forced;
    };
    // The running build is 3.0.200. A minimum of 3.1.0 lies above it and forces the update, while
    // 3.0.100 is already met and only offers it. The minimum 3.1.0-beta is not a plain dotted
    // version, so it counts as no demand.
    const Case cases[] = {
        {"3.1.0", "3.1.0", true, true},
        {"3.1.0", "3.0.100", true, false},
        {"3.1.0", "3.1.0-beta", true, false},
        // Not newer than the running build: updating would not lift the
        // demand, so nothing is forced.
        {"3.0.200", "3.1.0", false, false},
        {"3.0.100", "3.1.0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.latest) + " min " + c.minimum);
        Json m = manager_manifest(c.latest, c.latest, c.minimum);
        m["force_update_reason"] = "Old builds stop on Friday.";
        server.set_manifest(kUpdateManagerManifest, m);
        const ManagerUpdateCheck r = check_for_update(QStringLiteral("3.0.200"));
        EXPECT_EQ(r.available, c.available);
        EXPECT_EQ(r.forced, c.forced);
        // The manifest's own reason replaces the built-in text in each case, even where nothing is
        // offered or forced.
        EXPECT_EQ(r.reason, QStringLiteral("Old builds stop on Friday."));
    }
    // This line comes from the fourth case, where the latest version equals the running one.
    EXPECT_TRUE(log_text().contains(QStringLiteral(
        "Ignoring minimum version 3.1.0: latest 3.0.200 is not newer than the running 3.0.200")));
}

TEST_F(UpdaterTest, AManagerBuildWithoutAHashIsRefused) {
    struct Case {
        const char* url;
        const char* sha;
        const char* message;
    };
    // The address is tested before the hash: the first case lacks both and is told about the
    // address. A hash of one blank counts as missing.
    const Case cases[] = {
        {"", "", "No download URL provided."},
        {"https://updates.example/Ostrevan-3.1.0.AppImage", " ",
         "Refusing the manager update: the update server gives no SHA-256 for it."},
    };
    for (const Case& c : cases) {
        try {
            download_and_apply_update(QString::fromLatin1(c.url), QString::fromLatin1(c.sha));
            // Reached only when no exception came. It records the failure and lets the loop go on
            // to the next case.
            ADD_FAILURE() << "not refused: " << c.url;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(UpdaterTest, PlainHttpToAnotherMachineIsNeverAsked) {
    // The context is copied, changed and installed again, so everything but the base address stays
    // as the fixture set it.
    AppContext context = app_context();
    context.env.update_base_url = QStringLiteral("http://updates.example/api/updates");
    AppContext::install(context);
    EXPECT_FALSE(_fetch_manifest(MANAGER_MANIFEST_URL()).has_value());
    // The check treats the refused address like a failed fetch and offers nothing, whereas the
    // download below has no result to return and throws.
    EXPECT_FALSE(check_for_update().available);
    EXPECT_THROW(
        _download_file(QStringLiteral("http://updates.example/a.zip"), home.file(QStringLiteral("a.zip"))),
        std::runtime_error);
    EXPECT_TRUE(log_text().contains(QStringLiteral("not an https address")));
}

TEST_F(UpdaterTest, ReleaseStatesAreStoredAsAWhole) {
    Json entries = Json::array();
    entries.push_back(Json{{"id", "houdini"}, {"state", "enabled"}});
    entries.push_back(Json{{"id", "blender"}});  // no state: coming_soon
    // The state is trimmed and lower-cased before it is compared, so this entry counts as enabled.
    entries.push_back(Json{{"id", "max"}, {"state", "ENABLED "}});
    entries.push_back(Json{{"id", "Maya"}, {"state", "enabled"}});  // not an id as written
    entries.push_back(Json{{"id", "../x"}, {"state", "enabled"}});
    // A state that is not known falls back to coming_soon, the same as a missing one, and the
    // entry is kept.
    entries.push_back(Json{{"id", "nuke"}, {"state", "weird"}});
    entries.push_back("not an object");
    server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", entries}});
    const Json states = refresh_plugin_release_states(5.0);
    // The text compares order as well: the kept entries stand in the order of the manifest, and
    // the three unusable ones are left out without failing the rest.
    EXPECT_EQ(dump_json(states, kJsonCompact),
              R"({"houdini": "enabled", "blender": "coming_soon", "max": "enabled", "nuke": "coming_soon"})");
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("max")));
    // An id is not lower-cased the way a state is, so the skipped Maya entry must not enable maya.
    EXPECT_FALSE(is_plugin_softlaunch_enabled(QStringLiteral("maya")));
    // aftereffects, not listed, falls back to its built-in default.
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("aftereffects")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Skipping plug-in entry with unknown host id Maya")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Skipping plug-in entry with unknown host id ../x")));
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).at(0).header("User-Agent"), "BridgeManager");

    // An empty list, or no manifest, changes nothing.
    server.set_manifest(kUpdatePluginsManifest, Json{{"plugins", Json::array()}});
    EXPECT_TRUE(refresh_plugin_release_states(5.0).empty());
    server.set_reply(kUpdatePluginsManifest, FakeReply{404, "{}"});
    EXPECT_TRUE(refresh_plugin_release_states(5.0).empty());
    // The state from the first refresh is still in force after the two that returned nothing.
    EXPECT_TRUE(is_plugin_softlaunch_enabled(QStringLiteral("max")));
}

TEST_F(UpdaterTest, ARefreshReturnsOnceItsTimeOutEndsAHangingRequest) {
    FakeReply hang;
    hang.hang = true;
    server.set_reply(kUpdatePluginsManifest, hang);
    // The refresh blocks its caller, so it runs on a thread of its own while qWaitFor keeps this
    // thread's events going. Its time-out is 0.3 seconds; the 8 seconds below are only the limit
    // for the test.
    auto done = std::async(std::launch::async, [] { return refresh_plugin_release_states(0.3); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000));
    EXPECT_TRUE(done.get().empty());
    EXPECT_EQ(server.requests_to(kUpdatePluginsManifest).size(), 0u);  // recorded only once answered
    // The held request is let go, then answered and recorded. Waiting for it keeps it from
    // outlasting the test.
    server.release_hanging();
    ASSERT_TRUE(server.wait_for_requests(kUpdatePluginsManifest, 1));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Failed to fetch manifest ") + PLUGINS_MANIFEST_URL()));
}

// A manifest fetch is bounded by its stall time-out only, so an answer that
// never stops sending would be read for ever: its length ends it instead,
// as the fetch's own failure, and nothing of it is applied.
TEST_F(UpdaterTest, AManifestThatNeverEndsFailsItsFetchAtTheLimit) {
    // Starting from the current timings keeps the fixture's short time-outs. TearDown puts the
    // defaults back.
    UpdaterTimings timings = updater_timings();
    // 64 * 1024 is 65536, the number the log line below must name.
    timings.manifest_max_bytes = 64 * 1024;
    set_updater_timings(timings);
    FakeReply endless;
    endless.endless = true;
    server.set_reply(kUpdateManagerManifest, endless);
    server.set_reply(kUpdatePluginsManifest, endless);
    EXPECT_FALSE(check_for_update().available);
    EXPECT_TRUE(refresh_plugin_release_states(2.0).empty());
    for (const QString& url : {MANAGER_MANIFEST_URL(), PLUGINS_MANIFEST_URL()}) {
        EXPECT_TRUE(log_text().contains(
            QStringLiteral("Failed to fetch manifest %1: The answer is larger than 65536 bytes").arg(url)))
            << log_text().toStdString();
    }
}

TEST_F(UpdaterTest, TheClosedPortOfTheTestHomeAnswersAtOnce) {
    AppContext context = app_context();
    context.env.update_base_url = closed_url() + QStringLiteral("/api/updates");
    AppContext::install(context);
    // The check may take 30 seconds but the test waits only 5, so it passes only if the failed
    // connection itself ends the check, not the time-out.
    auto done =
        std::async(std::launch::async, [] { return check_for_update(QStringLiteral("3.0.200"), 30.0); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    EXPECT_FALSE(done.get().available);
}

// ---- Streamed download ----

TEST_F(UpdaterTest, DownloadReportsProgressAndChecksTheHash) {
    const std::string body(200'000, 'p');
    const QString dest = home.file(QStringLiteral("pkg.zip"));
    struct Case {
        const char* what;
        bool chunked;
        qint64 total;
    };
    // A chunked answer states no length in advance, so the total is reported as -1 from the first
    // call to the last.
    for (const Case& c : {Case{"with length", false, 200'000}, Case{"without length", true, -1}}) {
        SCOPED_TRACE(c.what);
        FakeReply reply;
        reply.body = body;
        reply.chunked = c.chunked;
        server.set_reply(kUpdatePluginPackage, reply);
        std::vector<std::pair<qint64, qint64>> seen;
        // The hash is passed in upper case while the computed one is lower case, so the comparison
        // must ignore case.
        _download_file(DOWNLOAD_BASE_URL() + QStringLiteral("/plugins/pkg.zip"), dest,
                       QString::fromStdString(sha256_hex(body)).toUpper(),
                       [&seen](qint64 bytes, qint64 total) { seen.emplace_back(bytes, total); });
        ASSERT_FALSE(seen.empty());
        // The last call must report the full size, or a progress bar would stop short of its end.
        EXPECT_EQ(seen.back().first, 200'000);
        for (const auto& [bytes, total] : seen) EXPECT_EQ(total, c.total);
        EXPECT_EQ(QFileInfo(dest).size(), 200'000);
    }
    EXPECT_TRUE(log_text().contains(QStringLiteral("SHA-256 verified: ") +
                                    QString::fromStdString(sha256_hex(body)).left(16)));

    // With an empty body no data arrives, so the progress function is not called at all. No
    // expected hash is given either, and the download then goes through without a comparison.
    server.set_reply(kUpdatePluginPackage, FakeReply{200, ""});
    int calls = 0;
    _download_file(DOWNLOAD_BASE_URL() + QStringLiteral("/plugins/empty.zip"), dest, {},
                   [&calls](qint64, qint64) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(UpdaterTest, DownloadFailures) {
    const QString dest = home.file(QStringLiteral("pkg.zip"));
    const QString url = DOWNLOAD_BASE_URL() + QStringLiteral("/plugins/pkg.zip");
    const std::string expected = sha256_hex("something else");
    FakeReply wrong;
    wrong.body = "package bytes";
    server.set_reply(kUpdatePluginPackage, wrong);
    try {
        _download_file(url, dest, QString::fromStdString(expected));
        ADD_FAILURE() << "a wrong hash was accepted";
    } catch (const std::runtime_error& e) {
        // The message shows the first 16 digits of each hash, the expected one first.
        EXPECT_EQ(std::string(e.what()), "Hash mismatch: expected " + expected.substr(0, 16) + "..., got " +
                                             sha256_hex("package bytes").substr(0, 16) + "...");
    }
    // The hash is known only once all the bytes have been read, so a failed download must leave
    // nothing behind that could be taken for a good package.
    EXPECT_FALSE(QFileInfo::exists(dest));

    // The error page has a body of its own, which must not end up in the destination file.
    server.set_reply(kUpdatePluginPackage, FakeReply{404, "gone"});
    EXPECT_THROW(_download_file(url, dest), std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(dest));

    // A server that never answers ends at the stall time-out, not at a
    // bound on the whole transfer.
    FakeReply hang;
    hang.hang = true;
    server.set_reply(kUpdatePluginPackage, hang);
    // The lambda borrows url and dest. A future from std::async waits for its thread when
    // destroyed, and done is declared after both, so the thread has ended before they go, even if
    // the next check returns early.
    auto done = std::async(std::launch::async, [&] { _download_file(url, dest); });
    // The fixture sets the stall time-out to 1 second, which leaves ample room within these 8.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8000));
    // get() throws again, on this thread, what the download threw on the other one.
    EXPECT_THROW(done.get(), std::runtime_error);
    server.release_hanging();
}

}  // namespace
}  // namespace ostrevan::test
