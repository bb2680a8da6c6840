#include "manager/spotlight/ui/spotlight_feed.h"

#include "manager/app/background.h"
#include "manager/app/platform.h"
#include "manager/app/ui/page_host.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_lanes.h"
#include "manager/spotlight/ui/spotlight_row.h"

#include <QTimer>

#include <algorithm>

namespace ostrevan::detail {

SpotlightFeed::SpotlightFeed(PageHost* host, SpotlightLanes* lanes, const SpotlightPageTimings& timings,
                             const SpotlightTimings& card_timings, QWidget* page)
    : QObject(page), _host(host), _lanes(lanes), _page(page), _timings(timings), _card_timings(card_timings) {
    _heap_release_timer = new QTimer(this);
    _heap_release_timer->setSingleShot(true);
    _heap_release_timer->setInterval(_timings.heap_release_ms);
    connect(_heap_release_timer, &QTimer::timeout, this, [this] {
        // The trim walks the whole heap: on the GUI thread it held the
        // window for tens of milliseconds, more on a busy machine.
        run_in_thread([] { _release_unused_heap(); }, [this] { ++_heap_releases; }, {}, this);
    });
    _refresh_timer = new QTimer(this);
    _refresh_timer->setInterval(_timings.reload_ms);
    connect(_refresh_timer, &QTimer::timeout, this, &SpotlightFeed::reload);
    _refresh_timer->start();
}

void SpotlightFeed::reload() {
    const int serial = ++_reload_serial;
    const SpotlightApiClient* api = _host ? _host->spotlight_client() : nullptr;
    if (!api) {
        render_demo();
        return;
    }
    // The worker keeps its own copy: the client holds only fixed fields, and
    // the window's copy may be gone before a slow request ends. It also
    // reads the answer into the lanes' lists, each cut to what a lane takes,
    // so that a long layout is never held, copied or freed on the GUI thread.
    run_in_thread(
        [client = *api]() -> LaneLists {
            const Json layout = client.get_layout();
            return layout.is_object() ? spotlight_lane_lists(layout) : std::nullopt;
        },
        [this, serial](const LaneLists& lists) { apply_layout_answer(serial, lists); },
        [this, serial](const QString&) { apply_layout_answer(serial, std::nullopt); }, this);
}

void SpotlightFeed::apply_layout_answer(int serial, const LaneLists& lists) {
    if (serial != _reload_serial) return;
    std::optional<LanePlans> plans = lane_plans(lists);
    const bool demo = !plans;
    if (demo) plans = demo_plans();
    // About a hundred cards in one turn held the window for a few hundred
    // milliseconds on a busy machine: an answer is laid out a few cards per
    // turn, and each lane takes its new cards at once when they are built.
    // The first cards come in a turn of their own, not inside the delivery
    // of the answer, which may share its turn with other work.
    const int generation = ++_render_generation;
    QTimer::singleShot(1, this,
                       [this, plans = std::make_shared<LanePlans>(std::move(*plans)), demo, generation] {
                           render_in_turns(plans, demo, generation, 0, {});
                       });
}

std::optional<SpotlightFeed::LanePlans> SpotlightFeed::lane_plans(const LaneLists& lists) {
    if (!lists) return std::nullopt;
    const QStringList pool = _spotlight_placeholder_image_paths();
    LanePlans plans;
    for (size_t i = 0; i < plans.size(); ++i) {
        const SpotlightLaneSpec& spec = spotlight_lanes()[i];
        const Json& items = (*lists)[i];
        const int objects =
            int(std::count_if(items.begin(), items.end(), [](const Json& e) { return e.is_object(); }));
        plans[i] = {
            spotlight_layout_card_specs(spec.title, spec.prefix, items, spec.widths, pool, spec.copies),
            objects > 1, std::max(1, objects), std::max(2, spec.copies)};
    }
    return plans;
}

SpotlightFeed::LanePlans SpotlightFeed::demo_plans() {
    const QStringList pool = _spotlight_placeholder_image_paths();
    LanePlans plans;
    for (size_t i = 0; i < plans.size(); ++i) {
        const SpotlightLaneSpec& spec = spotlight_lanes()[i];
        plans[i] = {spotlight_demo_card_specs(spec.title, spec.prefix, spotlight_demo_rows(int(i)),
                                              spec.widths, pool, spec.copies),
                    true, 8, spec.copies};
    }
    return plans;
}

void SpotlightFeed::render_plans(const LanePlans& plans, bool demo) {
    ++_render_generation;  // a render still coming in turns is replaced
    for (size_t i = 0; i < plans.size(); ++i) {
        QList<QWidget*> cards;
        for (const SpotlightCardSpec& spec : plans[i].cards) cards << make_card(spec, _page);
        _lanes->row(int(i))->set_cards(cards, plans[i].loop, plans[i].group, plans[i].copies);
    }
    _showing_demo = demo;
    finish_render();
}

void SpotlightFeed::render_in_turns(std::shared_ptr<const LanePlans> plans, bool demo, int generation,
                                    size_t lane, QList<QPointer<QWidget>> built) {
    if (generation != _render_generation) {
        for (const QPointer<QWidget>& card : built) delete card.data();
        return;
    }
    const LanePlan& plan = (*plans)[lane];
    SpotlightAutoRow* row = _lanes->row(int(lane));
    const size_t end =
        std::min(plan.cards.size(), size_t(built.size()) + std::max<size_t>(1, _timings.cards_per_turn));
    for (size_t i = size_t(built.size()); i < end; ++i) {
        // Made in the lane's strip and kept hidden until the lane takes it:
        // moved there later, each card's own style sheet was worked out
        // again, all of a lane's cards in one turn.
        QWidget* card = make_card(plan.cards[i], row->track);
        card->hide();
        // Styled here, in its own turn, not all at once when the lane takes them.
        card->ensurePolished();
        built << card;
    }
    if (size_t(built.size()) == plan.cards.size()) {
        QList<QWidget*> cards;
        for (const QPointer<QWidget>& card : built) cards << card.data();
        row->set_cards(cards, plan.loop, plan.group, plan.copies);
        built.clear();
        if (++lane == plans->size()) {
            _showing_demo = demo;
            finish_render();
            return;
        }
    }
    // A timer, not a posted call: posted calls run back to back in one pass
    // of the loop, and the window would wait for the whole render again.
    QTimer::singleShot(1, this,
                       [this, plans = std::move(plans), demo, generation, lane, built = std::move(built)] {
                           render_in_turns(plans, demo, generation, lane, built);
                       });
}

void SpotlightFeed::render_layout(const Json& layout) {
    if (std::optional<LanePlans> plans = lane_plans(spotlight_lane_lists(layout)))
        render_plans(*plans, false);
    else
        render_demo();
}

void SpotlightFeed::render_demo() {
    render_plans(demo_plans(), true);
}

void SpotlightFeed::finish_render() {
    ++_render_count;
    // A reload replaces about a hundred cards; without this the freed
    // memory of each stays resident.
    _heap_release_timer->start();
    emit rendered();
}

QWidget* SpotlightFeed::make_card(const SpotlightCardSpec& spec, QWidget* parent) {
    auto* card = new SpotlightBentoCard(spec, _card_timings, parent);
    QPointer<SpotlightBentoCard> guarded(card);
    connect(card, &SpotlightBentoCard::clicked, this,
            [this, guarded](const QVariant& payload) { emit card_clicked(payload, guarded.data()); });
    connect(card, &SpotlightBentoCard::tag_clicked, this, &SpotlightFeed::tag_clicked);
    return card;
}

}  // namespace ostrevan::detail
