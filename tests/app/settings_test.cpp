/*
 * Checks how typed setting declarations read loosely typed JSON, and how they reach the config
 * file and the service's state. A declaration's read() takes a JSON object and gives the stored
 * value in its type, or a default, so many tests need no file at all. The Snapshot, put and get
 * tests write through update_config and read the result back. The last tests follow settings
 * declared as mirrored into ServiceState and state.json; plugins_switch below is declared for the
 * whole test program, so it turns up in each mirrored state here.
 */
#include "manager/app/settings.h"

#include "manager/app/state_dir.h"
#include "manager/service/service_state.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

class SettingsTest : public test::HomeTest {};

// A switch the host plug-ins would read from state.json: its declaration is
// all it takes to get there.
const Setting<bool> plugins_switch{"plugins_switch", false, settings::bool_value, true};

TEST_F(SettingsTest, PortsCoerceToTheirRangeElseTheDefault) {
    // Number text may have blanks around it and a fraction is cut off, so 9002.7 reads as 9002. A
    // value that can't be used is replaced by the default, not moved to the nearest limit: 80
    // gives 8288.
    const std::pair<Json, int> cases[] = {
        {Json(), 8288},      {Json(9000), 9000},  {Json(" 9001 "), 9001}, {Json(9002.7), 9002},
        {Json(80), 8288},    {Json(70000), 8288}, {Json("x"), 8288},      {Json(true), 8288},
        {Json(49848), 8288}, {Json(-1), 8288},
    };
    for (const auto& [stored, port] : cases) {
        SCOPED_TRACE(stored.dump());
        // The null row stands for a missing key, so nothing is stored for it.
        Json s = Json::object();
        if (!stored.is_null()) s["port"] = stored;
        EXPECT_EQ(settings::port.read(s), port);
        Json local = Json::object();
        if (!stored.is_null()) local["local_comfyui_port"] = stored;
        // The same table serves both ports, with 8288 standing for "default expected". A row that
        // stores a valid 8288 would therefore fail here, where the default is 8188.
        EXPECT_EQ(settings::local_comfyui_port.read(local), port == 8288 ? 8188 : port);
    }
}

TEST_F(SettingsTest, KeysReadWithTheirTypeElseTheirDefault) {
    // The flags accept only JSON booleans: "no" leaves autostart at its default true, and 1
    // doesn't switch the header on.
    const Json wrong = {{"comfyui_source", 3},
                        {"autostart_comfyui", "no"},
                        {"comfyui_enable_cors_header", 1},
                        {"language", false},
                        {"theme", 7},
                        {"comfyui_api_key", 1}};
    EXPECT_EQ(settings::comfyui_source.read(wrong), "ostrevan");
    EXPECT_TRUE(settings::autostart_comfyui.read(wrong));
    EXPECT_FALSE(settings::comfyui_enable_cors_header.read(wrong));
    EXPECT_EQ(settings::language.read(wrong), "en");
    EXPECT_EQ(settings::theme.read(wrong), "Dark");
    EXPECT_EQ(settings::comfyui_api_key.read(wrong), "");

    // Where a key was read above, the value here differs from its default, so a read that ignored
    // the stored value would fail.
    const Json set = {{"comfyui_source", "local"},
                      {"autostart_comfyui", false},
                      {"comfyui_enable_cors_header", true},
                      {"language", "de"},
                      {"theme", "Mono"},
                      {"local_workflows_dir", "  /w  "}};
    EXPECT_EQ(settings::comfyui_source.read(set), "local");
    EXPECT_FALSE(settings::autostart_comfyui.read(set));
    EXPECT_TRUE(settings::comfyui_enable_cors_header.read(set));
    EXPECT_EQ(settings::language.read(set), "de");
    EXPECT_EQ(settings::theme.read(set), "Mono");
    EXPECT_EQ(settings::local_workflows_dir.read(set), "/w");
    // A config that isn't an object at all reads as if each key were missing.
    EXPECT_EQ(settings::language.read(Json::array()), "en");
}

TEST_F(SettingsTest, TheSpotlightSwitchReadsTextAsTheEnvironmentDoes) {
    // Unlike the plain flags, this switch accepts text and numbers. Case and surrounding blanks
    // don't matter, empty text is off, and a number is on unless it is zero.
    const std::pair<Json, bool> cases[] = {
        {Json("off"), false}, {Json(" FALSE "), false}, {Json("0"), false}, {Json(""), false},
        {Json("yes"), true},  {Json(true), true},       {Json(0), false},   {Json(2), true},
    };
    for (const auto& [stored, on] : cases) {
        const Json s = {{"enable_spotlight", stored}};
        // stored_in() asks only whether the key is there, so it is true even for "" and 0, which
        // read as off.
        EXPECT_TRUE(settings::enable_spotlight.stored_in(s));
        EXPECT_EQ(settings::enable_spotlight.read(s), on) << stored.dump();
    }
    EXPECT_FALSE(settings::enable_spotlight.stored_in(Json::object()));
}

