/*
 * Builds one list of model rows from several sources and searches it by file name, display name or
 * alias. A downloaded catalog is cached as a JSON file; loading reads that cache, or the baseline
 * file when the cache gives nothing, then appends rows from the workflow manifest and a fixed set
 * of hosted models. Rows earlier in that order win when two share the same file name and name.
 * Searching scores each row, sorts the hits and hands back copies, and the description text is
 * then made from the first of them. Reading treats missing or malformed files as empty, while a
 * refresh throws on failure unless it goes through the if-due wrapper.
 */
#include "manager/workflows/model_catalog.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"
#include "manager/app/http_client.h"
#include "manager/workflows/workflow_meta.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <set>

namespace ostrevan {

namespace {

// Written into manifest rows and compared again in describe_model_catalog_matches, where it
// selects the wording that names the workflow.
const QString kSourceManifest = QStringLiteral("ostrevan_manifest");
const QString kSourceStatic = QStringLiteral("ostrevan_static");

// A field as text, trimmed: strings as they are, numbers as written; other
// values (absent, null, containers) give "".
QString field_text(const Json& object, std::string_view key) {
    // Booleans also give "", so callers can test one empty string to mean "no usable value" and
    // move on to a fallback field.
    const Json* value = json_find(object, key);
    if (!value || value->is_null() || value->is_structured() || value->is_boolean()) return {};
    return json_to_text(*value).trimmed();
}

// Both sides of a comparison must pass through this, otherwise case or outer spaces would make
// equal names differ.
QString folded(const QString& text) {
    return text.trimmed().toLower();
}

// Two rows are duplicates when file name and name agree, ignoring case; URL, platform and aliases
// play no part. Rows lacking both fields all share one identity, so a merge keeps just the first
// of them.
QString row_identity(const Json& row) {
    // A separator that no trimmed name holds keeps ("a b", "c") apart from ("a", "b c").
    return folded(field_text(row, "filename")) + QChar(u'\n') + folded(field_text(row, "name"));
}

// QString::size() counts UTF-16 units, so a character outside the basic plane would count as two;
// here it counts as one towards the minimum lengths in match_score.
qsizetype code_points(const QString& text) {
    return text.toUcs4().size();
}

// The rows of a catalog object, moved out of it.
std::vector<Json> take_catalog_rows(Json catalog) {
    // The catalog is taken by value so its rows can be moved instead of copied. A wrong shape
    // gives an empty list, which lets load_model_catalog append further sources without checking.
    std::vector<Json> rows;
    if (!catalog.is_object()) return rows;
    const auto it = catalog.find("models");
    if (it == catalog.end() || !it->is_array()) return rows;
    rows.reserve(it->size());
    for (Json& row : *it) rows.push_back(std::move(row));
    return rows;
}

// The merge rule on rows the caller gives up.
std::vector<Json> merge_rows(std::vector<Json> rows) {
    std::vector<Json> out;
    out.reserve(rows.size());
    std::set<QString> seen;
    for (Json& row : rows) {
        if (!row.is_object()) continue;
        // insert() reports false for an identity already seen, so the first row wins and input
        // order acts as priority. The identity has to be computed before the row is moved out
        // below.
        if (!seen.insert(row_identity(row)).second) continue;
        out.push_back(std::move(row));
    }
    return out;
}

// The counterpart of take_catalog_rows. "models" is an array even when there are no rows, so a
// search of the result finds the shape it expects.
Json catalog_of(std::vector<Json> rows) {
    Json out = Json::object();
    out["models"] = Json::array();
    for (Json& row : rows) out["models"].push_back(std::move(row));
    return out;
}

Json static_row(const char* name, const char* filename, const char* base,
                std::initializer_list<const char*> aliases) {
    Json row = Json::object();
    row["name"] = name;
    row["filename"] = filename;
    row["base"] = base;
    row["aliases"] = Json::array();
    for (const char* alias : aliases) row["aliases"].push_back(alias);
    // This value makes describe_model_catalog_matches report the row as API-only and return before
    // any download wording; the row carries no url or save_path.
    row["availability"] = "api_only";
    row["source"] = u8(kSourceStatic);
    row["notes"] = "Hosted/API model. No local ComfyUI download is expected.";
    return row;
}

// Score of one row for a wanted value (lower-cased, trimmed) and its
// normalised key; -1 when the row does not match.
int match_score(const Json& row, const QString& wanted, const QString& wanted_key) {
    // Tests run from strictest to loosest and the first that holds gives the score, so a lower
    // number is a better match. File name, name and string aliases all count as keys; base does
    // not.
    const QString filename = folded(field_text(row, "filename"));
    QStringList keys{filename, folded(field_text(row, "name"))};
    if (const Json* aliases = json_find(row, "aliases"); aliases && aliases->is_array()) {
        for (const Json& alias : *aliases) {
            if (!alias.is_string()) continue;
            const QString key = folded(qstr(alias.get<std::string>()));
            if (!key.isEmpty()) keys << key;
        }
    }
    // Empty keys must go: every string ends with and contains the empty string, so a row without a
    // name would otherwise match any value at the suffix test.
    QStringList present;
    for (const QString& key : keys) {
        if (!key.isEmpty()) present << key;
    }
    if (present.contains(wanted)) return 0;
    // Accepts a value with something in front of a known key, such as a folder path: "my kling o1"
    // ends with the alias "kling o1" and scores 1. Rows without a file name skip this test.
    if (!filename.isEmpty()) {
        for (const QString& key : present) {
            if (wanted.endsWith(key)) return 1;
        }
    }
    QStringList normalized;
    for (const QString& key : present) normalized << _normalize_model_key(key);
    // Ignores punctuation and spacing: "kling_video_o1" and "kling-video-o1" both become
    // "klingvideoo1", which scores 2. The empty check stops a value without ASCII letters or
    // digits from matching keys that also normalise to nothing.
    if (!wanted_key.isEmpty() && normalized.contains(wanted_key)) return 2;
    // Partial matches need six characters, so short fragments don't hit many rows. "gemini" has
    // six and scores 3 against "gemini-2.5-flash-image"; "kling" has five and matches neither here
    // nor below.
    if (code_points(wanted) >= 6) {
        for (const QString& key : present) {
            if (key.contains(wanted)) return 3;
        }
    }
    // The same partial test on normalised keys: "flash_image" becomes "flashimage", which lies
    // within "gemini25flashimage" and scores 4.
    if (code_points(wanted_key) >= 6) {
        for (const QString& key : normalized) {
            if (key.contains(wanted_key)) return 4;
        }
    }
    return -1;
}

}  // namespace

QString MODEL_CATALOG_URL() {
    return app_context().env.model_catalog_url;
}

// ------------------------------------------------------------------ helpers

QString _normalize_model_key(const QString& text) {
    // Keeps just ASCII letters and digits after lower-casing, so "Kling-Video-O1" gives
    // "klingvideoo1". Text written wholly in another script gives "", which callers have to
    // handle.
    const QString lower = text.trimmed().toLower();
    QString out;
    out.reserve(lower.size());
    for (const QChar c : lower) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            out.append(c);
        }
    }
    return out;
}

