#pragma once

// The settings store and the product constants. Every read looks at
// config.json afresh (its parse is reused only while the file shows the
// same stamp), so a value written by any page, worker or other program is
// seen by the next reader. Every change is one load, a change of the
// writer's own keys and one save, serialised process-wide.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace ostrevan {

inline constexpr const char* APP_NAME = "Ostrevan";
inline constexpr const char* APP_VERSION = "3.0.200";
inline constexpr const char* WORKFLOW_VERSION = "1.4.5";

// Host id to built-in version, in the order host ids are walked by default
// (HOST_IDENTITIES' version_order).
const std::vector<std::pair<QString, QString>>& PLUGIN_VERSIONS();
// Host id to release state before the update server has sent any, in the
// same order.
const std::vector<std::pair<QString, QString>>& DEFAULT_PLUGIN_RELEASE_STATES();

QString get_config_dir();  // creates ostrevan-comfyui-bridge unless the legacy folder is in use
QString get_config_path();
QString get_ostrevan_data_dir();  // ~/.ostrevan, created when missing

// An empty object for a missing or unusable file. The file is parsed again
// only when its stamp (size, times, file number) has changed since the last
// parse, so an edit made outside the program is seen at the next read.
// The program reads settings through settings.h (a typed key's get(), or a
// settings::Snapshot); only this module and the tests call this.
Json load_config();
// Replaces config.json whole (config.tmp, 0600, rename). A settings file
// that could not be read is first kept as config.json.unreadable-<seconds>.
Status save_config(const Json& settings);
// load → change → save as one step that no other writer interleaves with.
// A file that does not parse is read once more after a short wait (an
// editor may be writing it in place); when it still does not, it is kept
// aside and the change is applied to the last whole settings this run read
// (an empty object when it read none), never to an empty object in their
// place.
Status update_config(const std::function<void(Json&)>& change);

// A write of the settings (or of what they hold) that its caller need not
// wait for: each flush of a file and its folder can take a long moment on a
// busy disk. Queued writes are made on a worker, one at a time, in the order
// queued. A write queued under a `name` whose earlier write has not begun yet
// replaces that one (the latest wins) and takes its place at the end of the
// queue; an empty name never replaces another. A failed write's status goes
// to `failed`, on the worker.
void queue_config_write(const QString& name, std::function<Status()> write,
                        std::function<void(const Status&)> failed = {});
// True once every write queued so far has been made (after waiting up to
// `timeout_ms` for them); the program's end waits here so that none is lost.
bool wait_for_config_writes(int timeout_ms);

QString normalize_plugin_release_state(const Json& value);
QString normalize_plugin_release_state(const QString& value);
// Host id → state in force: the defaults overlaid with the stored states.
std::vector<std::pair<QString, QString>> get_plugin_release_states();
Status set_plugin_release_states(const Json& states);
QString get_plugin_release_state(const QString& dcc_id);
bool is_plugin_softlaunch_enabled(const QString& dcc_id);
QSet<QString> get_softlaunch_disabled_plugin_ids();
QSet<QString> get_softlaunch_disabled_plugin_ids(const QStringList& plugin_ids);

struct InstalledVersions {
    QString manager;
    std::vector<std::pair<QString, QString>> plugins;  // in PLUGIN_VERSIONS order
    QString workflows;
    QString plugin(const QString& id) const;
};
InstalledVersions get_installed_versions();
Status set_installed_version(const QString& channel, const QString& version, const QString& dcc_id = {});
QString get_selected_plugin_version(const QString& dcc_id);
Status set_selected_plugin_version(const QString& dcc_id, const QString& version);

namespace detail {
// How often load_config() has parsed the settings file (tests).
quint64 settings_file_parses();
// How long a settings file must have stood unchanged before its parse is
// kept: default 2000 ms; tests that count parses make it negative, so that
// a file written a moment ago is kept too.
void set_settings_settle_ms(qint64 ms);
// What a change does when config.json does not parse, before it reads the
// file once more: by default it waits 250 ms, for a writer mid-way.
void set_settings_reread_wait(std::function<void()> wait);
}  // namespace detail

}  // namespace ostrevan
