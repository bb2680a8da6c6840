#pragma once

// The small readers that the mapping editor model's files share: lists
// and records of the parse result, and the defaults of owner and mode.
// Internal to the model.

#include "manager/app/json.h"
#include "manager/workflows/mapping_editor_model.h"

#include <QString>

#include <string_view>

namespace ostrevan::mapping_detail {

inline const Json& list_of(const Json& object, std::string_view key) {
    static const Json kEmpty = Json::array();
    const Json* value = json_find(object, key);
    return value && value->is_array() ? *value : kEmpty;
}

inline bool is_locked_mode(const QString& mode) {
    return mode == QLatin1String("input_locked") || mode == QLatin1String("video_locked") ||
           mode == QLatin1String("realtime_locked");
}

inline const Json* record_by_key(const Json& records, const QString& key) {
    if (key.isEmpty()) return nullptr;
    for (const Json& record : records) {
        if (record.is_object() && json_field_text(record, "node_key").trimmed() == key) return &record;
    }
    return nullptr;
}

inline QString lowered(const QString& text) {
    return text.trimmed().toLower();
}

inline QString owner_of(const QString& value) {
    return value.isEmpty() ? QString::fromLatin1(MAPPING_OWNER_WORKFLOW) : value;
}

inline QString mode_of(const QString& value) {
    return value.isEmpty() ? QString::fromLatin1(MAPPING_MODE_PATCH) : value;
}

}  // namespace ostrevan::mapping_detail
