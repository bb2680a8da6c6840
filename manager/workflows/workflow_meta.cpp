/*
 * Reads workflow files, the manifests that list them and the mapping sidecars beside them, and
 * derives ids, versions, list entries, setup hints and hashes from them. Workflow and sidecar
 * loads pass through a memo of the current thread while one is alive; manifests and hash inputs
 * are read from disk at each call. Lookups walk ordered lists of candidate manifests, so the order
 * of each list decides which entry wins. Saving a mapping settles its identity and version first,
 * then hashes the workflow file, then writes the sidecar. The stored hash and fingerprint are what
 * a later comparison uses to tell whether the graph has changed.
 */
#include "manager/workflows/workflow_meta.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/logging.h"
#include "manager/workflows/workflow_parser.h"
#include "manager/workflows/workflow_targets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <mutex>

namespace ostrevan {

namespace {

// Ids, names and kinds are compared after trimming, so a field holding just blanks counts as empty
// wherever this is used.
QString trimmed_text(const Json& object, std::string_view key) {
    return json_field_text(object, key).trimmed();
}

// Takes the result of json_find as it is: a null pointer counts as no integer.
bool is_plain_integer(const Json* value) {
    return value && (value->is_number_integer() || is_big_integer(*value));
}

// A nested value of the wrong type reads as absent.
const Json* find_object(const Json& object, std::string_view key) {
    // The result points into `object`, so it must not outlive that object or be used after the
    // object has changed.
    const Json* value = json_find(object, key);
    return value && value->is_object() ? value : nullptr;
}

const Json* find_array(const Json& object, std::string_view key) {
    const Json* value = json_find(object, key);
    return value && value->is_array() ? value : nullptr;
}

QString data_dir_file(const QString& relative) {
    return QDir(app_context().data_dir).filePath(relative);
}

// Paths compared after resolving links; a missing file by its clean
// absolute path.
QString path_identity(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Items come back in their order with blank ones dropped and duplicates kept. An absent list and
// an empty one give the same empty result.
QStringList text_items(const Json& object, std::string_view key, bool lower) {
    QStringList out;
    const Json* list = find_array(object, key);
    if (!list) return out;
    for (const Json& item : *list) {
        QString text = json_to_text(&item).trimmed();
        if (lower) text = text.toLower();
        if (!text.isEmpty()) out << text;
    }
    return out;
}

QString sha256_text(const QByteArray& bytes) {
    return QStringLiteral("sha256:") +
           QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The first entry whose id equals the workflow's stem, `workflows` before
// `local_workflows`, over the mapping functions' manifests; `accept` may
// pass over a matching entry so that the search goes on.
template <typename Accept>
Json search_manifests_for(const QString& workflow_path, Accept accept) {
    // Entries are matched by the stem, so a workflow saved as "portrait.v2.json" finds the entry
    // with the id "portrait.v2". The comparison is case-sensitive.
    const QString stem = workflow_file_stem(workflow_path);
    for (const QString& candidate : mapping_manifest_candidates(workflow_path)) {
        const std::optional<Json> manifest = read_workflows_manifest(candidate);
        if (!manifest) continue;
        for (const char* section : {"workflows", "local_workflows"}) {
            for (const Json& item : manifest_section(*manifest, section)) {
                // The entry is returned as a copy because the manifest it came from is gone once
                // this function ends.
                if (workflow_entry_id(item) == stem && accept(item)) return item;
            }
        }
    }
    // A null value means no match. It cannot be mistaken for an entry, since manifest_section
    // hands out objects alone.
    return Json();
}

}  // namespace

// ------------------------------------------------------------ files and names

namespace {
// The innermost memo alive on this thread, or null. Being per thread it needs no lock, but a
// worker thread does not see the memo of the thread that started it.
thread_local WorkflowReadMemo* current_memo = nullptr;

std::optional<Json> read_workflow_json_unmemoised(const QString& path, QString* error);
}  // namespace

// `outer_` takes the former memo before the body replaces it. Memos therefore nest, and while the
// inner one lives the outer one is not consulted.
WorkflowReadMemo::WorkflowReadMemo() : outer_(current_memo) {
    current_memo = this;
}
// Memos must end on the thread that made them and in reverse order of their making. Otherwise
// `current_memo` would be left pointing to one that no longer exists.
WorkflowReadMemo::~WorkflowReadMemo() {
    current_memo = outer_;
}
WorkflowReadMemo* WorkflowReadMemo::current() {
    return current_memo;
}

// With a memo, a path is read from disk once and later calls get a copy of the first result, even
// if the file has changed since. The key is the path text as given, so two spellings of one file
// are two entries.
std::optional<Json> read_workflow_json(const QString& path, QString* error) {
    WorkflowReadMemo* memo = current_memo;
    if (!memo) return read_workflow_json_unmemoised(path, error);
    auto found = memo->workflows.find(path);
    if (found == memo->workflows.end()) {
        WorkflowReadMemo::Read read;
        // A failed read is stored too, with its reason, so a damaged file is not parsed again and
        // each caller still learns why.
        read.value = read_workflow_json_unmemoised(path, &read.error);
        found = memo->workflows.insert(path, std::move(read));
    }
    // `error` is written on failure alone; after a good read it keeps whatever the caller had in
    // it.
    if (!found->value && error) *error = found->error;
    return found->value;
}

namespace {
std::optional<Json> read_workflow_json_unmemoised(const QString& path, QString* error) {
    // Only a regular file within the limit: a link to a device or a FIFO
    // among the user's files would otherwise be read for ever.
    std::string reason;
    std::optional<Json> value = read_json_file(path, &reason, file_read_limits().workflow_bytes);
    if (!value && error) *error = qstr(reason);
    return value;
}
}  // namespace

void log_workflow_file_passed_over(const QString& path, const QString& why) {
    // Listings and card texts read the same files again and again: each
    // file is told once for each reason.
    static std::mutex mutex;
    static QSet<QString> told;
    // A path cannot contain a null character, so with it as separator two different pairs of path
    // and reason cannot form the same key.
    const QString key = path + QChar(0) + why;
    {
        // The lock covers the set alone and is released before the message is logged, so threads
        // do not wait for each other's log output.
        const std::lock_guard lock(mutex);
        if (told.contains(key)) return;
        // Keeps the set from growing without bound. After it is emptied, a file already told of
        // may be logged once more.
        if (told.size() >= 4096) told.clear();
        told.insert(key);
    }
    log_warning("ostrevan", QStringLiteral("Passed over %1: %2").arg(path, why));
}

std::optional<Json> _load_json_utf8(const QString& path, QString* error) {
    return read_workflow_json(path, error);
}

// Cuts the last extension alone: "a.b.json" gives "a.b". A name whose one dot is at its start or
// end, such as ".json" or "name.", is returned whole, so the stem of a named file is not empty.
QString workflow_file_stem(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && dot < name.size() - 1) return name.left(dot);
    return name;
}

// The sidecar lies in the workflow's own folder and is named by its stem, so files there that
// differ in their extension alone share one sidecar.
QString _workflow_mapping_sidecar_path(const QString& workflow_path) {
    const QFileInfo info(workflow_path);
    return QDir(info.path())
        .filePath(workflow_file_stem(workflow_path) + QLatin1String(WORKFLOW_SIDECAR_SUFFIX));
}

bool _is_workflow_mapping_sidecar_file(const QString& path) {
    return QFileInfo(path).fileName().endsWith(QLatin1String(WORKFLOW_SIDECAR_SUFFIX), Qt::CaseSensitive);
}

// The result is an object in every case, so callers can look up fields without a type check, but
// they cannot tell a missing sidecar from a damaged one.
Json _load_workflow_mapping_sidecar(const QString& workflow_path) {
    const auto read = [&workflow_path] {
        // A sidecar that is no regular file, too large or damaged reads as
        // none, and the log says why.
        const QString path = _workflow_mapping_sidecar_path(workflow_path);
        QString why;
        FileReadFault fault = FileReadFault::None;
        const std::optional<QByteArray> bytes =
            read_regular_file(path, file_read_limits().sidecar_bytes, &why, &fault);
        if (!bytes) {
            // Most callers ask without knowing whether a sidecar exists, so a missing one is no
            // event worth logging.
            if (fault != FileReadFault::Missing) log_workflow_file_passed_over(path, why);
            return Json::object();
        }
        std::string parse_error;
        std::optional<Json> value = parse_json(
            std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())), &parse_error);
        if (value && value->is_object()) return std::move(*value);
        log_workflow_file_passed_over(path, value ? QStringLiteral("not a JSON object") : qstr(parse_error));
        return Json::object();
    };
    WorkflowReadMemo* memo = current_memo;
    if (!memo) return read();
    // The memo keeps the first answer for a workflow path, the empty object included. A sidecar
    // written while the memo lives is not seen by later loads through it.
    auto found = memo->sidecars.find(workflow_path);
    if (found == memo->sidecars.end()) found = memo->sidecars.insert(workflow_path, read());
    return *found;
}