std::vector<Json> _merge_catalog_models(const std::vector<Json>& rows) {
    return merge_rows(rows);
}

std::vector<Json> _ostrevan_static_catalog_models() {
    return {
        static_row("Gemini 2.5 Flash Image", "gemini-2.5-flash-image", "Gemini",
                   {"gemini image", "gemini 3.1 flash image", "nano banana", "nano banana 2",
                    "nano banana 2 (gemini 3.1 flash image)"}),
        static_row("Kling Video O1", "kling-video-o1", "Kling", {"kling o1", "kling omni"}),
    };
}

// Every failure gives an empty object, which load_model_catalog takes as the sign to try the
// baseline. A catalog whose "models" array is empty is still a non-empty object and counts as
// read.
Json _read_catalog(const QString& path) {
    if (path.isEmpty()) return Json::object();
    std::optional<Json> value = _load_json_utf8(path);
    if (!value || !value->is_object()) return Json::object();
    const Json* models = json_find(*value, "models");
    if (!models || !models->is_array()) return Json::object();
    return std::move(*value);
}

// Used on the refresh path, where the folder is needed for writing; _cached_catalog_path builds
// the same location without asking for the folder, since loading only reads.
QString _cached_catalog_dir() {
    const QString dir = app_context().data_dir + QStringLiteral("/catalogs");
    ensure_dir(dir);
    return dir;
}

