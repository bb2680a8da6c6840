#include "manager/setup/release_states.h"

#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/updates/updater.h"

#include <QElapsedTimer>

#include <array>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrevan {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 9> kDisplayNames{{
    {"houdini", "Houdini"},
    {"blender", "Blender"},
    {"cinema4d", "Cinema 4D"},
    {"unreal", "Unreal Engine"},
    {"maya", "Maya"},
    {"nuke", "Nuke"},
    {"aftereffects", "After Effects"},
    {"photoshop", "Photoshop"},
    {"figma", "Figma"},
}};

struct RefreshMemo {
    std::mutex mutex;
    std::chrono::milliseconds reuse{std::chrono::seconds(60)};
    QString key;
    std::optional<QElapsedTimer> ended;
};

RefreshMemo& memo() {
    static RefreshMemo m;
    return m;
}

}  // namespace

QString plugin_display_name(const QString& dcc_id) {
    const QString key = dcc_id.trimmed().toLower();
    for (const auto& [id, name] : kDisplayNames) {
        if (key == QLatin1String(id)) return QString::fromLatin1(name);
    }
    return dcc_id;
}

QString _plugin_softlaunch_message(const QString& dcc_id) {
    return ostrevan::tr(QStringLiteral("setup.softlaunch.coming_soon"))
        .replace(QStringLiteral("{name}"), plugin_display_name(dcc_id));
}

std::chrono::milliseconds release_state_refresh_reuse() {
    std::lock_guard lock(memo().mutex);
    return memo().reuse;
}

void set_release_state_refresh_reuse(std::chrono::milliseconds reuse) {
    std::lock_guard lock(memo().mutex);
    memo().reuse = reuse;
}

void _refresh_plugin_release_states_for_ui() {
    RefreshMemo& m = memo();
    // Held across the fetch: a second caller waits for the first and then
    // takes its result instead of asking again.
    std::lock_guard lock(m.mutex);
    const QString key = PLUGINS_MANIFEST_URL() + QLatin1Char('\n') + get_ostrevan_data_dir();
    if (m.ended && m.key == key && m.ended->elapsed() < m.reuse.count()) return;
    try {
        refresh_plugin_release_states(5.0);
    } catch (...) {
        // The stored states stay; the pages read them as they are.
    }
    m.key = key;
    m.ended.emplace();
    m.ended->start();
}

QString _enabled_plugin_path(const QString& dcc_id, const QString& path) {
    return is_plugin_softlaunch_enabled(dcc_id) ? path : QString();
}

}  // namespace ostrevan