QString _workflow_display_name_from_sidecar(const Json& sidecar) {
    const Json* name = json_find(sidecar, "display_name");
    if (!name || !name->is_string()) return {};
    return qstr(name->get_ref<const std::string&>()).trimmed();
}

QString _slugify_workflow_id(const QString& value) {
    static const QRegularExpression kUnsafeRun(QStringLiteral("[^A-Za-z0-9._-]+"));
    static const QRegularExpression kEdges(QStringLiteral("^[._-]+|[._-]+$"));
    QString slug = value.trimmed();
    slug.replace(kUnsafeRun, QStringLiteral("_"));
    slug.remove(kEdges);
    return slug.isEmpty() ? QStringLiteral("workflow") : slug;
}

// ------------------------------------------------------------------ versions

std::optional<qint64> _coerce_workflow_version(const Json& value) {
    // Accepts a positive whole number or its text with an optional leading "v": 3, "3", " V3 " and
    // "v 3" all give 3, while 0, "-1", "1.2" and true give nothing.
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            // An unsigned value above the qint64 range would turn negative in the cast below, so
            // it is refused here.
            if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return static_cast<qint64>(v);
        }
        const auto v = value.get<std::int64_t>();
        return v > 0 ? std::optional<qint64>(v) : std::nullopt;
    }
    QString text = json_to_text(&value).trimmed().toLower();
    if (text.isEmpty()) return std::nullopt;
    if (text.startsWith(QLatin1Char('v'))) text = text.mid(1).trimmed();
    if (text.isEmpty()) return std::nullopt;
    // Checked before the conversion because toLongLong would also take a sign. Other scripts'
    // digits are refused as well.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    // `ok` is false when the digits exceed the qint64 range, so an overlong version reads as none
    // instead of being cut short.
    if (!ok || number <= 0) return std::nullopt;
    return number;
}

