#include "manager/workflows/workflow_listing.h"

#include "manager/app/app_context.h"
#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_meta.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace ostrevan {

namespace {

// The resolved form of a folder for comparisons; the text itself when it
// cannot be resolved.
QString resolved_or_text(const QString& path) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

QString first_text(const Json& object, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const Json* value = json_find(object, key);
        if (value && value->is_string()) {
            const QString text = qstr(value->get_ref<const std::string&>()).trimmed();
            if (!text.isEmpty()) return text;
        }
    }
    return {};
}

// Sorted by the file names' code points, as a plain string sort would.
QStringList json_files_in(const QString& folder) {
    QDir dir(folder);
    QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::CaseSensitive,
                                      QDir::Unsorted);
    std::sort(names.begin(), names.end());
    QStringList paths;
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        if (!_is_workflow_mapping_sidecar_file(path)) paths << path;
    }
    return paths;
}

void cache_workflow(const QString& id, const Json& workflow) {
    if (id.isEmpty() || is_reserved_cache_id(id)) return;
    // Every listing walks every workflow: an unchanged cache file is left
    // alone instead of being written (and synced) again. The bytes it would
    // get are compared, which costs less than parsing the file it has.
    const std::optional<QString> cached = get_cached_workflow_path(id);
    if (!cached) return;
    const std::string text = dump_json(workflow, kJsonPretty);
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    if (const std::optional<QByteArray> current = read_file_bytes(*cached); current && *current == bytes) return;
    write_file_atomic(*cached, bytes);
}

// The manifest entries' own files go into the cache; unreadable ones are
// passed over.
void cache_manifest_files(const QString& manifest_dir, const std::vector<Json>& entries) {
    for (const Json& entry : entries) {
        const QString id = workflow_entry_id(entry);
        if (id.isEmpty()) continue;
        const std::optional<QString> file = manifest_workflow_file(manifest_dir, id);
        if (!file || !QFileInfo(*file).isFile()) continue;
        if (const std::optional<Json> workflow = read_workflow_json(*file)) cache_workflow(id, *workflow);
    }
}

}  // namespace

QStringList collect_local_workflow_dirs(const Json& settings, const QString& comfyui_dir) {
    QStringList candidates;
    const QString linked = config_string(settings, "local_workflows_dir").trimmed();
    if (!linked.isEmpty()) candidates << linked;
    const QStringList subfolders = {QStringLiteral("user/default/workflows"), QStringLiteral("user/workflows"),
                                    QStringLiteral("workflows")};
    QString comfy_root = config_string(settings, "comfyui_path").trimmed();
    if (comfy_root.isEmpty()) comfy_root = comfyui_dir;
    QStringList roots;
    if (!comfy_root.isEmpty()) roots << comfy_root;
    const QString home = app_context().home;
    roots << home + QStringLiteral("/ComfyUI") << home + QStringLiteral("/Documents/ComfyUI")
          << home + QStringLiteral("/.ostrevan/comfyui_ostrevan");
    for (const QString& root : roots) {
        for (const QString& sub : subfolders) candidates << QDir(expand_home(root)).filePath(sub);
    }
    QStringList out;
    QStringList seen;
    for (const QString& candidate : candidates) {
        const QString path = expand_home(candidate);
        if (!QFileInfo(path).isDir()) continue;
        const QString key = resolved_or_text(path);
        if (seen.contains(key)) continue;
        seen << key;
        out << path;
    }
    return out;
}

QString workflow_name_from_id(const QString& id) {
    QString text = id;
    text.replace(QLatin1Char('_'), QLatin1Char(' ')).replace(QLatin1Char('-'), QLatin1Char(' '));
    bool in_letters = false;
    for (QChar& c : text) {
        if (c.isLetter()) {
            c = in_letters ? c.toLower() : c.toUpper();
            in_letters = true;
        } else {
            in_letters = false;
        }
    }
    return text;
}

bool is_reserved_cache_id(const QString& id) {
    const QString lower = id.trimmed().toLower();
    return lower == QLatin1String("manifest") || lower == QLatin1String("workflows");
}

