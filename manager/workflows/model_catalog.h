#pragma once

// The model catalog: known ComfyUI model files with their display names,
// the folder below ComfyUI's `models` they belong in and where to download
// them. Three layers, earlier ones winning: the public model list (its
// downloaded copy, else the baseline list shipped beside the program), the
// model entries of the shipped workflows manifest, and two built-in rows for
// hosted models without a local download. Nothing is held in memory: every
// call reads the files again. Safe to call from any thread.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QString>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace ostrevan {

// Where the public list lives: MODEL_CATALOG_HOST + MODEL_CATALOG_PATH by
// default, OSTREVAN_MODEL_CATALOG_URL when set (AppContext::env).
inline constexpr char MODEL_CATALOG_HOST[] = "https://raw.githubusercontent.com";
inline constexpr char MODEL_CATALOG_PATH[] = "/Comfy-Org/ComfyUI-Manager/main/model-list.json";
QString MODEL_CATALOG_URL();

inline constexpr qint64 MODEL_CATALOG_REFRESH_SECONDS = 604'800;  // seven days

struct ModelCatalogTimings {
    std::chrono::milliseconds download_timeout{20'000};
    std::chrono::seconds refresh_age{MODEL_CATALOG_REFRESH_SECONDS};
    // The most of the public list that is downloaded; a longer answer fails
    // the refresh like a broken download.
    qint64 download_max_bytes = qint64(32) * 1024 * 1024;
};

inline constexpr char MODEL_CATALOG_BASELINE_FILE[] = "model_catalog.json";
inline constexpr char MODEL_CATALOG_CACHE_FILE[] = "comfyui_manager_model_list.json";
inline constexpr char MODEL_CATALOG_CACHE_TEMP_FILE[] = "comfyui_manager_model_list.tmp";
// Where the download itself goes, in the same folder, until it is parsed.
inline constexpr char MODEL_CATALOG_DOWNLOAD_FILE[] = "comfyui_manager_model_list.download";

// Raised by refresh_model_catalog; its text is the reason for the user.
class ModelCatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- operations

// {"models": [...]}: the merged rows of the three layers.
Json load_model_catalog();

// Downloads the public list unless its copy is younger than the refresh age
// (or when forced): Status ok with "fresh" or "updated". Throws
// ModelCatalogError when the download, its form or the write fails; the
// former copy then stays as it was.
Status refresh_model_catalog(bool force = false, const ModelCatalogTimings& timings = {});
// The same without forcing, never throwing: a failure is (false, its text).
Status refresh_model_catalog_if_due(const ModelCatalogTimings& timings = {});

// Rows that a model value (a file name, possibly with folders in front)
// names, best first; empty for a blank value. The overload without a
// catalog loads it afresh.
std::vector<Json> find_model_catalog_matches(const QString& value);
std::vector<Json> find_model_catalog_matches(const QString& value, const Json& catalog);
// One line for the user about the best match; empty when there is none.
QString describe_model_catalog_matches(const std::vector<Json>& matches);

// {"models": [...]}: the manifest rows and the built-in rows, merged.
Json load_ostrevan_model_supplement();

// A row's download address when it is an https address with a host, else
// empty: rows come from a downloaded list, and only such addresses are handed
// to the browser.
QString model_catalog_download_url(const Json& row);

// ------------------------------------------------------------------- helpers

// Lower-cased and trimmed, with everything but a-z and 0-9 removed.
QString _normalize_model_key(const QString& text);
// Rows that are objects, the first of each (file name, display name) pair
// (trimmed, lower-cased) kept, in order.
std::vector<Json> _merge_catalog_models(const std::vector<Json>& rows);
std::vector<Json> _ostrevan_static_catalog_models();
std::vector<Json> _workflow_manifest_catalog_models();
// A catalog file's object, or an empty object when it is missing,
// unreadable, no object or has no list `models`.
Json _read_catalog(const QString& path);

QString _cached_catalog_dir();     // <data folder>/catalogs (created when missing)
QString _cached_catalog_path();    // <data folder>/catalogs/comfyui_manager_model_list.json
QString _baseline_catalog_path();  // model_catalog.json beside the program's own files; empty when unknown
QString _find_workflow_manifest_path();  // the shipped manifest the catalog reads; empty when none

}  // namespace ostrevan