std::optional<qint64> _workflow_version_from_sidecar(const Json& sidecar) {
    // Tries the identity's version, then the top-level one. A value that is present but unusable
    // does not end the search: an identity version of "abc" beside a workflow_version of 2 gives
    // 2.
    if (!sidecar.is_object() || sidecar.empty()) return std::nullopt;
    if (const Json* identity = find_object(sidecar, "workflow_identity")) {
        if (const Json* v = json_find(*identity, "version")) {
            if (auto version = _coerce_workflow_version(*v)) return version;
        }
    }
    if (const Json* v = json_find(sidecar, "workflow_version")) {
        if (auto version = _coerce_workflow_version(*v)) return version;
    }
    // A mapping that carries this integer but no usable workflow version counts as version 1,
    // whatever the integer is.
    if (is_plain_integer(json_find(sidecar, "ostrevan_mapping_version"))) return 1;
    return std::nullopt;
}

std::optional<qint64> _workflow_display_version(const Json& entry, const QString& workflow_path) {
    // The entry's own version wins and saves reading the sidecar, which is loaded when the entry
    // has no usable one.
    if (const Json* v = json_find(entry, "version")) {
        if (auto version = _coerce_workflow_version(*v)) return version;
    }
    if (workflow_path.isEmpty()) return std::nullopt;
    return _workflow_version_from_sidecar(_load_workflow_mapping_sidecar(workflow_path));
}

// ----------------------------------------------------------------- manifests

