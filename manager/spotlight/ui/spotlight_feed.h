#pragma once

// What the Spotlight page shows: the layout read from the service off the
// GUI thread every reload period (the built-in demo rows without a client
// or after a failed read), turned into the lanes' cards a few per turn of
// the event loop, and the heap the old cards freed handed back after.

#include "manager/app/json.h"
#include "manager/spotlight/spotlight_layout.h"
#include "manager/spotlight/ui/spotlight_page_timings.h"
#include "manager/spotlight/ui/spotlight_timings.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QWidget;

namespace ostrevan {

class PageHost;

namespace detail {

class SpotlightBentoCard;
class SpotlightLanes;

class SpotlightFeed : public QObject {
    Q_OBJECT
public:
    // Cards are made inside `page` and handed to the lanes of `lanes`.
    SpotlightFeed(PageHost* host, SpotlightLanes* lanes, const SpotlightPageTimings& timings,
                  const SpotlightTimings& card_timings, QWidget* page);

    // Asks for the layout again; only the answer of the latest ask is shown,
    // so a slow earlier reply cannot replace the rows of a later one.
    void reload();
    // Lays out a layout, or the demo rows, at once.
    void render_layout(const Json& layout);
    void render_demo();

    // Renders so far, and the reload whose answer counts.
    int render_count() const { return _render_count; }
    int heap_releases() const { return _heap_releases; }
    bool showing_demo() const { return _showing_demo; }
    int reload_serial() const { return _reload_serial; }
    QTimer* refresh_timer() const { return _refresh_timer; }

signals:
    // All four lanes hold their new cards.
    void rendered();
    // A card was clicked; `card` is the one that emitted it.
    void card_clicked(const QVariant& payload, SpotlightBentoCard* card);
    void tag_clicked(const QString& tag);

private:
    // What a render puts into one lane.
    struct LanePlan {
        std::vector<SpotlightCardSpec> cards;
        bool loop = true;
        int group = 1;
        int copies = 2;
    };
    using LanePlans = std::array<LanePlan, 4>;
    // The four lanes' item lists of a layout, none for a layout without lanes.
    using LaneLists = std::optional<std::array<Json, 4>>;
    static std::optional<LanePlans> lane_plans(const LaneLists& lists);
    static LanePlans demo_plans();
    void render_plans(const LanePlans& plans, bool demo);
    void render_in_turns(std::shared_ptr<const LanePlans> plans, bool demo, int generation, size_t lane,
                         QList<QPointer<QWidget>> built);
    void apply_layout_answer(int serial, const LaneLists& lists);
    void finish_render();
    QWidget* make_card(const SpotlightCardSpec& spec, QWidget* parent);

    PageHost* _host = nullptr;
    SpotlightLanes* _lanes = nullptr;
    QWidget* _page = nullptr;
    SpotlightPageTimings _timings;
    SpotlightTimings _card_timings;
    int _reload_serial = 0;
    int _render_count = 0;
    int _render_generation = 0;  // a render in turns goes on only while it is the latest
    int _heap_releases = 0;
    QTimer* _heap_release_timer = nullptr;
    QTimer* _refresh_timer = nullptr;
    bool _showing_demo = false;
};

}  // namespace detail
}  // namespace ostrevan
