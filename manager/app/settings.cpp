/*
 * Turns raw JSON from the settings file into values the program can use, with a default where a
 * stored value is missing or does not fit. The Setting objects point to the small normalising
 * functions here, and Setting::read() hands them a null pointer for a missing key. Settings marked
 * as mirrored register themselves in one shared list as they are constructed;
 * mirror_settings_into() later walks that list to fill the state object. The ComfyUI folder has
 * two readers of its own, which take its two keys in opposite order.
 */
#include "manager/app/settings.h"

#include "manager/app/app_context.h"
#include "manager/app/ports.h"

#include <QStringList>

#include <cmath>
#include <cstdint>

namespace ostrevan {

namespace {

// Cuts the fraction before the range test, so 65535.9 passes as 65535 and 1023.9 is refused as
// 1023.
int settings_checked_port(double number, int fallback) {
    // Text such as "nan" can parse as a number, and NaN would slip through both range comparisons
    // and reach the cast to int.
    if (!std::isfinite(number)) return fallback;
    const double whole = std::trunc(number);
    if (whole < 1024 || whole > 65535) return fallback;
    const int port = static_cast<int>(whole);
    // A ComfyUI on one of these would take the port the manager itself needs.
    if (port == MANAGER_LOCAL_API_PORT || port == PS_SIDECAR_PORT || port == AE_SIDECAR_PORT) return fallback;
    return port;
}

}  // namespace

int _coerce_port(const QString& value, int fallback) {
    bool ok = false;
    const QString text = value.trimmed();
    const double number = text.toDouble(&ok);
    return ok ? settings_checked_port(number, fallback) : fallback;
}

int _coerce_port(const Json& value, int fallback) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            return n > 65535 ? fallback : settings_checked_port(double(n), fallback);
        }
        const auto n = value.get<std::int64_t>();
        return n < 0 || n > 65535 ? fallback : settings_checked_port(double(n), fallback);
    }
    if (value.is_number_float()) return settings_checked_port(value.get<double>(), fallback);
    if (value.is_string()) return _coerce_port(qstr(value.get<std::string>()), fallback);
    return fallback;
}

QString normalize_comfyui_source(const Json& value) {
    if (value.is_string() && value.get<std::string>() == COMFYUI_SOURCE_LOCAL) {
        return QString::fromLatin1(COMFYUI_SOURCE_LOCAL);
    }
    return QString::fromLatin1(COMFYUI_SOURCE_OSTREVAN);
}

namespace settings {

QString text_value(const Json* stored, const QString& fallback) {
    return stored && stored->is_string() ? qstr(stored->get_ref<const std::string&>()) : fallback;
}

QString trimmed_text_value(const Json* stored, const QString& fallback) {
    return text_value(stored, fallback).trimmed();
}

bool bool_value(const Json* stored, const bool& fallback) {
    return stored && stored->is_boolean() ? stored->get<bool>() : fallback;
}

bool truth_value(const Json* stored, const bool& fallback) {
    return stored ? truthy(*stored) : fallback;
}

Json object_value(const Json* stored, const Json& fallback) {
    return stored && stored->is_object() ? *stored : fallback;
}

Json raw_value(const Json* stored, const Json& fallback) {
    return stored ? *stored : fallback;
}

int port_value(const Json* stored, const int& fallback) {
    return stored ? _coerce_port(*stored, fallback) : fallback;
}

QString source_value(const Json* stored, const QString& fallback) {
    return stored ? normalize_comfyui_source(*stored) : fallback;
}

bool switch_value(const Json* stored, const bool& fallback) {
    if (!stored) return fallback;
    if (stored->is_string()) {
        const QString text = qstr(stored->get_ref<const std::string&>()).trimmed().toLower();
        // A stored "false" means off, as the environment variable reads it.
        static const QStringList off = {QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no"),
                                        QStringLiteral("off")};
        // Words outside the list count as on: " Off " is off, "maybe" is on.
        return !text.isEmpty() && !off.contains(text);
    }
    return truthy(*stored);
}

QString configured_comfyui_folder(const Json& settings) {
    // Not only text: an older copy wrote other types here.
    const auto named = [&](const Setting<QString>& setting) -> QString {
        // Looked up directly, not through read(), whose normaliser would turn a stored number into
        // the default before it could become text.
        const Json* value = settings.is_object() ? json_find(settings, setting.key) : nullptr;
        if (!value || value->is_null()) return {};
        return json_to_text(*value).trimmed();
    };
    QString raw = named(comfyui_path);
    if (raw.isEmpty()) raw = named(comfyui_custom_path);
    const QString lowered = raw.toLower();
    if (raw.isEmpty() || lowered == QLatin1String("none") || lowered == QLatin1String("null")) return {};
    return expand_home(raw);
}

void put_comfyui_folder(Json& settings, const QString& folder) {
    comfyui_path.put(settings, u8(folder));
    comfyui_custom_path.put(settings, u8(folder));
}

QString configured_install_folder(const Json& settings) {
    for (const Setting<QString>* setting : {&comfyui_custom_path, &comfyui_path}) {
        const QString text = setting->text_in(settings);
        // The lowered word serves the test alone; the text goes back with its blanks and case. A
        // "none" under the first key moves on to the second.
        const QString word = text.trimmed().toLower();
        // "none" and "null" mean unset here too, as for the main window's reader.
        if (!word.isEmpty() && word != QLatin1String("none") && word != QLatin1String("null")) return text;
    }
    return {};
}

namespace {

// A static inside the function exists from the first call on, so Setting objects built during
// static initialisation can register in whatever order the translation units start.
std::vector<MirroredSetting>& declared_mirrored() {
    static std::vector<MirroredSetting> declared;
    return declared;
}

}  // namespace

void detail::declare_mirrored(MirroredSetting setting) {
    std::vector<MirroredSetting>& declared = declared_mirrored();
    // The first declaration of a key wins. The key is kept as a string_view, so the characters
    // behind it must outlive the list.
    for (const MirroredSetting& known : declared) {
        if (known.key == setting.key) return;
    }
    declared.push_back(std::move(setting));
}

const std::vector<MirroredSetting>& mirrored_settings() {
    return declared_mirrored();
}

// Later changes to the file do not reach this object; a new Snapshot is needed to see them.
Snapshot::Snapshot() : settings_(load_config()) {}

Snapshot::Snapshot(Json settings) : settings_(std::move(settings)) {}

}  // namespace settings

void mirror_settings_into(Json& state, const Json& settings) {
    // Fields already in the state under these keys are overwritten, with the default where the
    // settings hold no usable value; other fields stay.
    for (const settings::MirroredSetting& mirrored : settings::mirrored_settings()) {
        state[std::string(mirrored.key)] = mirrored.value_in(settings);
    }
}

}  // namespace ostrevan