std::optional<Json> read_workflows_manifest(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    // Put down by others (a package, the user): a FIFO at this name would
    // hold the start for good, so only a regular file within the limit.
    QString why;
    FileReadFault fault = FileReadFault::None;
    const std::optional<QByteArray> bytes =
        read_regular_file(path, file_read_limits().workflow_bytes, &why, &fault);
    if (!bytes) {
        if (fault != FileReadFault::Missing) log_workflow_file_passed_over(path, why);
        return std::nullopt;
    }
    std::optional<Json> value =
        parse_json(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    if (value && value->is_object()) return value;
    return std::nullopt;
}

// Items that are not objects are dropped here, so callers can look up fields directly. The items
// are copies, which is why callers may move them out without touching the manifest.
std::vector<Json> manifest_section(const Json& manifest, std::string_view section) {
    std::vector<Json> out;
    if (const Json* list = find_array(manifest, section)) {
        for (const Json& item : *list) {
            if (item.is_object()) out.push_back(item);
        }
    }
    return out;
}

QString bridge_manifest_path() {
    const QString bridge = app_context().bridge_dir;
    if (bridge.isEmpty()) return {};
    return QDir(bridge).filePath(QStringLiteral("workflows/manifest.json"));
}

// The nested "workflows/workflows" manifest goes before the one above it, and the bridge's comes
// last. listing_manifest stops at the first that exists, so the order decides what the page shows.
QStringList listing_manifest_candidates() {
    QStringList out{data_dir_file(QStringLiteral("workflows/workflows/manifest.json")),
                    data_dir_file(QStringLiteral("workflows/manifest.json"))};
    if (const QString bridge = bridge_manifest_path(); !bridge.isEmpty()) out << bridge;
    return out;
}

// The manifest beside the workflow goes first, so its entry for an id wins over the entries of the
// shared manifests.
QStringList mapping_manifest_candidates(const QString& workflow_path) {
    QStringList out{QDir(QFileInfo(workflow_path).path()).filePath(QStringLiteral("manifest.json"))};
    out << listing_manifest_candidates();
    return out;
}

// The two data folder manifests stand in the reverse order of listing_manifest_candidates, so the
// two lists cannot replace each other.
QStringList local_card_manifest_candidates() {
    QStringList ordered{data_dir_file(QStringLiteral("workflows/manifest.json")),
                        data_dir_file(QStringLiteral("workflows/workflows/manifest.json"))};
    if (const QString bridge = bridge_manifest_path(); !bridge.isEmpty()) ordered << bridge;
    QStringList out;
    QStringList seen;
    for (const QString& path : ordered) {
        // Links can make two of these names lead to one file. It is kept once, under the name that
        // comes first, and is not read twice.
        const QString id = path_identity(path);
        if (seen.contains(id)) continue;
        seen << id;
        out << path;
    }
    return out;
}

QStringList sync_manifest_candidates(const QString& state_dir, const QString& workflows_dir) {
    const QDir state(state_dir);
    return {state.filePath(QStringLiteral("workflows/workflows/manifest.json")),
            state.filePath(QStringLiteral("workflows/manifest.json")),
            QDir(workflows_dir).filePath(QStringLiteral("manifest.json"))};
}

QStringList model_catalog_manifest_candidates(const QString& modules_dir, const QString& resource_dir) {
    QStringList out;
    // Made absolute so that climbing goes through the real parent folders. From "/opt/app/modules"
    // it looks in that folder, then in "/opt/app", "/opt" and "/", and stops at the first manifest
    // found.
    QDir dir(QFileInfo(modules_dir).absoluteFilePath());
    while (true) {
        const QString candidate = dir.filePath(QStringLiteral("workflows/manifest.json"));
        if (QFileInfo(candidate).isFile()) {
            out << candidate;
            break;
        }
        // cdUp fails at the root, which ends the climb when no folder has a manifest.
        if (!dir.cdUp()) break;
    }
    // Added without checking that it exists, unlike the candidate found by climbing, so a reader
    // of this list must cope with a missing file.
    if (!resource_dir.isEmpty())
        out << QDir(resource_dir).filePath(QStringLiteral("workflows/manifest.json"));
    return out;
}

ListingManifest listing_manifest() {
    ListingManifest out;
    for (const QString& candidate : listing_manifest_candidates()) {
        // The first manifest that exists is the chosen one even if it cannot be read: path and
        // folder are then set, `manifest` keeps its initial value and later candidates are not
        // tried.
        if (!QFileInfo::exists(candidate)) continue;
        out.path = candidate;
        out.dir = QFileInfo(candidate).path();
        if (std::optional<Json> manifest = read_workflows_manifest(candidate))
            out.manifest = std::move(*manifest);
        break;
    }
    return out;
}

bool is_hosted_api_entry(const Json& entry) {
    const Json* runtime = find_object(entry, "runtime");
    return runtime && trimmed_text(*runtime, "kind").toLower() == QLatin1String("hosted_api");
}

QString workflow_entry_id(const Json& entry) {
    return trimmed_text(entry, "id");
}

// An entry without a runtime object is listed as hosted, while one whose runtime has another kind
// is left out.
std::vector<Json> listing_hosted_entries(const Json& manifest) {
    std::vector<Json> out;
    for (Json& item : manifest_section(manifest, "workflows")) {
        if (!find_object(item, "runtime") || is_hosted_api_entry(item)) out.push_back(std::move(item));
    }
    return out;
}

std::vector<Json> listing_local_entries(const Json& manifest) {
    return manifest_section(manifest, "local_workflows");
}

// Unlike listing_manifest this passes over a damaged manifest and goes on to the next, so
// `chosen_path` names one that was read. It is left as it was when none was.
std::optional<Json> first_manifest_object(const QStringList& candidates, QString* chosen_path) {
    for (const QString& candidate : candidates) {
        if (std::optional<Json> manifest = read_workflows_manifest(candidate)) {
            if (chosen_path) *chosen_path = candidate;
            return manifest;
        }
    }
    return std::nullopt;
}

// Stricter than the listing: an entry needs an id and an explicit hosted_api runtime. An entry of
// just {"id": "a"} is listed but not synced.
std::vector<Json> sync_hosted_entries(const Json& manifest) {
    std::vector<Json> out;
    for (Json& item : manifest_section(manifest, "workflows")) {
        if (!workflow_entry_id(item).isEmpty() && is_hosted_api_entry(item)) out.push_back(std::move(item));
    }
    return out;
}

std::vector<Json> sync_local_entries(const Json& manifest) {
    std::vector<Json> out;
    for (Json& item : manifest_section(manifest, "local_workflows")) {
        if (!workflow_entry_id(item).isEmpty()) out.push_back(std::move(item));
    }
    return out;
}

// The id comes from a manifest and becomes a file name, so it goes through safe_child_path instead
// of being joined directly. Callers must handle an empty result.
std::optional<QString> manifest_workflow_file(const QString& manifest_dir, const QString& id) {
    if (id.trimmed().isEmpty()) return std::nullopt;
    return safe_child_path(manifest_dir, id + QStringLiteral(".json"));
}

Json make_user_workflow_entry(const QString& workflow_path, const QString& name, const QString& source,
                              std::optional<qint64> version) {
    Json entry = Json::object();
    // Thousands of these are kept: room for exactly their members.
    entry.get_ref<Json::object_t&>().reserve(version ? 7 : 6);
    entry["id"] = u8(workflow_file_stem(workflow_path));
    entry["name"] = u8(name);
    entry["description"] = u8(QStringLiteral("Local workflow: ") + QFileInfo(workflow_path).fileName());
    entry["category"] = "Local";
    entry["source"] = u8(source);
    entry["path"] = u8(workflow_path);
    // Stored as text; _coerce_workflow_version turns it back into a number when the entry is
    // displayed.
    if (version) entry["version"] = std::to_string(*version);
    return entry;
}

// All fields of the manifest entry are kept and a "source" it may already have is replaced.
Json make_manifest_workflow_entry(const Json& manifest_entry, const QString& source) {
    Json entry = manifest_entry.is_object() ? manifest_entry : Json::object();
    entry["source"] = u8(source);
    return entry;
}

// ------------------------------------------------------------- model lists

Json workflow_models_for_platform(const Json& entry, const QString& platform) {
    const Json* models = json_find(entry, "models");
    if (!models) return Json::array();
    // A plain list holds for every platform. An object holds one list per platform key.
    if (models->is_array()) return *models;
    if (!models->is_object()) return Json::array();
    const Json* chosen = json_find(*models, u8(platform));
    // The fallback applies when the platform has no key at all. With {"nvidia": [x], "amd": []},
    // "amd" gives the empty list and "cpu" gives [x].
    if (!chosen) chosen = json_find(*models, "nvidia");
    return chosen && chosen->is_array() ? *chosen : Json::array();
}

// A dest of "loras" and a filename of "a.safetensors" give "loras/a.safetensors" under
// `models_dir`. Without a dest the file lies directly in `models_dir`, and without a filename
// there is no path.
std::optional<QString> model_spec_file_path(const QString& models_dir, const Json& model_spec) {
    const QString dest = trimmed_text(model_spec, "dest");
    const QString filename = trimmed_text(model_spec, "filename");
    if (filename.isEmpty()) return std::nullopt;
    // The folder is checked on its own too, so that "a/../../b" style names
    // cannot hide behind a harmless-looking file name.
    if (!dest.isEmpty() && !safe_child_path(models_dir, dest)) return std::nullopt;
    return safe_child_path(models_dir, dest.isEmpty() ? filename : dest + QLatin1Char('/') + filename);
}

// ------------------------------------------ manifest entries of one workflow

Json _workflow_resolution_policy(const Json& entry, const QString& workflow_path) {
    if (const Json* policy = find_object(entry, "resolution")) return *policy;
    if (workflow_path.isEmpty()) return Json::object();
    // Matching entries without a resolution are passed over, so a later manifest can supply the
    // policy when the first one naming this workflow has none.
    const Json found = search_manifests_for(
        workflow_path, [](const Json& item) { return find_object(item, "resolution") != nullptr; });
    return found.is_object() ? found.at("resolution") : Json::object();
}

Json _workflow_manifest_info(const QString& workflow_path, const Json& entry) {
    // An entry with any content is taken as complete. Fields it lacks are not looked up in the
    // manifests; those are searched when the entry is empty.
    if (entry.is_object() && !entry.empty()) return entry;
    if (workflow_path.isEmpty()) return Json::object();
    Json found = search_manifests_for(workflow_path, [](const Json&) { return true; });
    return found.is_object() ? found : Json::object();
}

Json _workflow_setup_expectations(const QString& workflow_path, const Json& entry) {
    // `expectations` points into `info`, so this copy has to live until the return has copied the
    // object out.
    const Json info = _workflow_manifest_info(workflow_path, entry);
    if (const Json* expectations = find_object(info, "setup_expectations")) return *expectations;
    return Json::object();
}

QStringList _workflow_optional_setup_bits(const QString& workflow_path, const Json& entry) {
    return text_items(_workflow_setup_expectations(workflow_path, entry), "optional", true);
}

// Notes keep their case because they are sentences, while the required and optional bits are
// lowered to compare as keywords.
QStringList _workflow_setup_notes(const QString& workflow_path, const Json& entry) {
    return text_items(_workflow_setup_expectations(workflow_path, entry), "notes", false);
}

QStringList _workflow_expected_setup_bits(const QString& workflow_path, const Json& entry) {
    const QStringList required =
        text_items(_workflow_setup_expectations(workflow_path, entry), "required", true);
    // Requirements declared in the manifest replace the guess below entirely, and the workflow is
    // then not parsed at all.
    if (!required.isEmpty()) return required;

    const Json caps = _workflow_raw_widget_capabilities(workflow_path);
    const bool cap_prompt = json_bool(caps, "prompt");
    const bool cap_model = json_bool(caps, "model");
    const bool cap_seed = json_bool(caps, "seed");
    const std::optional<Json> parsed = parse_workflow(workflow_path);
    QStringList bits;
    // Without a parsed graph the raw widget hints are all there is. If they show a model alone the
    // answer is "model"; if they show nothing it is "prompt" and "outputs".
    if (!parsed || !parsed->is_object()) {
        if (cap_prompt) bits << QStringLiteral("prompt");
        if (cap_model) bits << QStringLiteral("model");
        if (cap_seed) bits << QStringLiteral("seed");
        return bits.isEmpty() ? QStringList{QStringLiteral("prompt"), QStringLiteral("outputs")} : bits;
    }
    const auto list = [&parsed](std::string_view key) {
        const Json* value = find_array(*parsed, key);
        return value ? *value : Json::array();
    };
    const Json* prompt = json_find(*parsed, "prompt");
    const Json params = list("params");
    // Either source is enough: a hint from the raw widgets stands even when no parsed parameter
    // confirms it, and the parameters can add what the raw widgets did not show.
    bool model = cap_model;
    bool seed = cap_seed;
    for (const Json& param : params) {
        if (!param.is_object()) continue;
        model = model || _manager_is_model_like_param(param);
        seed = seed || name_in(MANAGER_SEED_INPUT_NAMES, json_field_text(param, "input_name"));
    }
    if (cap_prompt || !_manager_find_prompt_targets(prompt ? *prompt : Json()).empty())
        bits << QStringLiteral("prompt");
    if (model) bits << QStringLiteral("model");
    if (seed) bits << QStringLiteral("seed");
    if (!list("image_inputs").empty()) bits << QStringLiteral("image roles");
    if (!list("video_inputs").empty()) bits << QStringLiteral("video inputs");
    if (!list("outputs").empty()) bits << QStringLiteral("outputs");
    return bits.isEmpty() ? QStringList{QStringLiteral("outputs")} : bits;
}

namespace {

bool values_named(const Json& node) {
    const Json* values = json_find(node, "widgets_values");
    return values && values->is_object();
}

}  // namespace

Json _workflow_raw_widget_capabilities(const QString& workflow_path) {
    const std::optional<Json> workflow = read_workflow_json(workflow_path);
    // An empty object means that nothing could be examined, as opposed to three false flags for a
    // workflow without matching nodes.
    if (!workflow || !is_workflow_format(*workflow)) return Json::object();
    bool prompt = false, model = false, seed = false;
    static const char* const kTokens[] = {"gemini", "flux", "kling", "image", "video", "nano", "banana"};
    // The nodes inside subgraphs and group nodes count as nodes of the file.
    for (const Json& node : workflow_graph_nodes(*workflow)) {
        if (!node.is_object()) continue;
        const QString type = trimmed_text(node, "type").toLower();
        QString title = trimmed_text(node, "title").toLower();
        // A node the user has not renamed may have no title of its own; its properties can still
        // carry a name to match the tokens against.
        if (title.isEmpty()) {
            if (const Json* properties = find_object(node, "properties")) {
                title = trimmed_text(*properties, "Node name for S&R").toLower();
            }
        }
        Json widgets = Json::array();
        if (const Json* values = json_find(node, "widgets_values")) {
            if (values->is_array()) {
                widgets = *values;
            } else if (values->is_object()) {
                // The names are added as texts, so a node with named widgets cannot set the seed
                // flag below.
                for (auto it = values->begin(); it != values->end(); ++it) widgets.push_back(it.key());
            }
        }
        if (widgets.empty()) continue;
        bool relevant = false;
        for (const char* token : kTokens) {
            // The tokens match anywhere in the lowered type or title, so "image" also matches
            // "saveimage". Nodes without a match are left out, which keeps unrelated widgets from
            // setting the flags.
            relevant =
                relevant || type.contains(QLatin1String(token)) || title.contains(QLatin1String(token));
        }
        if (!relevant) continue;
        const auto non_blank_text = [](const Json& v) {
            return v.is_string() && !qstr(v.get_ref<const std::string&>()).trimmed().isEmpty();
        };
        // A loader's texts are a file name, the upload widget and choices
        // (LoadImage, LoadVideo, VHS_LoadVideo): neither a prompt nor a model.
        // Named widgets (an object) give their names, not their values.
        const bool texts_count = !type.contains(QLatin1String("load")) && !values_named(node);
        // The guess goes by position: first text a prompt, second a model. A "GeminiNode" with ["a
        // cat", "some-model", 42] sets all three flags, while a "LoadImage" with ["cat.png",
        // "image"] sets none.
        if (texts_count && non_blank_text(widgets[0])) prompt = true;
        if (texts_count && widgets.size() > 1 && non_blank_text(widgets[1])) model = true;
        // Any integer among the first six values counts as a seed, for loaders too; one in seventh
        // place is not seen. The flags add up over all nodes, so one match in the file is enough.
        for (std::size_t i = 0; i < widgets.size() && i < 6; ++i) {
            if (widgets[i].is_number_integer() || is_big_integer(widgets[i])) seed = true;
        }
    }
    Json caps = Json::object();
    caps["prompt"] = prompt;
    caps["model"] = model;
    caps["seed"] = seed;
    return caps;
}

// A mode of "fixed_size" with a default of 1024 by 576 gives "Resolution: fixed size • default
// 1024x576". A policy with none of the known fields gives an empty text instead of a bare heading.
QString _workflow_resolution_policy_text(const Json& policy) {
    if (!policy.is_object() || policy.empty()) return {};
    QStringList bits;
    if (const QString mode = trimmed_text(policy, "mode"); !mode.isEmpty()) {
        bits << QString(mode).replace(QLatin1Char('_'), QLatin1Char(' '));
    }
    if (const QString owner = trimmed_text(policy, "owner_default"); !owner.isEmpty()) {
        bits << QStringLiteral("owner ") + owner;
    }
    if (const Json* lock = json_find(policy, "lock_to_camera");
        lock && lock->is_boolean() && lock->get<bool>()) {
        bits << QStringLiteral("camera/input locked");
    }
    const Json* width = json_find(policy, "default_width");
    const Json* height = json_find(policy, "default_height");
    const auto positive = [](const Json* v) {
        if (!v || !v->is_number_integer()) return false;
        return v->is_number_unsigned() ? v->get<std::uint64_t>() > 0 : v->get<std::int64_t>() > 0;
    };
    // The size is shown when both sides are positive integers; one side alone, or a number stored
    // as text, is left out.
    if (positive(width) && positive(height)) {
        bits << QStringLiteral("default %1x%2").arg(json_to_text(*width), json_to_text(*height));
    }
    if (bits.isEmpty()) return {};
    return QStringLiteral("Resolution: ") + bits.join(QStringLiteral(" • "));
}

// ------------------------------------------------- targets read back

namespace {

// False and 0 are real values and do not count as blank.
bool is_blank_value(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return qstr(value.get_ref<const std::string&>()).trimmed().isEmpty();
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

QString first_text(const Json& target, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (QString text = trimmed_text(target, key); !text.isEmpty()) return text;
    }
    return {};
}

}  // namespace

QString mapping_target_node_key(const Json& target) {
    return first_text(target, {"node_key", "node"});
}

QString mapping_target_input_name(const Json& target) {
    return first_text(target, {"input_name", "input"});
}

// A target may be a plain text, which is then the key itself. For an object the order matters: a
// title or name is used when no node key is given.
QString mapping_node_target_key(const Json& target) {
    if (target.is_object()) return first_text(target, {"node_key", "node", "target", "title", "name"});
    if (target.is_string()) return qstr(target.get_ref<const std::string&>()).trimmed();
    return {};
}

// The role's own name comes first, so it wins over the alternatives when a sidecar has several. A
// role without a special case, such as "mask", gives "mask" and "mask_image".
QStringList sidecar_image_role_keys(std::string_view role) {
    const QString name = QString::fromUtf8(role.data(), static_cast<qsizetype>(role.size()));
    if (name == QLatin1String("primary")) return {name};
    if (name == QLatin1String("reference")) return {name, QStringLiteral("reference_images")};
    if (name == QLatin1String("objects"))
        return {name, QStringLiteral("objects_image"), QStringLiteral("foreground")};
    return {name, name + QStringLiteral("_image")};
}

Json sidecar_image_role_value(const Json& image_inputs, std::string_view role) {
    for (const QString& key : sidecar_image_role_keys(role)) {
        const Json* value = json_find(image_inputs, u8(key));
        // A blank value does not end the search, so an empty "reference" does not hide a filled
        // "reference_images".
        if (value && !is_blank_value(*value)) return *value;
    }
    return Json();
}

// Asks for an object, directly or inside an array. A plain text is a value for
// sidecar_image_role_value but does not count as mapped here.
bool sidecar_image_role_mapped(const Json& image_inputs, std::string_view role) {
    for (const QString& key : sidecar_image_role_keys(role)) {
        const Json* value = json_find(image_inputs, u8(key));
        if (!value) continue;
        if (value->is_object()) return true;
        if (value->is_array()) {
            for (const Json& item : *value) {
                if (item.is_object()) return true;
            }
        }
    }
    return false;
}

// ------------------------------------------------------ hash and fingerprint

QString _workflow_graph_hash(const QString& workflow_path) {
    // Hashes the bytes as they are on disk, so reformatting the file changes the result. The memo
    // is bypassed, and a file that cannot be read gives an empty text, which comparisons treat as
    // unknown.
    const std::optional<QByteArray> bytes =
        read_regular_file(workflow_path, file_read_limits().workflow_bytes);
    return bytes ? sha256_text(*bytes) : QString();
}

// Stored fingerprints are hashes of this output, so a change to how it is written would make
// existing sidecars disagree with unchanged workflows.
std::string workflow_canonical_json(const Json& value) {
    return dump_json(value, kJsonCanonical);
}

namespace {

// A \uD800-\uDFFF escape without its partner decodes to a text that has no
// UTF-8 form, so such a file has no canonical bytes to hash. Backslashes
// only occur inside JSON strings, so a plain scan over the escapes suffices.
bool has_lone_surrogate_escape(const QByteArray& text) {
    const auto hex4 = [&text](qsizetype at, uint* out) {
        if (at + 4 > text.size()) return false;
        bool ok = false;
        *out = QByteArray(text.constData() + at, 4).toUInt(&ok, 16);
        return ok;
    };
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] != 'u') {
            // Steps over the escaped character. In an escaped backslash the second one would
            // otherwise be taken for the start of a new escape, and a "u" after it for a
            // surrogate.
            ++i;
            continue;
        }
        uint unit = 0;
        if (!hex4(i + 2, &unit)) return false;  // malformed: the parser decides
        // Moves to the last hex digit; the loop's own step then goes past it. For an escape at 0
        // the digits are at 2 to 5, so a partner must start at 6, which is i + 1.
        i += 5;
        // A low half met here has no high half before it, since a proper pair is consumed as a
        // whole below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint low = 0;
            if (i + 2 >= text.size() || text[i + 1] != '\\' || text[i + 2] != 'u' || !hex4(i + 3, &low) ||
                low < 0xDC00 || low > 0xDFFF) {
                return true;
            }
            i += 6;
        }
    }
    return false;
}

}  // namespace