QString _cached_catalog_path() {
    return app_context().data_dir + QStringLiteral("/catalogs/") + QLatin1String(MODEL_CATALOG_CACHE_FILE);
}

// An empty result is fine for _read_catalog, which turns it into an empty catalog.
QString _baseline_catalog_path() {
    const QString dir = app_context().own_files_dir;
    if (dir.isEmpty()) return {};
    return QDir(dir).filePath(QLatin1String(MODEL_CATALOG_BASELINE_FILE));
}

QString _find_workflow_manifest_path() {
    const AppContext& context = app_context();
    // Without a known folder of our own files there is nothing to walk up
    // from (an empty path would mean the current folder).
    const QStringList candidates =
        context.own_files_dir.isEmpty()
            ? (context.resource_dir.isEmpty()
                   ? QStringList{}
                   : QStringList{QDir(context.resource_dir)
                                     .filePath(QStringLiteral("workflows/manifest.json"))})
            : model_catalog_manifest_candidates(context.own_files_dir, context.resource_dir);
    // Candidate order decides: the first one that is an existing file is used and later ones are
    // not looked at.
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return {};
}

// Gives one row per file and platform, so a file listed for two platforms yields two rows with the
// same identity; the merge in load_ostrevan_model_supplement keeps the first.
std::vector<Json> _workflow_manifest_catalog_models() {
    std::vector<Json> rows;
    const QString path = _find_workflow_manifest_path();
    if (path.isEmpty()) return rows;
    const std::optional<Json> manifest = _load_json_utf8(path);
    if (!manifest || !manifest->is_object()) return rows;
    for (const char* section : {"workflows", "local_workflows"}) {
        const Json* entries = json_find(*manifest, section);
        if (!entries || !entries->is_array()) continue;
        for (const Json& entry : *entries) {
            if (!entry.is_object()) continue;
            // Id and name stand in for each other: an entry with only the name "Upscale" gets it
            // as id, name and base, and one with only an id uses that for all three. With both
            // present, base takes the id.
            QString workflow_id = field_text(entry, "id");
            if (workflow_id.isEmpty()) workflow_id = field_text(entry, "name");
            QString workflow_name = field_text(entry, "name");
            if (workflow_name.isEmpty()) workflow_name = workflow_id;
            QString base = field_text(entry, "id");
            if (base.isEmpty()) base = workflow_name;
            const Json* models = json_find(entry, "models");
            if (!models || !models->is_object()) continue;
            for (const auto& [platform, items] : models->items()) {
                if (!items.is_array()) continue;
                for (const Json& item : items) {
                    if (!item.is_object()) continue;
                    const QString filename = field_text(item, "filename");
                    // The file name also serves as the row's name, so without it there would be
                    // nothing to search for.
                    if (filename.isEmpty()) continue;
                    Json row = Json::object();
                    row["name"] = u8(filename);
                    row["filename"] = u8(filename);
                    row["save_path"] = u8(field_text(item, "dest"));
                    row["url"] = u8(field_text(item, "url"));
                    row["base"] = u8(base);
                    row["source"] = u8(kSourceManifest);
                    row["workflow_id"] = u8(workflow_id);
                    row["workflow_name"] = u8(workflow_name);
                    row["platform"] = u8(qstr(platform).trimmed());
                    rows.push_back(std::move(row));
                }
            }
        }
    }
    return rows;
}

// --------------------------------------------------------------- operations

Json load_ostrevan_model_supplement() {
    // Manifest rows come first, so one with the same file name and name as a static row replaces
    // it.
    std::vector<Json> rows = _workflow_manifest_catalog_models();
    for (Json& row : _ostrevan_static_catalog_models()) rows.push_back(std::move(row));
    return catalog_of(merge_rows(std::move(rows)));
}

