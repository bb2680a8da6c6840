#pragma once

// The host applications the manager puts a bridge plug-in into, by what
// every floor needs of them: the id the update server, the settings and the
// download folders use, the name the user reads, the setting holding the
// host's folder, and the plug-in's built-in version and release state. The
// settings' version and default-state lists and the updater's list of ids
// are built from this table; the setup table (manager/setup/host_spec.h)
// adds the finders, installers and texts to each row, so a new host is a
// row here and one there.

#include <array>
#include <string_view>

namespace ostrevan {

inline constexpr const char* PLUGIN_STATE_ENABLED = "enabled";
inline constexpr const char* PLUGIN_STATE_COMING_SOON = "coming_soon";
inline constexpr const char* PLUGIN_STATE_HIDDEN = "hidden";

struct HostIdentity {
    // The plug-in package's folder, its release-state and installed-version
    // key, its download folder and its lock's name.
    const char* id;
    // What the user reads; nullptr: the id stands for itself (3ds Max, which
    // no page shows).
    const char* display_name;
    // The settings key of the host's plug-in folder.
    const char* setting;
    // The plug-in's built-in version and the release state it has until the
    // update server says otherwise; nullptr for a host the settings keep no
    // version or state for (3ds Max).
    const char* builtin_version;
    const char* default_release_state;
    // The host's place in the settings' version and state lists, which
    // config.json, state.json and the Updates page keep in an order of their
    // own; -1 with no version.
    int version_order;
};

// In the order of the updater's ids and of the Applications page; the
// size follows the rows.
// clang-format off
inline constexpr auto HOST_IDENTITIES = std::to_array<HostIdentity>({
    {"houdini", "Houdini", "houdini_pref_dir", "1.5.99", PLUGIN_STATE_ENABLED, 0},
    {"blender", "Blender", "blender_addons_dir", "0.2.4", PLUGIN_STATE_COMING_SOON, 4},
    {"cinema4d", "Cinema 4D", "cinema4d_plugins_dir", "0.2.7", PLUGIN_STATE_COMING_SOON, 2},
    {"unreal", "Unreal Engine", "unreal_engine_dir", "0.2.4", PLUGIN_STATE_COMING_SOON, 3},
    {"maya", "Maya", "maya_scripts_dir", "0.2.3", PLUGIN_STATE_COMING_SOON, 5},
    {"max", nullptr, "max_scripts_dir", nullptr, nullptr, -1},
    {"nuke", "Nuke", "nuke_plugin_dir", "0.2.7", PLUGIN_STATE_HIDDEN, 1},
    {"aftereffects", "After Effects", "ae_extensions_dir", "1.1.2", PLUGIN_STATE_ENABLED, 6},
    {"photoshop", "Photoshop", "ps_uxp_dir", "1.0.0", PLUGIN_STATE_COMING_SOON, 7},
    {"figma", "Figma", "figma_plugin_dir", "1.0.5", PLUGIN_STATE_COMING_SOON, 8},
});
// clang-format on

// The row of an id known when the program is built; an unknown id does not
// compile.
consteval const HostIdentity* known_host(std::string_view id) {
    for (const HostIdentity& host : HOST_IDENTITIES) {
        if (id == host.id) return &host;
    }
    throw "not a host id in HOST_IDENTITIES";
}

// The rows with a built-in version, in their version_order.
template <typename Visit>
void for_each_versioned_host(Visit&& visit) {
    for (int order = 0; order < static_cast<int>(HOST_IDENTITIES.size()); ++order) {
        for (const HostIdentity& host : HOST_IDENTITIES) {
            if (host.version_order == order && host.builtin_version) visit(host);
        }
    }
}

}  // namespace ostrevan
