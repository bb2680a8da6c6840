#pragma once

// The three documents of the workflow library and the free functions that
// read them: the workflows manifest (never written here), the workflow
// entries published in the shared state, and the mapping sidecar beside each
// user workflow. Nothing is cached: every call reads the files again, so an
// edit on disk shows at the next call. Readers never throw; a missing or
// damaged file gives the empty result.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrevan {

// ------------------------------------------------------------ files and names

inline constexpr char WORKFLOW_SIDECAR_SUFFIX[] = ".ostrevan.houdini.json";
inline constexpr int OSTREVAN_MAPPING_VERSION = 1;

// Workflow files above this size are never parsed: one of hundreds of MiB
// would be read again for every list that shows it, and parsed JSON costs
// some fifteen times its bytes. The default of FileReadLimits::workflow_bytes,
// which the readers go by.
inline constexpr qint64 MAX_WORKFLOW_FILE_BYTES = qint64(16) * 1024 * 1024;

// The JSON of a workflow file; only a regular file within the workflow
// limit (file_read_limits()) is read, and `error` says why another is not.
std::optional<Json> read_workflow_json(const QString& path, QString* error = nullptr);

// While one lives on a thread, read_workflow_json and
// _load_workflow_mapping_sidecar on that thread read and parse each file
// once and hand out copies after: the texts of one card look at the same
// workflow and sidecar a dozen times. Only for work that writes neither.
class WorkflowReadMemo {
public:
    WorkflowReadMemo();
    ~WorkflowReadMemo();
    WorkflowReadMemo(const WorkflowReadMemo&) = delete;
    WorkflowReadMemo& operator=(const WorkflowReadMemo&) = delete;

    struct Read {
        std::optional<Json> value;
        QString error;
    };
    // The memo of this thread, or null.
    static WorkflowReadMemo* current();
    QHash<QString, Read> workflows;
    QHash<QString, Json> sidecars;

private:
    WorkflowReadMemo* outer_ = nullptr;
};

// One warning line "Passed over <path>: <why>" for a user's file that a
// reader turned into its empty result; each file and reason once a run.
void log_workflow_file_passed_over(const QString& path, const QString& why);

// JSON of a UTF-8 file with an optional byte-order mark. Unlike the other
// readers this one hands read and parse errors to the caller. It is a
// workflow reader: the size limit above holds.
std::optional<Json> _load_json_utf8(const QString& path, QString* error = nullptr);

// The file's name without its last extension ("a.b.json" -> "a.b"; a name
// whose only dot leads, like ".json", is its own stem).
QString workflow_file_stem(const QString& path);

QString _workflow_mapping_sidecar_path(const QString& workflow_path);
bool _is_workflow_mapping_sidecar_file(const QString& path);

// The sidecar object beside the workflow, or an empty object.
Json _load_workflow_mapping_sidecar(const QString& workflow_path);
QString _workflow_display_name_from_sidecar(const Json& sidecar);

// Safe in file names: runs of other characters than ASCII letters, digits,
// ".", "_" and "-" become one "_", then the ends are stripped of ".", "_"
// and "-"; "workflow" when nothing is left.
QString _slugify_workflow_id(const QString& value);

// ------------------------------------------------------------------ versions

std::optional<qint64> _coerce_workflow_version(const Json& value);
std::optional<qint64> _workflow_version_from_sidecar(const Json& sidecar);
std::optional<qint64> _workflow_display_version(const Json& entry, const QString& workflow_path = {});

// ----------------------------------------------------------------- manifests

// A manifest that cannot be read, is not JSON or not an object is missing.
std::optional<Json> read_workflows_manifest(const QString& path);

// The objects of one section (`workflows` or `local_workflows`); a section
// that is absent or not a list is empty, items that are not objects are
// passed over.
std::vector<Json> manifest_section(const Json& manifest, std::string_view section);

// Where each reader looks, in its order.
QString bridge_manifest_path();             // the bridge folder's workflows/manifest.json
QStringList listing_manifest_candidates();  // Workflows page listing
QStringList mapping_manifest_candidates(const QString& workflow_path);  // mapping functions below
QStringList local_card_manifest_candidates();                           // product-local card metadata
QStringList sync_manifest_candidates(const QString& state_dir,
                                     const QString& workflows_dir);  // start-up merge
// The model catalog: the first workflows/manifest.json in `modules_dir` or a
// folder above it, then the one in `resource_dir` (when given).
QStringList model_catalog_manifest_candidates(const QString& modules_dir, const QString& resource_dir = {});

// The listing's choice: the first candidate that exists is the only one read.
struct ListingManifest {
    QString path;                    // empty when no candidate exists
    QString dir;                     // the folder the workflow files are taken from
    Json manifest = Json::object();  // empty when the chosen file is unusable
};
ListingManifest listing_manifest();
// The listing's selection: hosted entries whose `runtime` is no object or
// whose kind is "hosted_api"; every product-local entry.
std::vector<Json> listing_hosted_entries(const Json& manifest);
std::vector<Json> listing_local_entries(const Json& manifest);

