#include "manager/engine/comfyui_source.h"

#include "manager/app/ports.h"

#include <cmath>
#include <cstdint>

namespace ostrevan {

namespace {

int checked_port(double number, int fallback) {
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
    return ok ? checked_port(number, fallback) : fallback;
}

int _coerce_port(const Json& value, int fallback) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            return n > 65535 ? fallback : checked_port(double(n), fallback);
        }
        const auto n = value.get<std::int64_t>();
        return n < 0 || n > 65535 ? fallback : checked_port(double(n), fallback);
    }
    if (value.is_number_float()) return checked_port(value.get<double>(), fallback);
    if (value.is_string()) return _coerce_port(qstr(value.get<std::string>()), fallback);
    return fallback;
}

QString normalize_comfyui_source(const Json& value) {
    if (value.is_string() && value.get<std::string>() == COMFYUI_SOURCE_LOCAL) {
        return QString::fromLatin1(COMFYUI_SOURCE_LOCAL);
    }
    return QString::fromLatin1(COMFYUI_SOURCE_OSTREVAN);
}

ComfyUISourceSettings read_comfyui_source_settings(const Json& settings) {
    ComfyUISourceSettings out;
    if (!settings.is_object()) return out;
    const Json missing;
    auto value = [&](const char* key) -> const Json& {
        const Json* v = json_find(settings, key);
        return v ? *v : missing;
    };
    out.source = normalize_comfyui_source(value("comfyui_source"));
    out.ostrevan_port = _coerce_port(value("port"), DEFAULT_OSTREVAN_COMFYUI_PORT);
    out.local_port = _coerce_port(value("local_comfyui_port"), DEFAULT_LOCAL_COMFYUI_PORT);
    return out;
}

QString comfyui_loopback_url(int port) { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

QString comfyui_url_from_settings(const Json& settings) {
    const ComfyUISourceSettings s = read_comfyui_source_settings(settings);
    return comfyui_loopback_url(s.source == QLatin1String(COMFYUI_SOURCE_LOCAL) ? s.local_port : s.ostrevan_port);
}

QString comfyui_source_label(const QString& source) {
    return source == QLatin1String(COMFYUI_SOURCE_LOCAL) ? QStringLiteral("Local ComfyUI")
                                                          : QStringLiteral("Ostrevan ComfyUI");
}

}  // namespace ostrevan
