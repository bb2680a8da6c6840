/*
 * Works out what a workflow needs on this machine and whether it is there. The workflow file is
 * located first, its metadata is completed from the card manifests, and the lists of models,
 * custom nodes and node types are drawn from that metadata and partly from the workflow file
 * itself. The disk checks then take those lists. Custom node entries must pass through the
 * resolver first, because the later helpers read the repository address from "url" alone. The
 * remaining functions deal with model download addresses and aliases, the hub token and ComfyUI's
 * `.env` file.
 */
#include "manager/workflows/local_workflow_requirements.h"
#include "manager/app/app_context.h"

#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/app/resources.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_meta.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ostrevan {

namespace {

// These keys decide whether the manifests are read at all, and they are the ones dropped from a
// local workflow's own metadata.
constexpr std::string_view kRequirementSetupKeys[] = {"models", "custom_nodes", "required_custom_nodes",
                                                      "required_nodes"};

QString trimmed_key(const Json& object, std::string_view key) {
    return json_field_text(object, key).trimmed();
}

// Blank text and empty lists or objects count as missing, so a manifest may fill them. The number
// 0 and false are real values and stay.
bool is_missing(const Json* value) {
    if (!value || value->is_null()) return true;
    if (value->is_string()) return qstr(value->get_ref<const std::string&>()).trimmed().isEmpty();
    if (value->is_array() || value->is_object()) return value->empty();
    return false;
}

// The last path segment of a repository URL without a trailing "/" or a final ".git".
QString url_repo_segment(const QString& url) {
    // Taking only the path leaves out host, query and fragment. When there is none, the text
    // itself is split instead.
    QString path = QUrl(url).path();
    if (path.isEmpty()) path = url;
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    QString segment = path.section(QLatin1Char('/'), -1);
    // Comes after the slashes are gone, so "repo.git/" also ends as "repo".
    if (segment.endsWith(QLatin1String(".git"))) segment.chop(4);
    return segment;
}

// Joined to the custom nodes folder, "." would name that folder itself and ".." its parent, and
// both exist, so a node would look installed.
bool usable_folder(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

std::filesystem::path fs_path(const QString& path) {
    return to_fs_path(path);
}

// A line break or any other control character would add lines to `.env`.
bool has_control_character(const QString& text) {
    for (const QChar ch : text) {
        const auto category = ch.category();
        // The Unicode line and paragraph separators are not in the control category, so they need
        // naming here.
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ the workflow

QString local_workflow_json_path(const Json& wf_info) {
    const QString path = trimmed_key(wf_info, "path");
    if (!path.isEmpty()) {
        const QString expanded = expand_home(path);
        // A recorded path whose file has gone is no error: the search goes on by id, first in the
        // cache, then in the packaged workflows.
        if (QFileInfo(expanded).isFile()) return expanded;
    }
    const QString id = trimmed_key(wf_info, "id");
    if (id.isEmpty()) return {};
    if (const auto cached = get_cached_workflow_path(id); cached && QFileInfo(*cached).isFile())
        return *cached;
    if (const auto packaged = manifest_workflow_file(WORKFLOWS_DIR(), id);
        packaged && QFileInfo(*packaged).isFile()) {
        return *packaged;
    }
    return {};
}

Json local_workflow_metadata(const Json& wf_info, const QString& workflow_json_path) {
    Json merged = wf_info.is_object() ? wf_info : Json::object();
    QString id = trimmed_key(merged, "id");
    // The file's stem serves only to find the manifest item. It is not stored in the result,
    // though a matching item may supply its "id".
    if (id.isEmpty() && !workflow_json_path.isEmpty()) id = workflow_file_stem(workflow_json_path);
    if (id.isEmpty()) return merged;

    // For a local workflow, requirement lists carried by the caller are discarded, so only the
    // manifests can supply them. The source is compared without regard to case, the id prefix
    // exactly.
    if (trimmed_key(merged, "source").toLower() == QLatin1String("ostrevanlocal") ||
        id.startsWith(QLatin1String("LOCAL_"))) {
        for (std::string_view key : kRequirementSetupKeys) merged.erase(std::string(key));
    }
    // One missing key out of the four is enough to read the manifests.
    const bool complete =
        std::none_of(std::begin(kRequirementSetupKeys), std::end(kRequirementSetupKeys),
                     [&](std::string_view key) { return is_missing(json_find(merged, key)); });
    if (complete) return merged;

    for (const QString& candidate : local_card_manifest_candidates()) {
        if (!QFileInfo(candidate).isFile()) continue;
        const auto manifest = _load_json_utf8(candidate);
        if (!manifest || !manifest->is_object()) continue;
        for (const char* section : {"local_workflows", "workflows"}) {
            const Json* items = json_find(*manifest, section);
            if (!items || !items->is_array()) continue;
            for (const Json& item : *items) {
                if (!item.is_object() || trimmed_key(item, "id") != id) continue;
                for (const auto& [key, value] : item.items()) {
                    // Values already present win, and so do earlier manifests over later ones. An
                    // empty "models" list is replaced by the item's, while a filled "name" stays.
                    // Any key of the item may be taken over, not just the four requirement keys.
                    if (is_missing(json_find(merged, key))) merged[key] = value;
                }
                // Ends only the search in this section. The other section and the remaining
                // manifests can still fill what is missing.
                break;
            }
        }
    }
    return merged;
}

std::vector<Json> resolve_local_models(const Json& metadata, const QString& platform) {
    std::vector<Json> out;
    for (const Json& item : workflow_models_for_platform(metadata, platform)) out.push_back(item);
    return out;
}

QString pack_id_to_git_url(const QString& pack_id) {
    const QString id = pack_id.trimmed();
    if (id.isEmpty()) return {};
    if (id.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        return id.endsWith(QLatin1String(".git")) ? id : id + QStringLiteral(".git");
    }
    if (id.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) return {};  // never plain HTTP
    // Exactly one slash is allowed, and \z, unlike $, does not accept a trailing line break.
    // "owner/repo" passes; a bare pack name such as "some-pack" does not and yields no address.
    static const QRegularExpression owner_repo(QStringLiteral("\\A[A-Za-z0-9_.\\-]+/[A-Za-z0-9_.\\-]+\\z"));
    if (!owner_repo.match(id).hasMatch()) return {};
    const QString base = QStringLiteral("https://%1/%2").arg(QLatin1String(GITHUB_HOST), id);
    return base.endsWith(QLatin1String(".git")) ? base : base + QStringLiteral(".git");
}

std::vector<Json> infer_custom_nodes_from_workflow(const QString& workflow_json_path) {
    std::vector<Json> out;
    if (workflow_json_path.isEmpty() || !QFileInfo(workflow_json_path).isFile()) return out;
    const auto info = extract_node_pack_info(workflow_json_path);
    if (!info) return out;
    QSet<QString> seen;
    for (const auto& [type, pack] : *info) {
        if (!pack || pack->trimmed().isEmpty()) continue;
        const QString url = pack_id_to_git_url(*pack);
        // Many node types can come from one pack. Three types from "owner/Repo" give a single
        // entry, whose folder is "Repo".
        if (url.isEmpty() || seen.contains(url.toLower())) continue;
        seen.insert(url.toLower());
        const QString segment = url_repo_segment(url);
        Json entry = Json::object();
        entry["url"] = u8(url);
        entry["name"] = u8(segment.isEmpty() ? pack->trimmed() : segment);
        entry["folder"] = u8(segment);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<Json> resolve_local_custom_nodes(const Json& metadata, const QString& workflow_json_path,
                                             bool* listed) {
    std::vector<Json> out;
    // Set before the early return, so the caller can tell metadata without a usable list from a
    // list that is merely empty.
    if (listed) *listed = false;
    const Json* value = json_find(metadata, "custom_nodes");
    // Only an absent or null value falls through to the second key. An empty array is an answer
    // and stops here.
    if (!value || value->is_null()) value = json_find(metadata, "required_custom_nodes");
    const Json empty = Json::array();
    // With neither key present the list counts as empty, `listed` becomes true, and the workflow
    // file can still contribute nodes.
    if (!value) value = &empty;
    // Any other kind of value ends here with nothing, and the workflow file is not consulted.
    if (!value->is_array()) return out;
    if (listed) *listed = true;

    QSet<QString> seen;
    for (const Json& item : *value) {
        QString url;
        Json entry;
        if (item.is_string()) {
            url = qstr(item.get_ref<const std::string&>()).trimmed();
            entry = Json::object();
        } else if (item.is_object()) {
            // The first of these keys with text gives the address. The rest of the entry is kept,
            // and the address is stored under "url" below, where custom_node_repo_url looks for
            // it.
            for (const char* key : {"url", "git", "repo", "repository"}) {
                url = trimmed_key(item, key);
                if (!url.isEmpty()) break;
            }
            entry = item;
        }
        // Also drops items that are neither text nor object, since their address stayed empty.
        // Addresses that differ only in case count as one.
        if (url.isEmpty() || seen.contains(url.toLower())) continue;
        seen.insert(url.toLower());
        entry["url"] = u8(url);
        out.push_back(std::move(entry));
    }
    // Added after the listed entries, so on a shared address the listed one keeps its own name and
    // folder.
    for (Json& inferred : infer_custom_nodes_from_workflow(workflow_json_path)) {
        const QString url = trimmed_key(inferred, "url");
        if (seen.contains(url.toLower())) continue;
        seen.insert(url.toLower());
        out.push_back(std::move(inferred));
    }
    return out;
}

QString custom_node_repo_url(const Json& entry) {
    return trimmed_key(entry, "url");
}

QString custom_node_folder_name(const Json& entry) {
    for (const char* key : {"folder", "dir", "repo_name"}) {
        QString value = trimmed_key(entry, key);
        if (value.isEmpty()) continue;
        // Lets a Windows path split like any other: "custom_nodes\Foo\" ends as "Foo".
        value.replace(QLatin1Char('\\'), QLatin1Char('/'));
        while (value.endsWith(QLatin1Char('/'))) value.chop(1);
        const QString last = value.section(QLatin1Char('/'), -1);
        if (usable_folder(last)) return last;
        break;  // the first non-blank key decides; a useless one falls to the URL
    }
    const QString segment = url_repo_segment(custom_node_repo_url(entry));
    // The fixed name makes sure that callers always get a usable folder name, even for an entry
    // without an address.
    return usable_folder(segment) ? segment : QStringLiteral("custom-node");
}

QString custom_node_display_name(const Json& entry) {
    const QString name = trimmed_key(entry, "name");
    return name.isEmpty() ? custom_node_folder_name(entry) : name;
}

QStringList required_runtime_nodes(const Json& metadata, const QString& workflow_json_path) {
    QSet<QString> names;
    if (const Json* listed = json_find(metadata, "required_nodes"); listed && listed->is_array()) {
        for (const Json& item : *listed) {
            const QString name = json_to_text(&item).trimmed();
            if (!name.isEmpty() && !is_ignorable_node_type(name)) names.insert(name);
        }
    }
    if (!workflow_json_path.isEmpty() && QFileInfo(workflow_json_path).isFile()) {
        if (const auto info = extract_node_pack_info(workflow_json_path)) {
            for (const auto& [type, pack] : *info) {
                const QString name = type.trimmed();
                // A type is required only when the workflow names a pack for it. Types without one
                // are passed over here, although the metadata list may still name them.
                if (!pack || pack->trimmed().isEmpty() || name.isEmpty() || is_ignorable_node_type(name))
                    continue;
                names.insert(name);
            }
        }
    }
    QStringList out(names.begin(), names.end());
    // A set has no stable order, so sorting makes the same input give the same list each time.
    out.sort();
    return out;
}

// ------------------------------------------------------------------ on disk

QString local_model_file(const QString& models_dir, const Json& model) {
    if (!model.is_object()) return {};
    return model_spec_file_path(models_dir, model).value_or(QString());
}

bool local_models_installed(const QString& models_dir, const std::vector<Json>& models) {
    // An empty list counts as installed. A model for which no file path can be formed counts as
    // not installed.
    return std::all_of(models.begin(), models.end(), [&](const Json& model) {
        const QString file = local_model_file(models_dir, model);
        return !file.isEmpty() && QFileInfo(file).isFile();
    });
}

bool custom_node_installed(const QString& custom_nodes_dir, const Json& entry) {
    // Only the folder's presence and the marker are looked at, neither its contents nor the
    // repository it came from.
    const QString folder = QDir(custom_nodes_dir).filePath(custom_node_folder_name(entry));
    // A clone whose requirements never finished installing is not usable yet.
    return QFileInfo(folder).isDir() &&
           !QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(kIncompleteInstallMarker));
}

bool local_custom_nodes_installed(const QString& custom_nodes_dir, const std::vector<Json>& nodes) {
    return std::all_of(nodes.begin(), nodes.end(),
                       [&](const Json& entry) { return custom_node_installed(custom_nodes_dir, entry); });
}

// The order is the order of preference: "url", then the list, then the single fallback. With url
// A, list [B, A] and fallback C the result is A, B, C.
QStringList model_urls(const Json& model) {
    QStringList raw;
    raw << trimmed_key(model, "url");
    if (const Json* list = json_find(model, "fallback_urls"); list && list->is_array()) {
        for (const Json& item : *list) raw << json_to_text(&item).trimmed();
    }
    raw << trimmed_key(model, "fallback_url");
    QStringList out;
    for (const QString& url : raw) {
        if (!url.isEmpty() && !out.contains(url)) out << url;
    }
    return out;
}

QStringList model_alternate_filenames(const Json& model) {
    QStringList out;
    for (const char* key : {"alternate_filenames", "alt_filenames", "aliases"}) {
        const Json* value = json_find(model, key);
        // A blank value moves on to the next key, but the first filled one decides alone: the
        // lists are not merged, and a filled value that is no array gives no names.
        if (is_missing(value)) continue;
        if (!value->is_array()) return out;
        for (const Json& item : *value) {
            const QString name = json_to_text(&item).trimmed();
            if (!name.isEmpty() && !out.contains(name)) out << name;
        }
        return out;
    }
    return out;
}

bool materialize_model_alias(const QString& source, const QString& target) {
    if (!QFileInfo(source).isFile()) return false;
    // An existing target counts as done; its contents are not compared with the source.
    if (QFileInfo::exists(target)) return true;
    if (!ensure_dir(QFileInfo(target).absolutePath())) return false;
    std::error_code ec;
    // A hard link takes no second copy of a large model's disk space. It fails across volumes and
    // on file systems without links, and then the file is copied.
    std::filesystem::create_hard_link(fs_path(source), fs_path(target), ec);
    if (!ec) return true;
    ec.clear();
    std::filesystem::copy_file(fs_path(source), fs_path(target), ec);
    if (ec) {
        // A partial copy must not stay, because the next call would find the target and report
        // success.
        std::filesystem::remove(fs_path(target), ec);
        return false;
    }
    // Permissions and file time are carried over as far as possible. Failing to set them does not
    // undo a finished copy.
    std::filesystem::permissions(fs_path(target), std::filesystem::status(fs_path(source), ec).permissions(),
                                 ec);
    const auto time = std::filesystem::last_write_time(fs_path(source), ec);
    if (!ec) std::filesystem::last_write_time(fs_path(target), time, ec);
    return true;
}

bool is_hub_host(const QString& url) {
    const QString host = QUrl(url).host().toLower();
    const QString domain = QLatin1String(MODEL_HUB_DOMAIN);
    // The added dot keeps the match at a label boundary: a subdomain of the hub passes, a host
    // whose name merely ends in the same letters does not.
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

bool hub_token_allowed(const QString& url) {
    // Over plain http the token would cross the network readable, so the host alone is not enough.
    return QUrl(url).scheme().toLower() == QLatin1String("https") && is_hub_host(url);
}

// ------------------------------------------------------------------- .env

QMap<QString, QString> read_comfy_env(const QString& comfyui_dir) {
    return ComfyUILauncher::_load_env_file(QDir(comfyui_dir).filePath(QStringLiteral(".env")));
}

QString huggingface_token(const QString& comfyui_dir) {
    // Both environment names are tried before the file, so either of them wins over anything in
    // `.env`. A blank variable counts as unset.
    for (const char* name : {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (!value.isEmpty()) return value;
    }
    const QMap<QString, QString> env = read_comfy_env(comfyui_dir);
    for (const char* name : {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}) {
        const QString value = env.value(QLatin1String(name)).trimmed();
        if (!value.isEmpty()) return value;
    }
    return {};
}

bool upsert_comfy_env(const QString& comfyui_dir, const std::vector<std::pair<QString, QString>>& pairs) {
    std::vector<std::pair<QString, QString>> wanted;
    for (const auto& [raw_key, raw_value] : pairs) {
        const QString key = raw_key.trimmed();
        const QString value = raw_value.trimmed();
        // A pair that cannot be written is skipped without failing the call; the others are still
        // stored. False comes back only when none remain.
        if (key.isEmpty() || has_control_character(key) || has_control_character(value)) continue;
        wanted.emplace_back(key, value);
    }
    if (wanted.empty()) return false;

    const QString path = QDir(comfyui_dir).filePath(QStringLiteral(".env"));
    QStringList lines;
    if (QFileInfo::exists(path)) {
        const auto bytes = read_regular_file(path, file_read_limits().settings_bytes);
        // An unreadable file stops the update. Going on would replace it with nothing but the new
        // pairs.
        if (!bytes) return false;
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder(*bytes);
        if (decoder.hasError()) return false;  // never lose the lines we could not read
        // A leading byte order mark would become part of the first key, which would then match
        // none of the wanted ones.
        if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
        lines = text.split(QLatin1Char('\n'));
        // "A=1\nB=2\n" splits into three parts, the last one empty. Keeping it would put a blank
        // line before appended pairs.
        if (text.endsWith(QLatin1Char('\n'))) lines.removeLast();  // the end of the last line, not a line
        for (QString& line : lines) {
            // Windows line ends are dropped here, and the file is written back with plain line
            // feeds.
            if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        }
    }
    std::vector<bool> written(wanted.size(), false);
    for (QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) || !trimmed.contains(QLatin1Char('=')))
            continue;
        const QString key = trimmed.section(QLatin1Char('='), 0, 0).trimmed();
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (!written[i] && wanted[i].first == key) {
                // The whole line is rebuilt, spacing included: "A = 1" with a new value 2 becomes
                // "A=2". Comments and lines without "=" never get here and keep their text.
                line = key + QLatin1Char('=') + wanted[i].second;
                written[i] = true;
                break;
            }
        }
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (!written[i]) lines << wanted[i].first + QLatin1Char('=') + wanted[i].second;
    }
    // Drops blank lines at the end, so repeated updates do not lengthen the file; exactly one line
    // feed closes it.
    QString text = lines.join(QLatin1Char('\n'));
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    text += QLatin1Char('\n');

    if (!ensure_dir(comfyui_dir)) return false;
    AtomicWriteOptions options;
    // The file may hold the hub token that huggingface_token reads, so other accounts should not
    // be able to open it.
    options.owner_only = true;
    return write_file_atomic(path, text.toUtf8(), options).ok;
}

}  // namespace ostrevan