TEST_F(SettingsTest, TheComfyUIFolderIsThePathElseTheCustomPathWithHomeExpanded) {
    const QString h = home.path();
    // An empty or JSON null path falls through to the custom path, but the words "None" and "null"
    // end the search with no folder, even if a custom path is set. The tilde counts only at the
    // start, where a backslash may follow it: "~\Win" becomes the home folder plus "/Win".
    const std::tuple<Json, QString> cases[] = {
        {Json::object(), QString()},
        {Json{{"comfyui_path", " ~/Comfy "}}, h + QStringLiteral("/Comfy")},
        {Json{{"comfyui_path", "~"}}, h},
        {Json{{"comfyui_path", ""}, {"comfyui_custom_path", "~\\Win"}}, h + QStringLiteral("/Win")},
        {Json{{"comfyui_path", "None"}}, QString()},
        {Json{{"comfyui_path", "null"}, {"comfyui_custom_path", "/abs"}}, QString()},
        {Json{{"comfyui_path", nullptr}, {"comfyui_custom_path", "/abs"}}, QStringLiteral("/abs")},
        {Json{{"comfyui_path", "/a/~/b"}}, QStringLiteral("/a/~/b")},
    };
    for (const auto& [s, folder] : cases)
        EXPECT_EQ(settings::configured_comfyui_folder(s), folder) << s.dump();
}

TEST_F(SettingsTest, AccountAndAddressKeysReadAsTheirReadersNeedThem) {
    // Most texts here carry blanks or a newline at an end to show which keys trim them. The email
    // loses its blanks but keeps its capitals.
    const Json set = {{"account_access_token", " at "},
                      {"account_refresh_token", "rt\n"},
                      {"remembered_login_email", "  Me@Example.org "},
                      {"remembered_login_password", " pw "},
                      {"remembered_login_rejected", true},
                      {"account_signed_out", true},
                      {"spotlight_api_base_url", " http://127.0.0.1:1/ "},
                      {"account_portal_url", " https://portal "},
                      {"cloud_balance_transactions_cache", {{"default", Json::array()}}},
                      {"installed_versions", {{"plugins", {{"houdini", "1.0"}}}}}};
    EXPECT_EQ(settings::account_access_token.read(set), "at");
    EXPECT_EQ(settings::account_refresh_token.read(set), "rt");
    EXPECT_EQ(settings::remembered_login_email.read(set), "Me@Example.org");
    EXPECT_EQ(settings::remembered_login_password.read(set), " pw ");  // a password keeps its blanks
    EXPECT_TRUE(settings::remembered_login_rejected.read(set));
    EXPECT_TRUE(settings::account_signed_out.read(set));
    EXPECT_EQ(settings::spotlight_api_base_url.read(set), "http://127.0.0.1:1/");
    EXPECT_EQ(settings::account_portal_url.read(set), "https://portal");
    EXPECT_EQ(settings::cloud_balance_transactions_cache.read(set), (Json{{"default", Json::array()}}));
    EXPECT_EQ(settings::installed_versions.read(set), (Json{{"plugins", {{"houdini", "1.0"}}}}));

    // Of the wrong type, each reads as its default: text and flags as
    // nothing, the objects as empty ones.
    const Json wrong = {{"account_access_token", 1},          {"remembered_login_email", Json::array()},
                        {"remembered_login_rejected", "yes"}, {"account_signed_out", 1},
                        {"spotlight_api_base_url", false},    {"cloud_balance_transactions_cache", "x"},
                        {"installed_versions", Json::array()}};
    EXPECT_EQ(settings::account_access_token.read(wrong), "");
    EXPECT_EQ(settings::remembered_login_email.read(wrong), "");
    EXPECT_FALSE(settings::remembered_login_rejected.read(wrong));
    EXPECT_FALSE(settings::account_signed_out.read(wrong));
    EXPECT_EQ(settings::spotlight_api_base_url.read(wrong), "");
    // The default is an empty object and not null, so callers can look up keys in it straight
    // away.
    EXPECT_EQ(settings::cloud_balance_transactions_cache.read(wrong), Json::object());
    EXPECT_EQ(settings::installed_versions.read(wrong), Json::object());
}

