/*
 * Picks the ComfyUI in use from the settings and builds its loopback URL: the source value chooses
 * one of two ports. A source other than the local one, even an unknown text, counts as the managed
 * ComfyUI, in the URL and in the label.
 */
#include "manager/engine/comfyui_source.h"

namespace ostrevan {

ComfyUISourceSettings read_comfyui_source_settings(const Json& settings) {
    ComfyUISourceSettings out;
    // Settings that are not a JSON object leave the struct's defaults in place.
    if (!settings.is_object()) return out;
    out.source = settings::comfyui_source.read(settings);
    out.ostrevan_port = settings::port.read(settings);
    out.local_port = settings::local_comfyui_port.read(settings);
    return out;
}

QString comfyui_loopback_url(int port) {
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

QString comfyui_url_from_settings(const Json& settings) {
    const ComfyUISourceSettings s = read_comfyui_source_settings(settings);
    return comfyui_loopback_url(s.source == QLatin1String(COMFYUI_SOURCE_LOCAL) ? s.local_port
                                                                                : s.ostrevan_port);
}

QString comfyui_source_label(const QString& source) {
    return source == QLatin1String(COMFYUI_SOURCE_LOCAL) ? QStringLiteral("Local ComfyUI")
                                                         : QStringLiteral("Ostrevan ComfyUI");
}

}  // namespace ostrevan
