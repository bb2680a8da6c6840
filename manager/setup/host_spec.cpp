/*
 * Keeps one fixed table of hosts and answers questions about it: which row has a given id or
 * validation key, which rows are shown, and which folder a host uses. The small wrappers give
 * installers and validators with differing parameters the one function-pointer shape a row can
 * store. Lookups hand out pointers into the table, which is built on first use and not changed
 * afterwards, so callers may keep them. Captions are resolved on each call, while a host's folder
 * comes from the settings or, for a fixed folder, from a finder first.
 */
#include "manager/setup/host_spec.h"

#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/app/translations.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/host_installers.h"

namespace ostrevan {

namespace {

// The installers and validators differ in their trailing parameters (the
// system, the log, an optional folder); the table holds one shape.
template <Status (*Install)(const QString&, const QString&)>
Status install_plain(const QString& source, const QString& folder, const InstallLogCallback&) {
    // The installer is a template argument, so each instantiation is a plain function whose
    // address fits HostSpec::install. The log callback is dropped because these installers take
    // none.
    return Install(source, folder);
}

// Default arguments are not part of a function's type, so install_plain cannot take an installer
// with a third parameter; the direct call here fills in the current system.
Status install_maya(const QString& source, const QString& folder, const InstallLogCallback&) {
    return install_maya_plugin(source, folder);
}

// The folder becomes an optional that holds a value even when the string is empty, so the
// installer gets an empty string here and not nullopt.
Status install_aftereffects(const QString& source, const QString& folder, const InstallLogCallback& on_log) {
    return install_aftereffects_plugin(source, folder, on_log);
}

Status install_photoshop(const QString& source, const QString& folder, const InstallLogCallback&) {
    return install_photoshop_plugin(source, folder);
}

// The system is asked for when the validator runs, not when the table is built.
template <Status (*Validate)(const QString&, HostSystem)>
Status validate_here(const QString& path) {
    return Validate(path, current_host_system());
}

// The key wins over the literal and is looked up on each call, so a change of language shows at
// once. With neither, as in the max row, the text is empty.
QString host_text(const char* key, const char* literal) {
    if (key) return ostrevan::tr(QString::fromLatin1(key));
    return literal ? QString::fromUtf8(literal) : QString();
}

}  // namespace

QString HostSpec::label_text() const {
    return host_text(label_key, label);
}

QString HostSpec::hint_text() const {
    return host_text(hint_key, hint);
}

QString HostSpec::default_release_state() const {
    return QString::fromLatin1(host->default_release_state ? host->default_release_state
                                                           : PLUGIN_STATE_COMING_SOON);
}

// Rows are filled by position, so a field added in the middle of HostSpec has to be added to each
// row at the same place. The functions below dereference host without a test, so a row needs a
// non-null identity.
const std::vector<HostSpec>& host_specs() {
    // clang-format off
    static const std::vector<HostSpec> table{
        {known_host("houdini"), "houdini", "Houdini auto-detect", "Houdini", "houdini",
         "setup.label.houdini", nullptr, "setup.hint.houdini", nullptr, "wizard.label.houdini",
         nullptr, "No Houdini prefs path configured",
         find_houdini_pref_dir, validate_here<validate_houdini_prefs>, nullptr, true,
         true, false},
        {known_host("blender"), "blender", "Blender auto-detect", "Blender", "blender",
         "setup.label.blender", nullptr, "setup.hint.blender", nullptr, "wizard.label.blender",
         "Blender Addon", "No Blender addons path configured",
         find_blender_addons_dir, validate_blender_addons, install_plain<install_blender_addon>,
         true, true, false},
        {known_host("cinema4d"), "c4d", "Cinema 4D auto-detect", "Cinema 4D", "cinema4d",
         "setup.label.c4d", nullptr, "setup.hint.c4d", nullptr, "wizard.label.c4d",
         "Cinema 4D Plugin", "No Cinema 4D plugins path configured",
         find_cinema4d_plugins_dir, validate_cinema4d_plugins, install_plain<install_cinema4d_plugin>,
         true, true, false},
        {known_host("unreal"), "unreal", "Unreal auto-detect", "Unreal Engine", "unrealengine",
         "setup.label.unreal", nullptr, "setup.hint.unreal", nullptr, "wizard.label.unreal",
         "Unreal Engine Plugin", "No Unreal project path configured",
         find_unreal_engine_dir, validate_unreal_engine, install_plain<install_unreal_plugin>,
         true, true, false},
        {known_host("maya"), "maya", "Maya auto-detect", "Maya", "maya",
         "setup.label.maya", nullptr, "setup.hint.maya", nullptr, "wizard.label.maya",
         "Maya Plugin", "No Maya scripts path configured",
         find_maya_scripts_dir, validate_here<validate_maya_scripts>, install_maya, true,
         true, false},
        // Installed by a whole install and by plug-in updates only: no page
        // shows it, and its name is its id.
        {known_host("max"), nullptr, nullptr, nullptr, nullptr,
         nullptr, nullptr, nullptr, nullptr, nullptr,
         "3ds Max Plugin", "No 3ds Max scripts path configured",
         nullptr, nullptr, install_plain<install_max_plugin>, true,
         false, false},
        {known_host("nuke"), "nuke", "Nuke auto-detect", "Nuke", "nuke",
         "setup.label.nuke", nullptr, "setup.hint.nuke", nullptr, "wizard.label.nuke",
         "Nuke Plugin", "No Nuke plugin path configured",
         find_nuke_plugin_dir, validate_nuke_plugin_dir, install_plain<install_nuke_plugin>, true,
         true, false},
        {known_host("aftereffects"), "ae", "After Effects auto-detect", "After Effects", "aftereffects",
         "setup.label.ae", nullptr, "setup.hint.ae", nullptr, "wizard.label.ae",
         "After Effects Extension", "No After Effects extensions path configured",
         find_ae_extensions_dir, validate_here<validate_ae_extensions>, install_aftereffects,
         true, true, false},
        {known_host("photoshop"), "ps", "Photoshop auto-detect", "Photoshop", "photoshop",
         nullptr, "Photoshop", nullptr, "Photoshop UXP plugin directory", nullptr,
         "Photoshop UXP Plugin", "No Photoshop UXP path configured",
         find_ps_uxp_plugins_dir, validate_here<validate_ps_uxp_plugins>, install_photoshop,
         true, true, true},
        // Shown for its release state; its plug-in is installed inside Figma.
        {known_host("figma"), nullptr, nullptr, nullptr, "figma",
         nullptr, "Figma", nullptr, "Figma plugin directory", nullptr,
         nullptr, nullptr,
         nullptr, nullptr, nullptr, false,
         true, true},
    };
    // clang-format on
    return table;
}

const HostSpec* host_spec(const QString& dcc_id) {
    for (const HostSpec& spec : host_specs()) {
        if (dcc_id == QLatin1String(spec.host->id)) return &spec;
    }
    return nullptr;
}

const HostSpec* host_spec_for_validation_key(const QString& key) {
    for (const HostSpec& spec : host_specs()) {
        // The null test matters: a null QLatin1String equals an empty string, so without it an
        // empty key would return the max row.
        if (spec.validation_key && key == QLatin1String(spec.validation_key)) return &spec;
    }
    return nullptr;
}

QStringList host_row_ids() {
    QStringList ids;
    for (const HostSpec& spec : host_specs()) {
        if (spec.has_row) ids << spec.host_id();
    }
    return ids;
}

QString host_folder_of(const HostSpec& spec, const Json& settings,
                       const std::function<std::optional<QString>()>& find) {
    // Trimming makes a stored value of blanks count as no folder.
    const QString stored = settings::host_folder(spec.setting()).read(settings).trimmed();
    if (!spec.folder_fixed) return stored;
    std::optional<QString> found;
    // A finder passed in replaces the host's own even when it finds nothing; the two are not tried
    // in turn. Figma has no finder in the table, so without one passed in it ends at the stored
    // value.
    if (find) {
        found = find();
    } else if (spec.find) {
        found = spec.find(current_host_system());
    }
    // No result and a blank result both become empty here, and either one falls back to the stored
    // folder.
    const QString fixed = found.value_or(QString()).trimmed();
    return fixed.isEmpty() ? stored : fixed;
}

}  // namespace ostrevan
