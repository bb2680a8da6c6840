#pragma once

// The host applications the manager puts a bridge plug-in into, each listed
// once: its identity (HOST_IDENTITIES in manager/app/host_ids.h: id, name,
// setting key, built-in version, default release state), the texts it
// shows, its icon, and the finder, validator and installer that act on its
// folder. The Applications page, the wizard, the folder checks, the single,
// whole and update installs and the display names read this table, so a new
// host is one row in HOST_IDENTITIES, one row here, and its finder and
// installer.

#include "manager/app/host_ids.h"
#include "manager/app/json.h"
#include "manager/app/status.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/setup/full_install.h"
#include "manager/setup/install_helpers.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace ostrevan {

struct HostSpec {
    // The id, name, setting key and default release state every floor
    // shares.
    const HostIdentity* host;
    // The key of the host's row in a validation run ("c4d"); nullptr: the
    // folder is never looked for or judged.
    const char* validation_key;
    // The lines of that run: the search and the judgement ("Cinema 4D
    // auto-detect", "Cinema 4D").
    const char* detect_label;
    const char* validate_label;
    // The image in manager/icons (without ".svg").
    const char* icon;
    // The row's caption and hint on the Applications page and in the wizard:
    // a text key, or nullptr and the untranslated text beside it.
    const char* label_key;
    const char* label;
    const char* hint_key;
    const char* hint;
    // The wizard's caption where it has one of its own.
    const char* wizard_label_key;
    // The step's name in a whole install ("Cinema 4D Plugin"); nullptr: the
    // whole install leaves the host out.
    const char* install_step;
    // What a plug-in update says when the host's folder is not set.
    const char* missing_folder;
    // The finder that proposes a folder on this machine; nullptr: none.
    std::optional<QString> (*find)(HostSystem system);
    // The validator of a folder the user gave; nullptr: none.
    Status (*validate)(const QString& path);
    // Copies the plug-in from its source into the folder; nullptr for
    // Houdini, whose package writer also needs the ComfyUI folder, and for
    // a host without an installer.
    Status (*install)(const QString& source, const QString& folder, const InstallLogCallback& on_log);
    // A whole install takes the host's folder (FullInstallFolders::hosts).
    bool in_full_install;
    // A row on the Applications page and in the wizard.
    bool has_row;
    // The row's folder is shown but never typed, browsed for or saved from
    // the page or the wizard (Photoshop, Figma).
    bool folder_fixed;

    const char* id() const { return host->id; }
    const char* setting() const { return host->setting; }
    QString host_id() const { return QString::fromLatin1(host->id); }
    QString name() const { return host->display_name ? QString::fromUtf8(host->display_name) : host_id(); }
    QString setting_key() const { return QString::fromLatin1(host->setting); }
    // The caption and hint in the current language.
    QString label_text() const;
    QString hint_text() const;
    // The release state the host has until the update server or the user
    // says otherwise (the settings' default).
    QString default_release_state() const;
};

// Every host, in the Applications page's order.
const std::vector<HostSpec>& host_specs();
// The row of a host id; nullptr for an unknown id.
const HostSpec* host_spec(const QString& dcc_id);
// The row of a validation key ("c4d"); nullptr for "comfy" or an unknown key.
const HostSpec* host_spec_for_validation_key(const QString& key);
// The ids of the rows of the Applications page, in its order.
QStringList host_row_ids();

// A host's folder in these settings, trimmed; empty when there is none. A
// fixed folder is what `find` gives (the host's own finder when `find` is
// empty), and the value older versions stored for it only when that finds
// nothing: nobody can change a stored one, so it must not outlive the
// folder it named. Any other host's folder is the stored one.
QString host_folder_of(const HostSpec& spec, const Json& settings,
                       const std::function<std::optional<QString>()>& find = {});

}  // namespace ostrevan
