#pragma once

// Each setting that several parts of the program read, declared once: its
// key in config.json, its type, its default and how a stored value is made
// usable (a port outside its range reads as the default, a folder has "~"
// expanded). Readers go through these objects instead of naming the key and
// a default of their own, and writers change a stored value through them
// too. A setting that is also a field of state.json says so in its
// declaration, which alone puts it there: mirror_settings_into() and the
// state record take the list of them from the declarations.

#include "manager/app/config.h"
#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QString>

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrevan {

inline constexpr const char* COMFYUI_SOURCE_OSTREVAN = "ostrevan";
inline constexpr const char* COMFYUI_SOURCE_LOCAL = "local";
inline constexpr int DEFAULT_OSTREVAN_COMFYUI_PORT = 8288;
inline constexpr int DEFAULT_LOCAL_COMFYUI_PORT = 8188;

// A port from a setting or a field: a number (a fraction cut to its whole
// part) or text holding one, blanks around it allowed. Anything else, a port
// outside 1024..65535, or one of the manager's own ports (local API and the
// two sidecars) gives `fallback`.
int _coerce_port(const Json& value, int fallback);
int _coerce_port(const QString& value, int fallback);

// "local" stays "local"; every other value, or none, reads as "ostrevan".
QString normalize_comfyui_source(const Json& value);

namespace settings {

// A setting that state.json carries too: its key there (the same as in
// config.json) and its value as the state file holds it, made from a
// settings object or from a state.json object (a missing or unusable value
// gives the setting's default).
struct MirroredSetting {
    std::string_view key;
    std::function<Json(const Json& object)> value_in;
};

// Every setting declared with mirrored_in_state, in the order of their
// declarations.
const std::vector<MirroredSetting>& mirrored_settings();

namespace detail {
// Called by the declaration of a mirrored setting; a key already known is
// kept as it is (each library that includes this header may declare it).
void declare_mirrored(MirroredSetting setting);

inline Json stored_form(const QString& value) {
    return u8(value);
}
inline Json stored_form(bool value) {
    return value;
}
inline Json stored_form(int value) {
    return value;
}
inline Json stored_form(const Json& value) {
    return value;
}
}  // namespace detail

}  // namespace settings

template <typename T>
struct Setting {
    using Normalise = T (*)(const Json* stored, const T& fallback);

    std::string_view key;
    T fallback;
    // The stored value (nullptr when the key is missing) as the program uses it.
    Normalise normalise;
    bool mirrored_in_state = false;  // also a field of state.json, under the same key

    Setting(std::string_view key, T fallback, Normalise normalise, bool mirrored_in_state = false)
        : key(key),
          fallback(std::move(fallback)),
          normalise(normalise),
          mirrored_in_state(mirrored_in_state) {
        if (mirrored_in_state) {
            settings::detail::declare_mirrored(
                {key, [key, fallback = this->fallback, normalise](const Json& object) {
                     return settings::detail::stored_form(
                         normalise(object.is_object() ? json_find(object, key) : nullptr, fallback));
                 }});
        }
    }

    T read(const Json& settings) const {
        return normalise(settings.is_object() ? json_find(settings, key) : nullptr, fallback);
    }
    T get() const { return read(load_config()); }
    bool stored_in(const Json& settings) const { return settings.is_object() && json_find(settings, key); }
    // The stored text as written, `otherwise` for a value that is no text:
    // for the few readers that have always read a key in a way of their own.
    QString text_in(const Json& settings, const QString& otherwise = {}) const {
        return json_string(settings, key, otherwise);
    }
    // Sets the stored value inside a change given to update_config().
    void put(Json& settings, Json value) const { settings[std::string(key)] = std::move(value); }
    // Removes the key inside a change given to update_config().
    void drop(Json& settings) const {
        if (settings.is_object()) settings.erase(std::string(key));
    }
};

namespace settings {

// Text of the right type, else the default (no trimming).
QString text_value(const Json* stored, const QString& fallback);
// Text trimmed of blanks.
QString trimmed_text_value(const Json* stored, const QString& fallback);
bool bool_value(const Json* stored, const bool& fallback);
// Python's truth of any stored value (false, 0, "", [] and {} are false).
bool truth_value(const Json* stored, const bool& fallback);
// An object, else an empty one.
Json object_value(const Json* stored, const Json& fallback);
// The stored value as it is, `fallback` when the key is missing: for a
// reader that makes it usable by a rule of its own.
Json raw_value(const Json* stored, const Json& fallback);
int port_value(const Json* stored, const int& fallback);
QString source_value(const Json* stored, const QString& fallback);

inline const Setting<int> port{"port", DEFAULT_OSTREVAN_COMFYUI_PORT, port_value};
inline const Setting<int> local_comfyui_port{"local_comfyui_port", DEFAULT_LOCAL_COMFYUI_PORT, port_value};
inline const Setting<QString> comfyui_source{"comfyui_source", QStringLiteral("ostrevan"), source_value};
// The ComfyUI folder, written together with comfyui_custom_path; see
// configured_comfyui_folder().
inline const Setting<QString> comfyui_path{"comfyui_path", QString(), trimmed_text_value};
inline const Setting<QString> comfyui_custom_path{"comfyui_custom_path", QString(), trimmed_text_value};
// Both keys set to `folder` inside a change given to update_config(): the
// ComfyUI folder is always written as the pair.
void put_comfyui_folder(Json& settings, const QString& folder);
inline const Setting<bool> autostart_comfyui{"autostart_comfyui", true, bool_value};
inline const Setting<bool> comfyui_enable_cors_header{"comfyui_enable_cors_header", false, bool_value};
// Text reads as the environment variable does ("off", "0", "no", "false"
// and blanks are off); when the key is missing the environment's
// ENABLE_SPOTLIGHT decides, so readers ask stored_in() first.
bool switch_value(const Json* stored, const bool& fallback);
inline const Setting<bool> enable_spotlight{"enable_spotlight", true, switch_value};
inline const Setting<QString> language{"language", QStringLiteral("en"), text_value};
// Set once the set-up wizard has been completed or skipped.
inline const Setting<bool> setup_complete{"setup_complete", false, bool_value};
inline const Setting<QString> theme{"theme", QStringLiteral("Dark"), text_value};
inline const Setting<QString> comfyui_api_key{"comfyui_api_key", QString(), text_value, true};
inline const Setting<QString> local_workflows_dir{"local_workflows_dir", QString(), trimmed_text_value, true};
// A base address that stands in for the built-in one when the environment
// names none.
inline const Setting<QString> spotlight_api_base_url{"spotlight_api_base_url", QString(), trimmed_text_value};
inline const Setting<QString> account_portal_url{"account_portal_url", QString(), trimmed_text_value};

// The account. The session pair and the password are read here only where an
// older version left them in the settings; they are moved into the
// credential store and the keys dropped.
inline const Setting<QString> account_access_token{"account_access_token", QString(), trimmed_text_value};
inline const Setting<QString> account_refresh_token{"account_refresh_token", QString(), trimmed_text_value};
// Set by every sign-out and kept until a sign-in has stored a new pair:
// while it stands, whatever the credential store still holds is never used
// (a locked keyring reports entries it cannot reach as removed and shows
// them again once unlocked).
inline const Setting<bool> account_signed_out{"account_signed_out", false, bool_value};
inline const Setting<bool> remember_login_credentials{"remember_login_credentials", false, truth_value};
inline const Setting<QString> remembered_login_email{"remembered_login_email", QString(), trimmed_text_value};
inline const Setting<bool> remembered_login_rejected{"remembered_login_rejected", false, bool_value};
inline const Setting<QString> remembered_login_password{"remembered_login_password", QString(), text_value};
// The last balance shown, for the next start until the account answers;
// the amount in cents is made usable by the balance ledger's own rule.
inline const Setting<QString> cloud_balance_currency{"cloud_balance_currency", QString(), text_value};
inline const Setting<Json> cloud_balance_cents{"cloud_balance_cents", Json(), raw_value};
inline const Setting<QString> cloud_balance_updated_at{"cloud_balance_updated_at", QString(),
                                                       trimmed_text_value};
// E-mail (lower case) or "default" → the last transactions shown.
inline const Setting<Json> cloud_balance_transactions_cache{"cloud_balance_transactions_cache",
                                                            Json::object(), object_value};

// Keys an older version wrote and nothing reads any more: only removed.
inline const Setting<QString> comfy_org_api_key{"comfy_org_api_key", QString(), text_value};
inline const Setting<QString> recraft_api_key{"recraft_api_key", QString(), text_value};
inline const Setting<QString> worldlabs_api_key{"worldlabs_api_key", QString(), text_value};

// {"manager": …, "plugins": {host id: …}, "workflows": …}
inline const Setting<Json> installed_versions{"installed_versions", Json::object(), object_value};

// A host's folder ("houdini_pref_dir", …): its key is in the host's row, so
// the setting is made from it; text as written, else empty.
inline Setting<QString> host_folder(std::string_view key) {
    return {key, QString(), text_value};
}

// The ComfyUI folder that the settings name, with "~" expanded: comfyui_path,
// else comfyui_custom_path; empty when neither names one ("none" and "null"
// name none).
QString configured_comfyui_folder(const Json& settings);
// The folder the ComfyUI install works in, as the install module has always
// read it: comfyui_custom_path first, then comfyui_path, text only, used as
// written (no trimming, no "~" expansion); empty when neither names one.
// Both keys are written together, so the two readers differ only on a file
// edited by hand or by an older version; each keeps the answer it gave.
QString configured_install_folder(const Json& settings);

// The settings file as it is now, read once: for a reader that needs several
// settings from one reading, or hands the whole object to a rule that takes
// it (comfyui_url_from_settings, collect_workflow_listing). Readers outside
// this module read the file only through this and Setting::get().
class Snapshot {
public:
    Snapshot();
    explicit Snapshot(Json settings);

    template <typename T>
    T operator[](const Setting<T>& setting) const {
        return setting.read(settings_);
    }
    template <typename T>
    bool stored(const Setting<T>& setting) const {
        return setting.stored_in(settings_);
    }
    template <typename T>
    QString text(const Setting<T>& setting, const QString& otherwise = {}) const {
        return setting.text_in(settings_, otherwise);
    }
    const Json& object() const& { return settings_; }
    // A snapshot made for one call hands its object on without a copy.
    Json object() && { return std::move(settings_); }

private:
    Json settings_;
};

}  // namespace settings

// Every setting that state.json carries too, copied from `settings` into
// `state` (a state.json object) under its key.
void mirror_settings_into(Json& state, const Json& settings);

}  // namespace ostrevan