WorkflowListing collect_workflow_listing(const Json& settings, const QString& comfyui_dir, bool with_reports,
                                         const QString& comfyui_url, std::size_t report_limit) {
    WorkflowListing listing;
    listing.local_workflows_dir = config_string(settings, "local_workflows_dir").trimmed();

    const ListingManifest manifest = listing_manifest();
    if (!manifest.path.isEmpty()) {
        for (Json& entry : listing_hosted_entries(manifest.manifest)) {
            listing.hosted.push_back(make_manifest_workflow_entry(entry, QStringLiteral("API")));
        }
        cache_manifest_files(manifest.dir, listing.hosted);
        for (Json& entry : listing_local_entries(manifest.manifest)) {
            listing.local.push_back(make_manifest_workflow_entry(entry, QStringLiteral("OstrevanLocal")));
        }
        cache_manifest_files(manifest.dir, listing.local);
    }
    if (listing.local_workflows_dir.isEmpty()) return listing;

    QSet<QString> known;
    for (const auto* list : {&listing.hosted, &listing.local}) {
        for (const Json& entry : *list) {
            if (const QString id = workflow_entry_id(entry); !id.isEmpty()) known.insert(id);
        }
    }
    // Every file the folders offer, in order; a file whose id came earlier
    // stands in only if every earlier one of that id cannot be read.
    struct Candidate {
        QString path;
        QString id;
        QString tag;
        std::optional<Json> entry;  // set once read: the file is listed
        bool has_sidecar = false;
    };
    std::vector<Candidate> candidates;
    const QString linked = resolved_or_text(expand_home(listing.local_workflows_dir));
    for (const QString& folder : collect_local_workflow_dirs(settings, comfyui_dir)) {
        const QString resolved = QFileInfo(folder).canonicalFilePath();
        const QString tag = !resolved.isEmpty() && resolved == linked ? QStringLiteral("Local") : QStringLiteral("AutoLocal");
        for (const QString& path : json_files_in(folder)) {
            const QString id = workflow_file_stem(path);
            if (id.isEmpty() || known.contains(id)) continue;
            candidates.push_back({path, id, tag, std::nullopt, false});
        }
    }
    // The files are read, named and cached side by side: each is its own
    // work, and a folder of hundreds would otherwise be read one by one.
    const auto read_candidate = [&candidates](std::size_t i) {
        Candidate& c = candidates[i];
        const std::optional<Json> workflow = read_workflow_json(c.path);
        if (!workflow || !workflow->is_object()) return;
        const Json sidecar = _load_workflow_mapping_sidecar(c.path);
        QString name = _workflow_display_name_from_sidecar(sidecar);
        if (name.isEmpty()) name = first_text(*workflow, {"name", "title", "workflow_name"});
        if (name.isEmpty()) name = workflow_name_from_id(c.id);
        c.entry = make_user_workflow_entry(c.path, name, c.tag, _workflow_version_from_sidecar(sidecar));
        c.has_sidecar = !sidecar.empty();
        cache_workflow(c.id, *workflow);
    };
    // First the first file of each id; then, for ids whose file could not be
    // read, the next one, until each id has one or none is left.
    std::vector<std::size_t> round;
    QSet<QString> ids;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!ids.contains(candidates[i].id)) {
            ids.insert(candidates[i].id);
            round.push_back(i);
        }
    }
    while (!round.empty()) {
        run_in_parallel(round.size(), [&](std::size_t k) { read_candidate(round[k]); });
        std::vector<std::size_t> again;
        for (std::size_t i : round) {
            if (candidates[i].entry) continue;
            for (std::size_t j = i + 1; j < candidates.size(); ++j) {
                if (candidates[j].id == candidates[i].id) {
                    again.push_back(j);
                    break;
                }
            }
        }
        round = std::move(again);
    }
    std::vector<std::size_t> listed;
    bool any_sidecar = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].entry) continue;
        listed.push_back(i);
        any_sidecar = any_sidecar || candidates[i].has_sidecar;
        listing.user.push_back(std::move(*candidates[i].entry));
    }
    listing.user_reports.resize(listed.size());
    if (!with_reports) return listing;
    // Once per listing, and only when a card has a mapping to check.
    if (any_sidecar) {
        if (std::optional<Json> defs = fetch_mapping_node_definitions(comfyui_url)) {
            listing.node_definitions = std::make_shared<const Json>(std::move(*defs));
        }
    }
    static const Json no_definitions;
    const Json& definitions = listing.node_definitions ? *listing.node_definitions : no_definitions;
    listing.reported = std::min(report_limit, listed.size());
    run_in_parallel(listing.reported, [&](std::size_t k) {
        listing.user_reports[k] = workflow_mapping_report(candidates[listed[k]].path, definitions);
    });
    return listing;
}

std::vector<WorkflowMappingReport> workflow_user_reports(const std::vector<QString>& paths,
                                                         const Json& node_definitions) {
    std::vector<WorkflowMappingReport> reports(paths.size());
    run_in_parallel(paths.size(),
                    [&](std::size_t k) { reports[k] = workflow_mapping_report(paths[k], node_definitions); });
    return reports;
}

QString workflow_listing_status_text(int hosted, int local, int user) {
    QStringList parts;
    if (hosted > 0) parts << QStringLiteral("%1 API").arg(hosted);
    if (local > 0) parts << QStringLiteral("%1 Local").arg(local);
    if (user > 0) parts << QStringLiteral("%1 User").arg(user);
    return QStringLiteral("Loaded ") + parts.join(QStringLiteral(" + ")) + QStringLiteral(" workflow(s).");
}

int count_workflow_files(const QString& folder) { return static_cast<int>(json_files_in(folder).size()); }

}  // namespace ostrevan
