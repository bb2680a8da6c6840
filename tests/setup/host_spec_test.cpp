// The table of hosts: the ids, keys and names that settings files, the
// update server and the pages rely on, and its agreement with the lists the
// settings and the updater keep below it.

#include "manager/setup/host_spec.h"

#include "manager/app/config.h"
#include "manager/app/host_ids.h"
#include "manager/setup/path_validation.h"
#include "manager/setup/release_states.h"
#include "manager/updates/updater.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <string_view>

namespace ostrevan {
namespace {

QString text(const char* value) {
    return value ? QString::fromUtf8(value) : QStringLiteral("<none>");
}

// Written out by hand: a setting key or id that drifts breaks stored
// settings and the update server's packages.
TEST(HostSpecTable, IdsKeysAndNamesAsStored) {
    struct Row {
        const char* id;
        const char* setting;
        const char* validation_key;
        const char* name;
        const char* icon;
        const char* install_step;
        const char* default_state;
    };
    const Row expected[] = {
        {"houdini", "houdini_pref_dir", "houdini", "Houdini", "houdini", nullptr, "enabled"},
        {"blender", "blender_addons_dir", "blender", "Blender", "blender", "Blender Addon", "coming_soon"},
        {"cinema4d", "cinema4d_plugins_dir", "c4d", "Cinema 4D", "cinema4d", "Cinema 4D Plugin",
         "coming_soon"},
        {"unreal", "unreal_engine_dir", "unreal", "Unreal Engine", "unrealengine", "Unreal Engine Plugin",
         "coming_soon"},
        {"maya", "maya_scripts_dir", "maya", "Maya", "maya", "Maya Plugin", "coming_soon"},
        {"max", "max_scripts_dir", nullptr, "max", nullptr, "3ds Max Plugin", "coming_soon"},
        {"nuke", "nuke_plugin_dir", "nuke", "Nuke", "nuke", "Nuke Plugin", "hidden"},
        {"aftereffects", "ae_extensions_dir", "ae", "After Effects", "aftereffects",
         "After Effects Extension", "enabled"},
        {"photoshop", "ps_uxp_dir", "ps", "Photoshop", "photoshop", "Photoshop UXP Plugin", "coming_soon"},
        {"figma", "figma_plugin_dir", nullptr, "Figma", "figma", nullptr, "coming_soon"},
    };
    const std::vector<HostSpec>& table = host_specs();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(table[i].host_id(), text(expected[i].id));
        EXPECT_EQ(table[i].setting_key(), text(expected[i].setting));
        EXPECT_EQ(text(table[i].validation_key), text(expected[i].validation_key));
        EXPECT_EQ(table[i].name(), text(expected[i].name));
        EXPECT_EQ(plugin_display_name(table[i].host_id()), text(expected[i].name));
        EXPECT_EQ(text(table[i].icon), text(expected[i].icon));
        EXPECT_EQ(text(table[i].install_step), text(expected[i].install_step));
        EXPECT_EQ(table[i].default_release_state(), text(expected[i].default_state));
    }
    EXPECT_EQ(host_row_ids(), QStringList({"houdini", "blender", "cinema4d", "unreal", "maya", "nuke",
                                           "aftereffects", "photoshop", "figma"}));
}

// A host added here and not to the settings' or the updater's lists (or the
// other way round) would never be downloaded or would have no default.
TEST(HostSpecTable, AgreesWithTheListsBelowIt) {
    QStringList ids;
    for (const HostSpec& spec : host_specs()) ids << spec.host_id();
    EXPECT_EQ(ids, KNOWN_HOST_IDS());
    for (const auto& [id, version] : PLUGIN_VERSIONS()) {
        EXPECT_NE(host_spec(id), nullptr) << id.toStdString();
    }
    for (const auto& [id, state] : DEFAULT_PLUGIN_RELEASE_STATES()) {
        EXPECT_NE(host_spec(id), nullptr) << id.toStdString();
    }
    EXPECT_EQ(host_spec(QStringLiteral("comfy")), nullptr);
}

// The base table is what the settings files, the update server and the
// download folders see: the versions and defaults keep their own order
// (config.json's and state.json's), the updater's ids the table's.
TEST(HostSpecTable, ListsBelowFollowTheBaseTable) {
    const std::vector<std::pair<QString, QString>> versions{
        {"houdini", "1.5.99"},     {"nuke", "0.2.7"},      {"cinema4d", "0.2.7"},
        {"unreal", "0.2.4"},       {"blender", "0.2.4"},   {"maya", "0.2.3"},
        {"aftereffects", "1.1.2"}, {"photoshop", "1.0.0"}, {"figma", "1.0.5"},
    };
    const std::vector<std::pair<QString, QString>> states{
        {"houdini", "enabled"},      {"nuke", "hidden"},           {"cinema4d", "coming_soon"},
        {"unreal", "coming_soon"},   {"blender", "coming_soon"},   {"maya", "coming_soon"},
        {"aftereffects", "enabled"}, {"photoshop", "coming_soon"}, {"figma", "coming_soon"},
    };
    EXPECT_EQ(PLUGIN_VERSIONS(), versions);
    EXPECT_EQ(DEFAULT_PLUGIN_RELEASE_STATES(), states);
    EXPECT_EQ(KNOWN_HOST_IDS(), QStringList({"houdini", "blender", "cinema4d", "unreal", "maya", "max",
                                             "nuke", "aftereffects", "photoshop", "figma"}));

    // Each row of the base table reaches each list once, with its own values.
    ASSERT_EQ(KNOWN_HOST_IDS().size(), static_cast<qsizetype>(HOST_IDENTITIES.size()));
    std::vector<int> orders;
    for (std::size_t i = 0; i < HOST_IDENTITIES.size(); ++i) {
        const HostIdentity& host = HOST_IDENTITIES[i];
        const QString id = QString::fromLatin1(host.id);
        SCOPED_TRACE(host.id);
        EXPECT_EQ(KNOWN_HOST_IDS()[static_cast<qsizetype>(i)], id);
        const auto version = std::find_if(PLUGIN_VERSIONS().begin(), PLUGIN_VERSIONS().end(),
                                          [&](const auto& entry) { return entry.first == id; });
        const auto state =
            std::find_if(DEFAULT_PLUGIN_RELEASE_STATES().begin(), DEFAULT_PLUGIN_RELEASE_STATES().end(),
                         [&](const auto& entry) { return entry.first == id; });
        if (!host.builtin_version) {
            EXPECT_EQ(version, PLUGIN_VERSIONS().end());
            EXPECT_EQ(state, DEFAULT_PLUGIN_RELEASE_STATES().end());
            EXPECT_EQ(host.version_order, -1);
            continue;
        }
        ASSERT_NE(version, PLUGIN_VERSIONS().end());
        EXPECT_EQ(version->second, QString::fromLatin1(host.builtin_version));
        EXPECT_EQ(version - PLUGIN_VERSIONS().begin(), host.version_order);
        ASSERT_NE(state, DEFAULT_PLUGIN_RELEASE_STATES().end());
        EXPECT_EQ(state->second, QString::fromLatin1(host.default_release_state));
        orders.push_back(host.version_order);
    }
    std::sort(orders.begin(), orders.end());
    EXPECT_EQ(std::adjacent_find(orders.begin(), orders.end()), orders.end());
    EXPECT_EQ(orders.size(), PLUGIN_VERSIONS().size());
}

// Every host of the base table has its setup row, holding that very row, and
// the finder, validator and installer its kind calls.
TEST(HostSpecTable, EveryBaseHostHasASetupRow) {
    ASSERT_EQ(host_specs().size(), HOST_IDENTITIES.size());
    for (std::size_t i = 0; i < HOST_IDENTITIES.size(); ++i) {
        const HostIdentity& host = HOST_IDENTITIES[i];
        SCOPED_TRACE(host.id);
        const HostSpec* spec = host_spec(QString::fromLatin1(host.id));
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->host, &host);
        EXPECT_EQ(&host_specs()[i], spec);  // the Applications page keeps the base order
        if (spec->validation_key) {
            EXPECT_NE(spec->find, nullptr);
            EXPECT_NE(spec->validate, nullptr);
        }
        // A host of the whole install has an installer of its own, or is
        // Houdini, whose package is written by the whole install itself.
        if (spec->in_full_install && host.id != std::string_view("houdini")) {
            EXPECT_NE(spec->install_step, nullptr);
            EXPECT_NE(spec->install, nullptr);
        }
        // A host the updater downloads for has a folder to put it in.
        EXPECT_NE(host.setting, nullptr);
    }
}

