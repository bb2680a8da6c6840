#include "manager/app/settings.h"

#include "manager/app/app_context.h"
#include "manager/app/ports.h"

#include <QStringList>

#include <cmath>
#include <cstdint>

namespace ostrevan {

namespace {

int settings_checked_port(double number, int fallback) {
    if (!std::isfinite(number)) return fallback;
    const double whole = std::trunc(number);
    if (whole < 1024 || whole > 65535) return fallback;
    const int port = static_cast<int>(whole);
    // A ComfyUI on one of these would take the port the manager itself needs.
    if (port == MANAGER_LOCAL_API_PORT || port == PS_SIDECAR_PORT || port == AE_SIDECAR_PORT) return fallback;
    return port;
}

// Python's truth of a JSON value.
bool settings_truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<qint64>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<quint64>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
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
        return !text.isEmpty() && !off.contains(text);
    }
    return settings_truth(*stored);
}

QString configured_comfyui_folder(const Json& settings) {
    // Not only text: an older copy wrote other types here.
    const auto named = [&](const Setting<QString>& setting) -> QString {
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

}  // namespace settings

void mirror_settings_into(Json& state, const Json& settings) {
    for (const Setting<QString>* s : {&settings::comfyui_api_key, &settings::local_workflows_dir}) {
        if (s->mirrored_in_state) state[std::string(s->key)] = u8(s->read(settings));
    }
}

}  // namespace ostrevan