Json load_model_catalog() {
    Json primary = _read_catalog(_cached_catalog_path());
    // The baseline is a replacement for an unusable cache, not an addition: its rows are never
    // mixed with cached ones.
    if (primary.empty()) primary = _read_catalog(_baseline_catalog_path());
    std::vector<Json> rows = take_catalog_rows(std::move(primary));
    // Appended after the primary rows, so a supplement row is dropped when the primary catalog
    // already has its identity.
    for (Json& row : take_catalog_rows(load_ostrevan_model_supplement())) rows.push_back(std::move(row));
    return catalog_of(merge_rows(std::move(rows)));
}

Status refresh_model_catalog(bool force, const ModelCatalogTimings& timings) {
    const QString path = _cached_catalog_path();
    // Without force, an existing cache younger than refresh_age ends the call before any network
    // access. The comparison is strict, so an age equal to the limit downloads again.
    if (!force) {
        const QFileInfo info(path);
        if (info.exists()) {
            const qint64 age = info.lastModified().secsTo(QDateTime::currentDateTime());
            if (age < timings.refresh_age.count()) return Status::success(QStringLiteral("fresh"));
        }
    }

    HttpRequest request;
    request.url = MODEL_CATALOG_URL();
    request.headers = {{QStringLiteral("User-Agent"), QStringLiteral("OstrevanManager")}};
    request.timeout = timings.download_timeout;
    // Connecting may not take longer than the whole download is allowed to.
    request.connect_timeout = std::min(request.connect_timeout, timings.download_timeout);
    request.max_body_bytes = 64 * 1024;  // an error page's body, which is not used
    // Streamed into a file of its own, with a limit, and parsed from there:
    // a list that never ends stops at the limit instead of filling memory.
    const QString dir = _cached_catalog_dir();
    const QString download = QDir(dir).filePath(QLatin1String(MODEL_CATALOG_DOWNLOAD_FILE));
    DownloadOptions options;
    options.max_bytes = timings.download_max_bytes;
    const DownloadResult result = http_download(request, download, options);
    const HttpResponse& response = result.response;
    // Checked before the general error text so that an HTTP status is reported by its number.
    if (response.error_kind == HttpError::Status) {
        throw ModelCatalogError(
            u8(QStringLiteral("Model catalog download failed: HTTP %1").arg(response.status)));
    }
    if (!response.error.isEmpty()) {
        throw ModelCatalogError(u8(QStringLiteral("Model catalog download failed: ") + response.error));
    }
    QString unread;
    const std::optional<QByteArray> body = read_regular_file(download, timings.download_max_bytes, &unread);
    // Removed before the body is checked, so neither an unreadable file nor invalid JSON leaves
    // the download behind.
    QFile::remove(download);
    if (!body) throw ModelCatalogError(u8(QStringLiteral("Model catalog download failed: ") + unread));
    std::string parse_error;
    const std::optional<Json> value =
        parse_json(std::string_view(body->constData(), static_cast<std::size_t>(body->size())), &parse_error);
    if (!value) throw ModelCatalogError("Remote model catalog is not valid JSON: " + parse_error);
    // The shape is checked before anything is written: a reply that fails here leaves the previous
    // cache as it was. The object test comes first because a valid JSON document may also be an
    // array or a plain value.
    const Json* models = value->is_object() ? json_find(*value, "models") : nullptr;
    if (!models || !models->is_array())
        throw ModelCatalogError("Remote model catalog returned an invalid format");

    AtomicWriteOptions write;
    write.temp_name = QLatin1String(MODEL_CATALOG_CACHE_TEMP_FILE);
    const Status written = write_json_file(QDir(dir).filePath(QLatin1String(MODEL_CATALOG_CACHE_FILE)),
                                           *value, kJsonPrettyUnicode, write);
    if (!written.ok) throw ModelCatalogError(u8(written.message));
    return Status::success(QStringLiteral("updated"));
}