QString _workflow_graph_fingerprint(const QString& workflow_path) {
    const std::optional<QByteArray> bytes =
        read_regular_file(workflow_path, file_read_limits().workflow_bytes);
    // Refused before parsing, so such a file gets no fingerprint and comparisons fall back to the
    // plain hash.
    if (!bytes || has_lone_surrogate_escape(*bytes)) return {};
    const std::optional<Json> value =
        parse_json(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    if (!value) return {};
    // Writing the parsed value anew drops the file's own spacing, so a workflow that was merely
    // reindented keeps its fingerprint though its graph hash changes.
    const std::string canonical = workflow_canonical_json(*value);
    return sha256_text(QByteArray(canonical.data(), static_cast<qsizetype>(canonical.size())));
}

bool workflow_changed_structurally(const QString& stored_hash, const QString& stored_fingerprint,
                                   const QString& current_hash, const QString& current_fingerprint) {
    // When both fingerprints are known they decide alone, so a reformatted file is not reported as
    // changed even though its hash differs. The hashes count otherwise, and with neither pair
    // complete the answer is no change.
    if (!stored_fingerprint.isEmpty() && !current_fingerprint.isEmpty())
        return stored_fingerprint != current_fingerprint;
    return !stored_hash.isEmpty() && !current_hash.isEmpty() && stored_hash != current_hash;
}

// --------------------------------------------------------------- the writers

QByteArray workflow_sidecar_bytes(const Json& sidecar) {
    const std::string text = dump_json(sidecar, kJsonPrettyUnicode);
    QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
#ifdef Q_OS_WIN
    // Strings never hold a raw line end (JSON escapes them), so every "\n"
    // here is a line break of the layout.
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}

Status write_workflow_mapping_sidecar(const QString& sidecar_path, const Json& sidecar) {
    return write_file_atomic(sidecar_path, workflow_sidecar_bytes(sidecar));
}

// Works on the caller's `mapping`, which afterwards holds the identity, version and hashes that
// were passed to the writer, whether or not the write succeeded.
SaveMappingResult _save_workflow_mapping(const QString& workflow_path, Json& mapping) {
    if (!mapping.is_object()) mapping = Json::object();
    Json& identity = mapping["workflow_identity"];
    if (!identity.is_object()) identity = Json::object();
    // An id already given is kept, so a mapping keeps its identity when the workflow file is
    // renamed. The filename below follows the file at each save.
    if (trimmed_text(identity, "workflow_id").isEmpty())
        identity["workflow_id"] = u8(workflow_file_stem(workflow_path));
    identity["filename"] = u8(QFileInfo(workflow_path).fileName());

    std::optional<qint64> version;
    if (const Json* v = json_find(identity, "version")) version = _coerce_workflow_version(*v);
    if (!version) {
        if (const Json* v = json_find(mapping, "workflow_version")) version = _coerce_workflow_version(*v);
    }
    // Both version fields get the same number. An identity version of "v4" beside a
    // workflow_version of 2 stores 4 in both; with no usable version, both become 1.
    const qint64 setup_version = version.value_or(1);
    // Set before `mapping` gets its next member, since adding one may move the object `identity`
    // refers to.
    identity["version"] = setup_version;
    mapping["workflow_version"] = setup_version;

    const QString display_name = trimmed_text(mapping, "display_name");
    if (display_name.isEmpty()) {
        // A blank name is removed instead of stored, so the sidecar holds either a trimmed name or
        // none.
        mapping.erase("display_name");
    } else {
        mapping["display_name"] = u8(display_name);
    }

    // `identity` may have moved while `mapping` grew; look it up again.
    Json& id_again = mapping["workflow_identity"];
    // The hashes describe the workflow file at the time of saving and are what later comparisons
    // start from. If the file cannot be read they are stored as empty texts.
    id_again["graph_hash"] = u8(_workflow_graph_hash(workflow_path));
    id_again["graph_fingerprint"] = u8(_workflow_graph_fingerprint(workflow_path));

    SaveMappingResult result;
    result.sidecar_path = _workflow_mapping_sidecar_path(workflow_path);
    result.status = write_workflow_mapping_sidecar(result.sidecar_path, mapping);
    return result;
}

// Changes the two version fields and leaves the stored hashes alone, so a graph edited since the
// last save is still recognised as changed. Without a readable sidecar the new one starts from an
// empty object.
Status set_workflow_setup_version(const QString& workflow_path, qint64 version) {
    if (version < 1) return Status::failure(QStringLiteral("Setup version must be 1 or more."));
    Json sidecar = _load_workflow_mapping_sidecar(workflow_path);
    Json& identity = sidecar["workflow_identity"];
    if (!identity.is_object()) identity = Json::object();
    // Written before the top-level field, because adding that one to `sidecar` may move the object
    // `identity` refers to.
    identity["version"] = version;
    sidecar["workflow_version"] = version;
    return write_workflow_mapping_sidecar(_workflow_mapping_sidecar_path(workflow_path), sidecar);
}

}  // namespace ostrevan
