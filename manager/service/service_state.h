#pragma once

// The shared state file state.json that the host plug-ins and the local API
// read: one record, written whole by the GUI thread after every change.

#include "manager/app/json.h"
#include "manager/app/ports.h"
#include "manager/app/state_dir.h"
#include "manager/app/status.h"
#include "manager/workflows/workflow_cache.h"

#include <QString>

#include <functional>
#include <memory>

#include <optional>

namespace ostrevan {

inline constexpr int FIGMA_SESSION_TTL_SECONDS = 3600;

// At start, before the state is read: a state.json that is a folder or
// cannot be read is kept aside, so that a new one can be written; the
// temporary files that interrupted writes left in the state folders go.
void prepare_state_files();

struct ServiceState {
    bool running = false;
    qint64 pid = 0;
    QString comfyui_url = QStringLiteral("http://127.0.0.1:8288");
    bool comfyui_ready = false;
    qint64 comfyui_pid = 0;
    Json workflows = Json::array();  // workflow entry objects, every key kept
    QString local_workflows_dir;
    double last_updated = 0.0;
    QString manager_version = QStringLiteral("2.0.1");
    QString comfyui_api_key;
    // Every other setting that state.json mirrors (declared with
    // mirrored_in_state), by key, in the form the file holds it; written
    // after the fields above, in the order of their declarations.
    Json other_settings = Json::object();

    // Never fails: a missing or damaged file gives the defaults, a missing
    // or wrongly typed key its default.
    static ServiceState load();
    // load() for readers that ask on every request (the local API): the last
    // reading is shared while the file shows no sign of change.
    static std::shared_ptr<const ServiceState> load_shared();
    static ServiceState from_json(const Json& object);
    // The fields that mirror a setting (mirrored_in_state), taken from
    // `settings`: the two of the record's own and other_settings.
    void take_mirrored_settings(const Json& settings);
    Json to_json() const;
    // Stamps last_updated and replaces state.json whole, owner-only.
    Status save();
    // save() on the state's writer thread, for a caller that must not wait
    // on the disk: the record is copied now, and every save (this one or
    // save()) is written in the order it was asked. `written` runs on the
    // writer thread. Returns the write's number for wait_for_save().
    quint64 save_queued(std::function<void(const Status&)> written = {});
    // save_queued() for a caller that has a copy of `workflows` at hand (a
    // list of hundreds of entries is costly to copy): `workflows_copy` is
    // written as the list.
    quint64 save_queued(Json workflows_copy, std::function<void(const Status&)> written);
    // Returns once the numbered write and every write before it are done.
    static void wait_for_save(quint64 ticket);
};

namespace detail {
// As at start, before anybody read through load_shared() (tests).
void forget_shared_state_readers();
}  // namespace detail

}  // namespace ostrevan
