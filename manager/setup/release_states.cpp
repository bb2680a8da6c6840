#include "manager/setup/release_states.h"

#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/setup/host_spec.h"
#include "manager/updates/updater.h"

#include <QElapsedTimer>

#include <optional>
#include <utility>

namespace ostrevan {

namespace {

// Touched on the GUI thread only: the worker fetches, the GUI thread stores.
struct RefreshMemo {
    std::chrono::milliseconds reuse{std::chrono::seconds(60)};
    QString key;
    std::optional<QElapsedTimer> ended;
    QString running_key;  // empty while none runs
};

RefreshMemo& memo() {
    static RefreshMemo m;
    return m;
}

QString refresh_key() {
    return PLUGINS_MANIFEST_URL() + QLatin1Char('\n') + get_ostrevan_data_dir();
}

void end_refresh(const QString& key, const Json& states) {
    RefreshMemo& m = memo();
    if (m.running_key == key) m.running_key.clear();
    // An answer for another server or data folder than the current one
    // (a test's earlier home) is dropped.
    if (key != refresh_key()) return;
    const auto before = get_plugin_release_states();
    // An empty map stores nothing: the stored states stay.
    if (!states.empty()) set_plugin_release_states(states);
    m.key = key;
    m.ended.emplace();
    m.ended->start();
    if (get_plugin_release_states() != before) Q_EMIT release_state_watch()->states_changed();
    Q_EMIT release_state_watch()->refresh_ended();
}

}  // namespace

ReleaseStateWatch* release_state_watch() {
    // Never destroyed: workers may still report after the pages are gone.
    static auto* watch = new ReleaseStateWatch;
    return watch;
}

QString plugin_display_name(const QString& dcc_id) {
    const QString key = dcc_id.trimmed().toLower();
    const HostSpec* spec = host_spec(key);
    return spec && spec->host->display_name ? spec->name() : dcc_id;
}

QString _plugin_softlaunch_message(const QString& dcc_id) {
    return ostrevan::tr(QStringLiteral("setup.softlaunch.coming_soon"))
        .replace(QStringLiteral("{name}"), plugin_display_name(dcc_id));
}

std::chrono::milliseconds release_state_refresh_reuse() {
    return memo().reuse;
}

void set_release_state_refresh_reuse(std::chrono::milliseconds reuse) {
    memo().reuse = reuse;
}

bool release_state_refresh_running() {
    return !memo().running_key.isEmpty() && memo().running_key == refresh_key();
}

void _refresh_plugin_release_states_for_ui() {
    RefreshMemo& m = memo();
    const QString key = refresh_key();
    if (m.running_key == key) return;
    if (m.ended && m.key == key && m.ended->elapsed() < m.reuse.count()) return;
    m.running_key = key;
    run_in_thread(
        [url = PLUGINS_MANIFEST_URL()] { return _plugin_states_from_manifest(_fetch_manifest(url, 5.0)); },
        std::function<void(Json)>([key](const Json& states) { end_refresh(key, states); }),
        [key](const QString&) { end_refresh(key, Json::object()); }, release_state_watch());
}

QString _enabled_plugin_path(const QString& dcc_id, const QString& path) {
    return is_plugin_softlaunch_enabled(dcc_id) ? path : QString();
}

}  // namespace ostrevan
