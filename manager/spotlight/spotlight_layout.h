#pragma once

// What the Spotlight page shows, without widgets: the four lanes, the
// reading of a layout into their item lists (with the rebuild of a mix lane
// that only holds generic entries), the cards each lane gets from its items
// or from the built-in demo rows, and the article post a clicked card opens.

#include "manager/app/json.h"
#include "manager/spotlight/spotlight_api.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <optional>
#include <vector>

namespace ostrevan {

struct SpotlightLaneSpec {
    QString title;     // also the section of its cards
    QString subtitle;  // kept, not shown
    int direction = 1;
    double speed = 0.2;
    QString prefix;  // the layout key, card id prefix, default tag and template kind
    int copies = 3;
    std::vector<int> widths;
};

inline constexpr int SPOTLIGHT_CARD_HEIGHT = 404;

// Mix, News, Training, Artist Content.
const std::array<SpotlightLaneSpec, 4>& spotlight_lanes();

struct SpotlightDemoRow {
    QString title;
    QString subtitle;
    QString tag;
    QString chip;
    int slides = 1;
};
// The demo rows of lane 0 (mix) to 3.
const std::vector<SpotlightDemoRow>& spotlight_demo_rows(int lane);

struct SpotlightCardSpec {
    QString card_id;
    QString title;
    QString subtitle;
    QString footer_left;
    QString footer_right;
    QStringList image_urls;
    Json payload = Json::object();
    int width = 298;
    int height = SPOTLIGHT_CARD_HEIGHT;
};

// Generic: no picture or video of its own, and a generic tag or topic.
bool spotlight_item_is_generic(const Json& item);
// The mix rebuilt in turns from news, training and artist, at most `target` items.
Json spotlight_rebuild_generic_mix(const Json& news, const Json& training, const Json& artist, int target);
// The most object items a lane takes from a layout: a lane never drifts
// through thousands of cards (each item is laid out once per copy).
inline constexpr int SPOTLIGHT_LANE_MAX_ITEMS = 200;

// The item lists of the four lanes (JSON arrays, entries as they came, each
// ending at its `max_items`-th object item; the log says how many were left
// out); nothing when all four are empty, which calls for the demo rows.
std::optional<std::array<Json, 4>> spotlight_lane_lists(const Json& layout,
                                                        int max_items = SPOTLIGHT_LANE_MAX_ITEMS);

// The cards of one lane, copy by copy.
std::vector<SpotlightCardSpec> spotlight_layout_card_specs(const QString& section, const QString& prefix,
                                                           const Json& items, const std::vector<int>& widths,
                                                           const QStringList& pool, int copies = 3);
std::vector<SpotlightCardSpec> spotlight_demo_card_specs(const QString& section, const QString& prefix,
                                                         const std::vector<SpotlightDemoRow>& rows,
                                                         const std::vector<int>& widths,
                                                         const QStringList& pool, int copies = 3);

// The article of a card payload (a JSON object).
SpotlightEditorialPost _build_mock_post(const Json& payload);
// "news", "training", "artist" or "spotlight_mix", from the payload.
QString spotlight_template_kind(const Json& payload);

// Card payloads travel as QVariant maps.
QVariant spotlight_json_to_variant(const Json& value);
Json spotlight_variant_to_json(const QVariant& value);

}  // namespace ostrevan
