#include "manager/app/settings.h"

#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

class SettingsTest : public test::HomeTest {};

TEST_F(SettingsTest, PortsCoerceToTheirRangeElseTheDefault) {
    const std::pair<Json, int> cases[] = {
        {Json(), 8288},      {Json(9000), 9000},  {Json(" 9001 "), 9001}, {Json(9002.7), 9002},
        {Json(80), 8288},    {Json(70000), 8288}, {Json("x"), 8288},      {Json(true), 8288},
        {Json(49848), 8288}, {Json(-1), 8288},
    };
    for (const auto& [stored, port] : cases) {
        SCOPED_TRACE(stored.dump());
        Json s = Json::object();
        if (!stored.is_null()) s["port"] = stored;
        EXPECT_EQ(settings::port.read(s), port);
        Json local = Json::object();
        if (!stored.is_null()) local["local_comfyui_port"] = stored;
        EXPECT_EQ(settings::local_comfyui_port.read(local), port == 8288 ? 8188 : port);
    }
}

TEST_F(SettingsTest, KeysReadWithTheirTypeElseTheirDefault) {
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
    EXPECT_EQ(settings::language.read(Json::array()), "en");
}

TEST_F(SettingsTest, TheSpotlightSwitchReadsTextAsTheEnvironmentDoes) {
    const std::pair<Json, bool> cases[] = {
        {Json("off"), false}, {Json(" FALSE "), false}, {Json("0"), false}, {Json(""), false},
        {Json("yes"), true},  {Json(true), true},       {Json(0), false},   {Json(2), true},
    };
    for (const auto& [stored, on] : cases) {
        const Json s = {{"enable_spotlight", stored}};
        EXPECT_TRUE(settings::enable_spotlight.stored_in(s));
        EXPECT_EQ(settings::enable_spotlight.read(s), on) << stored.dump();
    }
    EXPECT_FALSE(settings::enable_spotlight.stored_in(Json::object()));
}

TEST_F(SettingsTest, TheComfyUIFolderIsThePathElseTheCustomPathWithHomeExpanded) {
    const QString h = home.path();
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

TEST_F(SettingsTest, GetReadsTheFileAsItIsNow) {
    EXPECT_EQ(settings::port.get(), 8288);
    ASSERT_TRUE(update_config([](Json& s) { s["port"] = 9100; }));
    EXPECT_EQ(settings::port.get(), 9100);
}

TEST_F(SettingsTest, OnlyTheMirroredKeysGoIntoTheState) {
    Json state = {{"running", true}};
    mirror_settings_into(state,
                         Json{{"comfyui_api_key", "k"}, {"local_workflows_dir", " /w "}, {"port", 9000}});
    EXPECT_EQ(state, (Json{{"running", true}, {"comfyui_api_key", "k"}, {"local_workflows_dir", "/w"}}));
    EXPECT_TRUE(settings::comfyui_api_key.mirrored_in_state);
    EXPECT_FALSE(settings::port.mirrored_in_state);
}

}  // namespace
}  // namespace ostrevan