// Each column a caller relies on is filled where it is used: a folder that
// is looked for has a finder and a validator, a host of the whole install
// has an installer, a row has a caption, a hint and an icon that exists.
TEST(HostSpecTable, RowsCarryWhatTheirUsersCall) {
    const QDir icons(QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons"));
    for (const HostSpec& spec : host_specs()) {
        SCOPED_TRACE(spec.id());
        if (spec.validation_key) {
            EXPECT_NE(spec.find, nullptr);
            EXPECT_NE(spec.validate, nullptr);
            EXPECT_EQ(host_spec_for_validation_key(QString::fromLatin1(spec.validation_key)), &spec);
            EXPECT_EQ(validation_key_host(QString::fromLatin1(spec.validation_key)), spec.host_id());
        }
        if (spec.install_step) {
            EXPECT_NE(spec.install, nullptr);
            EXPECT_TRUE(spec.in_full_install);
        }
        if (spec.has_row) {
            EXPECT_FALSE(spec.label_text().isEmpty());
            EXPECT_FALSE(spec.hint_text().isEmpty());
            ASSERT_NE(spec.icon, nullptr);
            EXPECT_TRUE(QFileInfo(icons.filePath(QString::fromLatin1(spec.icon) + ".svg")).isFile());
        }
    }
}

}  // namespace
}  // namespace ostrevan
