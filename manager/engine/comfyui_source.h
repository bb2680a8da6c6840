#pragma once

// Which ComfyUI the bridge talks to: the managed one on the managed port or
// the user's own on the local port, both on 127.0.0.1. The widget-free rules
// behind the Engine page and the readers that have no page at hand.

#include "manager/app/json.h"
#include "manager/app/settings.h"

#include <QString>

namespace ostrevan {

inline bool is_local_source(const QString& source) {
    return source == QLatin1String(COMFYUI_SOURCE_LOCAL);
}
inline bool is_ostrevan_source(const QString& source) {
    return source == QLatin1String(COMFYUI_SOURCE_OSTREVAN);
}

// A base URL as the ComfyUI clients join paths to it.
inline QString without_trailing_slash(QString url) {
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// The three values the Engine page keeps in the settings.
struct ComfyUISourceSettings {
    QString source = QString::fromLatin1(COMFYUI_SOURCE_OSTREVAN);
    int ostrevan_port = DEFAULT_OSTREVAN_COMFYUI_PORT;
    int local_port = DEFAULT_LOCAL_COMFYUI_PORT;
};
ComfyUISourceSettings read_comfyui_source_settings(const Json& settings);

// "http://127.0.0.1:<port>".
QString comfyui_loopback_url(int port);

// The URL and the name of the ComfyUI in use as the settings give them.
QString comfyui_url_from_settings(const Json& settings);
QString comfyui_source_label(const QString& source);  // "Local ComfyUI" / "Ostrevan ComfyUI"

}  // namespace ostrevan