TEST_F(SettingsTest, RememberingTheLoginIsAnyTrueValue) {
    // Any non-empty text is true here, so "no" means remember, where the spotlight switch would
    // look at the word. Zero, null, empty text and empty containers are false.
    const std::pair<Json, bool> cases[] = {
        {Json(nullptr), false}, {Json(true), true}, {Json(false), false},    {Json(1), true},
        {Json(0), false},       {Json("no"), true}, {Json(""), false},       {Json::array(), false},
        {Json{1, 2}, true},     {Json(0.0), false}, {Json::object(), false},
    };
    for (const auto& [stored, remember] : cases) {
        const Json s = {{"remember_login_credentials", stored}};
        EXPECT_EQ(settings::remember_login_credentials.read(s), remember) << stored.dump();
    }
    EXPECT_FALSE(settings::remember_login_credentials.read(Json::object()));
}

TEST_F(SettingsTest, AHostFolderIsItsRowsKeyAsWritten) {
    // The key is chosen at run time, so one function serves all host rows. The text comes back
    // with its blanks and its tilde, and a caller that needs a usable path has to treat it first.
    // A number or a missing key gives empty text.
    const Json s = {{"houdini_pref_dir", " ~/houdini "}, {"maya_scripts_dir", 4}};
    EXPECT_EQ(settings::host_folder("houdini_pref_dir").read(s), " ~/houdini ");
    EXPECT_EQ(settings::host_folder("maya_scripts_dir").read(s), "");
    EXPECT_EQ(settings::host_folder("nuke_plugin_dir").read(s), "");
    EXPECT_EQ(settings::host_folder("houdini_pref_dir").key, "houdini_pref_dir");
}

// The install module's reader keeps its own order and form; the folder
// above (comfyui_path first, trimmed, "~" expanded) is the main window's.
TEST_F(SettingsTest, TheInstallFolderIsTheCustomPathElseThePathAsWritten) {
    // The order of keys in the object doesn't matter, as the third and fourth rows show. A custom
    // path that is blank, null or not text gives way to the other key. Blanks are ignored only
    // when deciding whether a value names a folder; the chosen text keeps them, and "~" and ".."
    // stay unresolved.
    const std::pair<Json, QString> cases[] = {
        {Json::object(), QString()},
        {Json{{"comfyui_path", "/srv/comfy"}}, QStringLiteral("/srv/comfy")},
        {Json{{"comfyui_custom_path", "/a"}, {"comfyui_path", "/b"}}, QStringLiteral("/a")},
        {Json{{"comfyui_path", "/b"}, {"comfyui_custom_path", "/a"}}, QStringLiteral("/a")},
        {Json{{"comfyui_custom_path", "   "}, {"comfyui_path", "/b"}}, QStringLiteral("/b")},
        {Json{{"comfyui_custom_path", nullptr}, {"comfyui_path", " /b/../c "}}, QStringLiteral(" /b/../c ")},
        {Json{{"comfyui_path", "~/x"}}, QStringLiteral("~/x")},
        {Json{{"comfyui_custom_path", " NULL "}, {"comfyui_path", "None"}}, QString()},
        {Json{{"comfyui_custom_path", 7}, {"comfyui_path", "/b"}}, QStringLiteral("/b")},
    };
    for (const auto& [s, folder] : cases)
        EXPECT_EQ(settings::configured_install_folder(s), folder) << s.dump();
}

TEST_F(SettingsTest, ASnapshotIsTheFileAtOneMomentReadThroughTheKeys) {
    ASSERT_TRUE(update_config([](Json& s) {
        s["port"] = "9101";
        s["comfyui_source"] = " Local ";
        s["theme"] = 3;
    }));
    // Taken between the two changes, so it has to keep the first state of the file while the
    // second change goes to disk.
    const settings::Snapshot before;
    ASSERT_TRUE(update_config([](Json& s) {
        s["port"] = 9200;
        s.erase("theme");
    }));
    // The stored value is the text "9101". Indexing with a declaration gives the converted number,
    // while object() further down still shows the text.
    EXPECT_EQ(before[settings::port], 9101);
    EXPECT_EQ(before[settings::comfyui_source], "ostrevan");  // only "local" itself is local
    EXPECT_EQ(before.text(settings::comfyui_source), " Local ");
    // The stored 3 isn't text, so the caller's fallback is returned. The key still counts as
    // stored, because stored() doesn't look at the type.
    EXPECT_EQ(before.text(settings::theme, QStringLiteral("none")), "none");
    EXPECT_TRUE(before.stored(settings::theme));
    EXPECT_FALSE(before.stored(settings::language));
    EXPECT_EQ(before.object().value("port", ""), "9101");

    const settings::Snapshot after;
    EXPECT_EQ(after[settings::port], 9200);
    EXPECT_FALSE(after.stored(settings::theme));
    EXPECT_EQ(settings::Snapshot(Json::array())[settings::port], 8288);
    // Equal only because nothing is written between the two snapshots; each one reads the file for
    // itself.
    EXPECT_EQ(settings::Snapshot().object(), after.object());  // handed on whole
}