Status refresh_model_catalog_if_due(const ModelCatalogTimings& timings) {
    // Turns every exception into a failed Status, so callers needn't catch; a cache that is still
    // fresh counts as success.
    try {
        return refresh_model_catalog(false, timings);
    } catch (const std::exception& e) {
        return Status::failure(qstr(e.what()));
    } catch (...) {
        return Status::failure(QStringLiteral("Model catalog refresh failed."));
    }
}

std::vector<Json> find_model_catalog_matches(const QString& value) {
    // Tested here as well as in the overload so that a blank value doesn't cause the catalog files
    // to be read.
    if (value.trimmed().isEmpty()) return {};
    return find_model_catalog_matches(value, load_model_catalog());
}

std::vector<Json> find_model_catalog_matches(const QString& value, const Json& catalog) {
    const QString wanted = folded(value);
    if (wanted.isEmpty()) return {};
    const QString wanted_key = _normalize_model_key(wanted);

    // Holds a pointer into the caller's catalog, so sorting moves small records instead of whole
    // rows. The catalog must stay unchanged until the rows are copied below.
    struct Match {
        int score;
        QString order;
        const Json* row;
    };
    std::vector<Match> matches;
    const Json* models = json_find(catalog, "models");
    if (!models || !models->is_array()) return {};
    for (const Json& row : *models) {
        if (!row.is_object()) continue;
        const int score = match_score(row, wanted, wanted_key);
        if (score < 0) continue;
        // Ties in score are ordered by file name, or by name for rows without one.
        QString order = folded(field_text(row, "filename"));
        if (order.isEmpty()) order = folded(field_text(row, "name"));
        matches.push_back({score, order, &row});
    }
    // Being stable, the sort leaves rows with equal score and order text in catalog order, which
    // keeps results repeatable.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.score != b.score) return a.score < b.score;
        return a.order < b.order;
    });
    std::vector<Json> rows;
    rows.reserve(matches.size());
    for (const Match& m : matches) rows.push_back(*m.row);
    // A catalog passed in by a caller may still hold duplicates; merging after the sort keeps the
    // best-scored copy of each.
    return merge_rows(std::move(rows));
}

// Expects the order that find_model_catalog_matches gives, since only the first row is described;
// the others merely add to the count at the end.
QString describe_model_catalog_matches(const std::vector<Json>& matches) {
    if (matches.empty()) return {};
    const Json& best = matches.front();
    QString name = field_text(best, "filename");
    if (name.isEmpty()) name = field_text(best, "name");

    // Hosted models return here, so their text never mentions a save path, a source or a download
    // URL.
    if (folded(field_text(best, "availability")) == QLatin1String("api_only")) {
        QString text = QStringLiteral("Known API-only model: %1.").arg(name);
        const QString notes = field_text(best, "notes");
        if (!notes.isEmpty()) text += QLatin1Char(' ') + notes;
        return text;
    }

    QString text = QStringLiteral("Downloadable match: ") + name;
    const QString save_path = field_text(best, "save_path");
    if (!save_path.isEmpty()) text += QStringLiteral(" → ") + save_path;
    text += QLatin1Char('.');
    const QString source = field_text(best, "source");
    if (source == kSourceManifest) {
        text += QStringLiteral(" Source: Ostrevan workflow manifest");
        QStringList about;
        for (const char* key : {"base", "workflow_name"}) {
            const QString part = field_text(best, key);
            if (!part.isEmpty()) about << part;
        }
        if (!about.isEmpty())
            text += QStringLiteral(" (") + about.join(QStringLiteral(", ")) + QLatin1Char(')');
        text += QLatin1Char('.');
    } else if (!source.isEmpty()) {
        text += QStringLiteral(" Source: ") + source + QLatin1Char('.');
    }
    // Only an address that a download would take: anything else offers none.
    if (!model_catalog_download_url(best).isEmpty()) text += QStringLiteral(" Download URL available.");
    // The count includes the row already described: three matches add "3 catalog match(es) found."
    if (matches.size() > 1) text += QStringLiteral(" %1 catalog match(es) found.").arg(matches.size());
    return text;
}

QString model_catalog_download_url(const Json& row) {
    const QString text = field_text(row, "url");
    if (text.isEmpty()) return {};
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty()) {
        return {};
    }
    return text;
}

}  // namespace ostrevan