// The start-up merge's choice: the first candidate that reads as an object.
std::optional<Json> first_manifest_object(const QStringList& candidates, QString* chosen_path = nullptr);
// Its selection: entries with a non-empty id; hosted ones only with
// runtime.kind "hosted_api".
std::vector<Json> sync_hosted_entries(const Json& manifest);
std::vector<Json> sync_local_entries(const Json& manifest);

// runtime.kind, trimmed and lower-cased, is "hosted_api".
bool is_hosted_api_entry(const Json& entry);
// An entry's `id` as text, trimmed ("" when absent or null).
QString workflow_entry_id(const Json& entry);

// `<id>.json` in the manifest's folder, kept inside that folder.
std::optional<QString> manifest_workflow_file(const QString& manifest_dir, const QString& id);

// The user entry of the Workflows page, keys in their published order.
Json make_user_workflow_entry(const QString& workflow_path, const QString& name, const QString& source,
                              std::optional<qint64> version = std::nullopt);
// A hosted ("API") or product-local ("OstrevanLocal") entry: the manifest
// entry with its `source` set.
Json make_manifest_workflow_entry(const Json& manifest_entry, const QString& source);

// ------------------------------------------------------------- model lists

// The model list of an entry for a GPU platform ("nvidia", "apple"): a list
// applies to every machine; an object gives its platform's list, else the
// "nvidia" list, else no models.
Json workflow_models_for_platform(const Json& entry, const QString& platform);
// <models_dir>/<dest>/<filename> of a model spec, or nothing when the names
// would leave `models_dir` or the file name is empty.
std::optional<QString> model_spec_file_path(const QString& models_dir, const Json& model_spec);

// ------------------------------------------ manifest entries of one workflow

Json _workflow_resolution_policy(const Json& entry, const QString& workflow_path = {});
Json _workflow_manifest_info(const QString& workflow_path, const Json& entry = Json::object());
Json _workflow_setup_expectations(const QString& workflow_path, const Json& entry = Json::object());
// The fields a saved mapping must cover: the manifest's `required` list, else
// what the graph shows (parsed without node definitions).
QStringList _workflow_expected_setup_bits(const QString& workflow_path, const Json& entry = Json::object());
QStringList _workflow_optional_setup_bits(const QString& workflow_path, const Json& entry = Json::object());
QStringList _workflow_setup_notes(const QString& workflow_path, const Json& entry = Json::object());
// `prompt`, `model` and `seed` as the widgets of a graph-form file show
// them; an empty object for any other file.
Json _workflow_raw_widget_capabilities(const QString& workflow_path);
QString _workflow_resolution_policy_text(const Json& policy);

// ------------------------------------------------- targets read back

// Parameter targets: `node_key`, else `node`; `input_name`, else `input`.
QString mapping_target_node_key(const Json& target);
QString mapping_target_input_name(const Json& target);
// Image, video and output targets: the first non-empty of `node_key`,
// `node`, `target`, `title` and `name`, or the target given as bare text.
QString mapping_node_target_key(const Json& target);
// The keys under which `image_inputs` may hold a role, in reading order
// ("objects" also reads `objects_image` and `foreground`).
QStringList sidecar_image_role_keys(std::string_view role);
// The first of those keys whose value is non-empty; null when none is.
Json sidecar_image_role_value(const Json& image_inputs, std::string_view role);
// Any of those keys holds an object (a list of them for `reference`).
bool sidecar_image_role_mapped(const Json& image_inputs, std::string_view role);

// ------------------------------------------------------ hash and fingerprint

// "sha256:" and the digest of the file's bytes; empty when unreadable.
QString _workflow_graph_hash(const QString& workflow_path);
// "sha256:" and the digest of the canonical JSON; empty when not JSON.
QString _workflow_graph_fingerprint(const QString& workflow_path);
// The canonical JSON text itself (no whitespace, keys sorted, floats as
// their shortest repr, non-ASCII kept).
std::string workflow_canonical_json(const Json& value);
// Stored against current: the fingerprints decide when both are known, the
// hashes otherwise.
bool workflow_changed_structurally(const QString& stored_hash, const QString& stored_fingerprint,
                                   const QString& current_hash, const QString& current_fingerprint);

// --------------------------------------------------------------- the writers

// The sidecar's bytes: indent 2, non-ASCII kept, no final line end, the
// platform's line ends.
QByteArray workflow_sidecar_bytes(const Json& sidecar);
// Replaces the sidecar file whole.
Status write_workflow_mapping_sidecar(const QString& sidecar_path, const Json& sidecar);

struct SaveMappingResult {
    Status status;
    QString sidecar_path;
};
// Completes the editor's mapping in place (identity, version, display name,
// hashes) and writes it beside the workflow.
SaveMappingResult _save_workflow_mapping(const QString& workflow_path, Json& mapping);
// The setup-version chooser: sets both version keys, keeps everything else.
Status set_workflow_setup_version(const QString& workflow_path, qint64 version);

}  // namespace ostrevan
