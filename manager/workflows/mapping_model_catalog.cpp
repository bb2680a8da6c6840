// The model catalog as the mapping editor asks it: loaded once for the
// editor that holds it, and again only when a file it is read from changed.

#include "manager/workflows/mapping_editor_model.h"

#include "manager/workflows/model_catalog.h"
#include "manager/workflows/workflow_meta.h"

#include <QDateTime>
#include <QFileInfo>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrevan {

namespace {

// What tells that a file the catalog reads was written or replaced since.
struct CatalogFileStamp {
    QString path;
    bool exists = false;
    qint64 size = 0;
    qint64 modified_ms = 0;
    qint64 changed_ms = 0;
    bool operator==(const CatalogFileStamp&) const = default;
};

// The downloaded copy, the baseline list and the shipped manifest, as load_model_catalog finds them.
std::array<CatalogFileStamp, 3> catalog_file_stamps() {
    std::array<CatalogFileStamp, 3> stamps;
    const QString paths[] = {_cached_catalog_path(), _baseline_catalog_path(),
                             _find_workflow_manifest_path()};
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        CatalogFileStamp& stamp = stamps[i];
        stamp.path = paths[i];
        if (stamp.path.isEmpty()) continue;
        const QFileInfo info(stamp.path);
        stamp.exists = info.exists();
        if (!stamp.exists) continue;
        stamp.size = info.size();
        stamp.modified_ms = info.lastModified().toMSecsSinceEpoch();
        stamp.changed_ms = info.metadataChangeTime().toMSecsSinceEpoch();
    }
    return stamps;
}

}  // namespace

MappingModelCatalog cached_mapping_model_catalog(std::function<Json()> load) {
    // Every change of a control asks for matches; a public list of several
    // megabytes took most of a second to read and parse each time.
    struct Cache {
        std::mutex mutex;
        std::optional<std::array<CatalogFileStamp, 3>> stamps;
        Json catalog;
    };
    auto cache = std::make_shared<Cache>();
    return {[cache, load = std::move(load)](const QString& value) {
                Json matches = Json::array();
                if (value.trimmed().isEmpty()) return matches;
                // Taken before the load: a file that changes during it is read again next time.
                const std::array<CatalogFileStamp, 3> now = catalog_file_stamps();
                std::lock_guard lock(cache->mutex);
                if (!cache->stamps || *cache->stamps != now) {
                    cache->catalog = load ? load() : Json::object();
                    cache->stamps = now;
                }
                for (Json& row : find_model_catalog_matches(value, cache->catalog))
                    matches.push_back(std::move(row));
                return matches;
            },
            [](const Json& matches) {
                std::vector<Json> rows;
                if (matches.is_array()) rows.assign(matches.begin(), matches.end());
                return describe_model_catalog_matches(rows);
            }};
}

MappingModelCatalog default_mapping_model_catalog() {
    return cached_mapping_model_catalog(&load_model_catalog);
}

}  // namespace ostrevan
