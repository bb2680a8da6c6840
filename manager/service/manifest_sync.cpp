/*
 * Picks one workflows manifest, turns its entries into state entries and merges them with the list
 * the state already holds. sync_state_workflows_from_manifest drives this: it gets the new entries
 * from manifest_state_workflows, passes them with the old list to merge_manifest_workflows and
 * assigns the outcome. The merge returns a new list, so the state stays untouched until that
 * assignment. Entries are matched by id; id and source decide which old ones stay.
 */
#include "manager/service/manifest_sync.h"

#include "manager/app/app_context.h"
#include "manager/app/resources.h"
#include "manager/service/service_state.h"
#include "manager/workflows/workflow_meta.h"

#include <QDir>

#include <array>
#include <unordered_map>
#include <unordered_set>

namespace ostrevan {

namespace {

// Filled from the previous entry when the manifest leaves them blank.
constexpr std::array<const char*, 6> kSetupKeys = {"models",         "custom_nodes", "required_custom_nodes",
                                                   "required_nodes", "path",         "runtime"};

std::string entry_id(const Json& entry) {
    return u8(workflow_entry_id(entry));
}

// Trimmed and lower-cased, so " API " compares equal to "api"; an absent source, an object or a
// list gives empty text.
QString entry_source(const Json& entry) {
    const Json* source = json_find(entry, "source");
    return source && !source->is_object() && !source->is_array() ? json_to_text(*source).trimmed().toLower()
                                                                 : QString();
}

}  // namespace

// The path is resolved as text, without looking at the disk: own files in /opt/x/app/bin give
// /opt/x/workflows.
QString SERVICE_WORKFLOWS_DIR() {
    QString own_files = app_context().own_files_dir;
    if (own_files.isEmpty()) own_files = program_places().own_files_dir;
    return QDir::cleanPath(own_files + QStringLiteral("/../../workflows"));
}

QStringList service_manifest_candidates() {
    return sync_manifest_candidates(STATE_DIR(), SERVICE_WORKFLOWS_DIR());
}

bool is_blank_json_value(const Json* value) {
    if (!value || value->is_null()) return true;
    if (value->is_string()) return qstr(value->get<std::string>()).trimmed().isEmpty();
    if (value->is_array() || value->is_object()) return value->empty();
    return false;
}

Json manifest_state_workflows() {
    Json out = Json::array();
    const std::optional<Json> manifest = first_manifest_object(service_manifest_candidates());
    if (!manifest) return out;
    for (const Json& item : sync_hosted_entries(*manifest)) {
        out.push_back(make_manifest_workflow_entry(item, QStringLiteral("API")));
    }
    for (const Json& item : sync_local_entries(*manifest)) {
        out.push_back(make_manifest_workflow_entry(item, QStringLiteral("OstrevanLocal")));
    }
    return out;
}

Json merge_manifest_workflows(const Json& current_value, const Json& manifest_workflows) {
    static const Json no_entries = Json::array();
    const Json& current = current_value.is_array() ? current_value : no_entries;
    // Without manifest entries the old list must come back whole; going on would drop its API and
    // OstrevanLocal entries.
    if (!manifest_workflows.is_array() || manifest_workflows.empty()) return current;

    // The pointers lead into `current`, which nothing changes while the map is in use. Entries
    // without an id stay out, so a manifest item without one takes over nothing.
    std::unordered_map<std::string, const Json*> previous;  // the last entry of an id wins
    for (const Json& entry : current) {
        if (!entry.is_object()) continue;
        const std::string id = entry_id(entry);
        if (!id.empty()) previous[id] = &entry;
    }
    std::unordered_set<std::string> manifest_ids;
    for (const Json& item : manifest_workflows) manifest_ids.insert(entry_id(item));

    Json merged = Json::array();
    for (const Json& item : manifest_workflows) {
        Json entry = item;
        auto it = previous.find(entry_id(item));
        if (it != previous.end()) {
            for (const char* key : kSetupKeys) {
                const Json* before = json_find(*it->second, key);
                // A manifest value that is not blank wins: with "path" blank there and "/a" saved,
                // the entry gets "/a"; with "/b" there it keeps "/b".
                if (is_blank_json_value(json_find(entry, key)) && !is_blank_json_value(before))
                    entry[key] = *before;
            }
        }
        merged.push_back(std::move(entry));
    }
    // The user's own entries survive; the manifest's own kinds come from the
    // manifest alone.
    for (const Json& entry : current) {
        if (!entry.is_object()) continue;
        const QString source = entry_source(entry);
        // Dropped even when the manifest has no such id any more, so a workflow removed from it
        // also leaves the state.
        if (source == QLatin1String("api") || source == QLatin1String("ostrevanlocal")) continue;
        const std::string id = entry_id(entry);
        // The set may hold the empty id of a manifest item, which must not remove user entries
        // that have no id.
        if (!id.empty() && manifest_ids.count(id)) continue;
        merged.push_back(entry);
    }
    return merged;
}

bool sync_state_workflows_from_manifest(ServiceState& state) {
    const Json manifest = manifest_state_workflows();
    if (manifest.empty()) return false;
    Json merged = merge_manifest_workflows(state.workflows, manifest);
    // Compared before the assignment, so that false means the state's list was left alone.
    if (json_equal_unordered(merged, state.workflows)) return false;
    state.workflows = std::move(merged);
    return true;
}

}  // namespace ostrevan