TEST_F(SettingsTest, PutWritesUnderTheKeyInsideAChange) {
    // put() changes the object it is given and leaves the saving to update_config, so both keys
    // reach the file in one change.
    ASSERT_TRUE(update_config([](Json& s) {
        s["theme"] = "Light";
        settings::comfyui_api_key.put(s, "sk-1");
    }));
    const settings::Snapshot now;
    EXPECT_EQ(now[settings::comfyui_api_key], "sk-1");
    EXPECT_EQ(now[settings::theme], "Light");
}

TEST_F(SettingsTest, GetReadsTheFileAsItIsNow) {
    // Nothing has stored a port yet, so the default answers. The second call sees the new value
    // because get() keeps no earlier reading.
    EXPECT_EQ(settings::port.get(), 8288);
    ASSERT_TRUE(update_config([](Json& s) { s["port"] = 9100; }));
    EXPECT_EQ(settings::port.get(), 9100);
}

TEST_F(SettingsTest, TheDeclarationsAloneDecideWhatTheStateMirrors) {
    Json state = {{"running", true}};
    mirror_settings_into(state, Json{{"comfyui_api_key", "k"},
                                     {"local_workflows_dir", " /w "},
                                     {"port", 9000},
                                     {"plugins_switch", true}});
    // The port is missing because its declaration doesn't ask for mirroring. Values pass through
    // their declaration on the way, which trims " /w ", and keys such as running are left alone.
    EXPECT_EQ(state, (Json{{"running", true},
                           {"comfyui_api_key", "k"},
                           {"local_workflows_dir", "/w"},
                           {"plugins_switch", true}}));
    // Missing or of the wrong type: each reads as its declaration says.
    mirror_settings_into(state, Json{{"plugins_switch", "yes"}, {"comfyui_api_key", 3}});
    // The folder was "/w" before and is now empty: a mirrored key missing from the config is
    // written with its default, so no old value lingers in the state.
    EXPECT_EQ(state, (Json{{"running", true},
                           {"comfyui_api_key", ""},
                           {"local_workflows_dir", ""},
                           {"plugins_switch", false}}));
}

TEST_F(SettingsTest, AMirroredSwitchGoesIntoStateJsonAfterTheRecordsOwnKeys) {
    ServiceState state;
    // Two of these settings have fields of their own in the record. The switch has none and is
    // carried along by its declaration alone.
    state.take_mirrored_settings(
        Json{{"comfyui_api_key", "k"}, {"local_workflows_dir", " /w "}, {"plugins_switch", true}});
    EXPECT_EQ(state.comfyui_api_key, "k");
    EXPECT_EQ(state.local_workflows_dir, "/w");
    ASSERT_TRUE(state.save());

    const std::optional<Json> written = read_json_file(STATE_FILE());
    ASSERT_TRUE(written && written->is_object());
    // The keys are collected in the order they stand in the file. The expected list isn't
    // alphabetical, so this holds only while Json keeps insertion order, and a newly declared
    // mirrored setting has to come after the ten.
    std::vector<std::string> keys;
    for (const auto& item : written->items()) keys.push_back(item.key());
    // The record's ten keys stay where peers have always found them.
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "pid", "comfyui_url", "comfyui_ready", "comfyui_pid",
                                              "workflows", "local_workflows_dir", "last_updated",
                                              "manager_version", "comfyui_api_key", "plugins_switch"}));
    EXPECT_EQ((*written)["plugins_switch"], true);
    // A loaded record has to hand the switch on, or the next save would lose it.
    EXPECT_EQ(ServiceState::load().to_json()["plugins_switch"], true);

    // A file written before the switch was declared, or by a peer with a
    // wrong type in it, reads as its default, and a new record writes that.
    home.write(QStringLiteral(".ostrevan/state.json"), R"({"running": true, "plugins_switch": "on"})");
    EXPECT_EQ(ServiceState::load().to_json()["plugins_switch"], false);
    // A record that never took any settings still lists the switch, so readers of the file find
    // the key in any case.
    EXPECT_EQ(ServiceState{}.to_json()["plugins_switch"], false);
}

}  // namespace
}  // namespace ostrevan
