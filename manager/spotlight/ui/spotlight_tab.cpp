#include "manager/spotlight/ui/spotlight_tab.h"

#include "manager/app/background.h"
#include "manager/app/platform.h"
#include "manager/app/ui/page_host.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace ostrevan {

using detail::SpotlightAutoRow;
using detail::SpotlightBentoCard;

SpotlightTab::SpotlightTab(PageHost* page_host) : SpotlightTab(page_host, Options{}) {}

SpotlightTab::SpotlightTab(PageHost* page_host, Options options)
    : QWidget(page_host ? page_host->page_parent() : nullptr),
      host(page_host),
      _timings(options.timings),
      _card_timings(options.card_timings) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _stack = new QStackedWidget(this);
    outer->addWidget(_stack, 1);

    _feed_page = new QWidget;
    auto* feed_layout = new QVBoxLayout(_feed_page);
    feed_layout->setContentsMargins(0, 0, 0, 0);
    feed_layout->setSpacing(0);
    _feed_scroll = new QScrollArea(_feed_page);
    _feed_scroll->setFrameShape(QFrame::NoFrame);
    _feed_scroll->setWidgetResizable(true);
    _feed_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    _feed_scroll->viewport()->setAutoFillBackground(false);
    feed_layout->addWidget(_feed_scroll);
    _feed_content = new QWidget;
    auto* content = new QVBoxLayout(_feed_content);
    content->setContentsMargins(10, 6, 12, 8);
    content->setSpacing(12);

    for (const SpotlightLaneSpec& spec : spotlight_lanes()) {
        SpotlightAutoRow::Options lane;
        lane.title = spec.title;
        lane.subtitle = spec.subtitle;
        lane.direction = spec.direction;
        lane.speed_px = spec.speed;
        lane.show_meta = false;
        lane.timings = _card_timings;
        auto* row = new SpotlightAutoRow(lane, _feed_content);
        content->addWidget(row);
        _all_rows << row;
    }
    content->addStretch(1);
    _feed_scroll->setWidget(_feed_content);
    mixed_row = _all_rows[0];
    content_row = _all_rows[1];
    updates_row = _all_rows[2];
    workflows_row = _all_rows[3];
    _topic_rows = {{QStringLiteral("spotlight_mix"), mixed_row},
                   {QStringLiteral("mix"), mixed_row},
                   {QStringLiteral("news"), content_row},
                   {QStringLiteral("training"), updates_row},
                   {QStringLiteral("artist"), workflows_row}};

    _article_page = new detail::SpotlightArticleView(this);
    connect(_article_page, &detail::SpotlightArticleView::back_requested, this,
            &SpotlightTab::_on_article_back_requested);
    _stack->addWidget(_feed_page);
    _stack->addWidget(_article_page);
    _stack->setCurrentWidget(_feed_page);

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
    connect(_refresh_timer, &QTimer::timeout, this, &SpotlightTab::_load_rows_from_cms);
    _refresh_timer->start();
    // The first render waits for the window: inside the splash's hand-over
    // it would hold the window back by its length.
    // A page shown with the window has reloaded on its show by then.
    if (host)
        host->after_window_shown(this, [this] {
            if (_reload_serial == 0) _load_rows_from_cms();
        });
    else
        QTimer::singleShot(0, this, &SpotlightTab::_load_rows_from_cms);
}

SpotlightTab::~SpotlightTab() {
    // The overlay lives on the top-level window, which may outlast the page.
    _cleanup_transition_overlay();
}

// ---------------------------------------------------------------- reload

void SpotlightTab::_load_rows_from_cms() {
    // Each reload gets a number; only the answer of the latest one is shown,
    // so a slow earlier reply cannot replace the rows of a later one.
    const int serial = ++_reload_serial;
    const SpotlightApiClient* api = host ? host->spotlight_client() : nullptr;
    if (!api) {
        _render_mock_rows();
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

void SpotlightTab::apply_layout_answer(int serial, const LaneLists& lists) {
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

std::optional<SpotlightTab::LanePlans> SpotlightTab::layout_plans(const Json& layout) {
    return lane_plans(spotlight_lane_lists(layout));
}

std::optional<SpotlightTab::LanePlans> SpotlightTab::lane_plans(const LaneLists& lists) {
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

SpotlightTab::LanePlans SpotlightTab::demo_plans() {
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

void SpotlightTab::render_plans(const LanePlans& plans, bool demo) {
    ++_render_generation;  // a render still coming in turns is replaced
    for (size_t i = 0; i < plans.size(); ++i) {
        QList<QWidget*> cards;
        for (const SpotlightCardSpec& spec : plans[i].cards) cards << make_card(spec);
        _all_rows[int(i)]->set_cards(cards, plans[i].loop, plans[i].group, plans[i].copies);
    }
    _showing_demo = demo;
    rendered();
}

void SpotlightTab::render_in_turns(std::shared_ptr<const LanePlans> plans, bool demo, int generation,
                                   size_t lane, QList<QPointer<QWidget>> built) {
    if (generation != _render_generation) {
        for (const QPointer<QWidget>& card : built) delete card.data();
        return;
    }
    const LanePlan& plan = (*plans)[lane];
    const size_t end =
        std::min(plan.cards.size(), size_t(built.size()) + std::max<size_t>(1, _timings.cards_per_turn));
    for (size_t i = size_t(built.size()); i < end; ++i) {
        // Made in the lane's strip and kept hidden until the lane takes it:
        // moved there later, each card's own style sheet was worked out
        // again, all of a lane's cards in one turn.
        QWidget* card = make_card(plan.cards[i], _all_rows[int(lane)]->track);
        card->hide();
        // Styled here, in its own turn, not all at once when the lane takes them.
        card->ensurePolished();
        built << card;
    }
    if (size_t(built.size()) == plan.cards.size()) {
        QList<QWidget*> cards;
        for (const QPointer<QWidget>& card : built) cards << card.data();
        _all_rows[int(lane)]->set_cards(cards, plan.loop, plan.group, plan.copies);
        built.clear();
        if (++lane == plans->size()) {
            _showing_demo = demo;
            rendered();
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

void SpotlightTab::_render_rows_from_layout(const Json& layout) {
    if (std::optional<LanePlans> plans = layout_plans(layout))
        render_plans(*plans, false);
    else
        _render_mock_rows();
}

void SpotlightTab::_render_mock_rows() {
    render_plans(demo_plans(), true);
}

void SpotlightTab::rendered() {
    ++_render_count;
    // A reload replaces about a hundred cards; without this the freed
    // memory of each stays resident.
    _heap_release_timer->start();
    // New cards start their slideshows; out of sight they wait for the show.
    if (!page_in_sight()) {
        _set_rows_running(false);
        _set_card_slides_paused(true);
    }
    _queue_sidebar_alignment();
}

QWidget* SpotlightTab::make_card(const SpotlightCardSpec& spec, QWidget* parent) {
    auto* card = new SpotlightBentoCard(spec, _card_timings, parent ? parent : this);
    QPointer<SpotlightBentoCard> guarded(card);
    connect(card, &SpotlightBentoCard::clicked, this,
            [this, guarded](const QVariant& payload) { _on_mock_card_clicked(payload, guarded.data()); });
    connect(card, &SpotlightBentoCard::tag_clicked, this, &SpotlightTab::_scroll_to_tag_row);
    return card;
}

// ---------------------------------------------------------------- clicks

SpotlightEditorialPost SpotlightTab::_build_mock_post(const QVariant& payload) {
    return ostrevan::_build_mock_post(spotlight_variant_to_json(payload));
}

void SpotlightTab::_on_mock_card_clicked(const QVariant& payload, SpotlightBentoCard* sender) {
    if (payload.typeId() != QMetaType::QVariantMap) return;
    if (_transition_busy) return;
    const SpotlightEditorialPost post = _build_mock_post(payload);
    if (sender) {
        _open_article_with_card_transition(sender, post);
        return;
    }
    _article_page->set_post(post);
    _switch_page_smooth(_article_page);
    _article_page->focus_default();
    _set_rows_running(false);
    _set_card_slides_paused(true);
}

void SpotlightTab::_scroll_to_tag_row(const QString& tag) {
    SpotlightAutoRow* row = _topic_rows.value(tag.trimmed().toLower(), nullptr);
    if (!row) return;
    if (_stack->currentWidget() == _article_page) _show_feed_page();
    QScrollBar* bar = _feed_scroll->verticalScrollBar();
    const int top = row->mapTo(_feed_content, QPoint(0, 0)).y() - 6;
    const int target = std::clamp(top, 0, std::max(0, bar->maximum()));
    if (bar->value() == target) return;
    auto* anim = new QPropertyAnimation(bar, "value", this);
    anim->setStartValue(bar->value());
    anim->setEndValue(target);
    anim->setDuration(_timings.scaled(_timings.tag_scroll_ms));
    anim->setEasingCurve(QEasingCurve::InOutCubic);
    _tag_scroll_anim = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void SpotlightTab::_switch_page_smooth(QWidget* target) {
    if (!target || _stack->currentWidget() == target) return;
    _stack->setCurrentWidget(target);
    if (_page_fade_anim) _page_fade_anim->stop();
    auto* effect = new QGraphicsOpacityEffect(target);
    effect->setOpacity(0.0);
    target->setGraphicsEffect(effect);
    auto* anim = new QPropertyAnimation(effect, "opacity", this);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(_timings.scaled(_timings.page_fade_ms));
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> page(target);
    QPointer<QGraphicsOpacityEffect> own(effect);
    connect(anim, &QPropertyAnimation::finished, this, [page, own] {
        if (page && own && page->graphicsEffect() == own) page->setGraphicsEffect(nullptr);
    });
    _page_fade_anim = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void SpotlightTab::_show_feed_page() {
    if (_transition_busy) return;
    _switch_page_smooth(_feed_page);
    if (SpotlightBentoCard* card = _last_transition_card.data()) {
        card->lock_width(card->base_width());
        recompute_later(_find_row_for_card(card));
    }
    _restore_all_card_visibility();
    _restore_all_row_visibility();
    _clear_transition_locks();
    _set_card_slides_paused(false);
    _active_transition_row = nullptr;
    _transition_scroll_start.reset();
    _set_rows_running(true);
    setFocus(Qt::OtherFocusReason);
}

void SpotlightTab::_set_rows_running(bool running) {
    for (SpotlightAutoRow* row : std::as_const(_all_rows)) row->set_running(running);
}

void SpotlightTab::_queue_sidebar_alignment() {
    if (host) host->align_sidebar_with_spotlight();
}

void SpotlightTab::recompute_later(SpotlightAutoRow* row) {
    if (!row) return;
    QTimer::singleShot(0, row, &SpotlightAutoRow::_recompute_scroll_bounds);
}

// ---------------------------------------------------------------- events

bool SpotlightTab::page_in_sight() const {
    // isVisible() stays true while the window is minimised: the show and
    // hide events, spontaneous ones included, and the window's state decide.
    return _page_shown && !(window()->windowState() & Qt::WindowMinimized);
}

bool SpotlightTab::window_holds_lanes() const {
    const QWidget* top = window();
    if (top->windowState() & Qt::WindowMinimized) return true;
    // A page that is its own window (a test, a benchmark) is shown as it is.
    if (top != this && !top->isActiveWindow()) return true;
    const QWindow* handle = top->windowHandle();
    return handle && !handle->isExposed();
}

void SpotlightTab::update_lane_hold() {
    const bool hold = window_holds_lanes();
    for (SpotlightAutoRow* row : std::as_const(_all_rows)) row->set_suspended(hold);
}

void SpotlightTab::watch_window() {
    QWindow* handle = window()->windowHandle();
    if (handle == _watched_window) return;
    if (_watched_window) _watched_window->removeEventFilter(this);
    _watched_window = handle;
    if (handle) handle->installEventFilter(this);
}

bool SpotlightTab::eventFilter(QObject* watched, QEvent* event) {
    // A covered or unmapped window is no longer exposed: nothing of the
    // lanes' motion could be seen.
    if (watched == _watched_window && event->type() == QEvent::Expose)
        QTimer::singleShot(0, this, &SpotlightTab::update_lane_hold);
    return QWidget::eventFilter(watched, event);
}

void SpotlightTab::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) update_lane_hold();
}

void SpotlightTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _page_shown = true;
    watch_window();
    update_lane_hold();
    QTimer::singleShot(0, this, &SpotlightTab::_load_rows_from_cms);
    // Back in sight with the feed showing: the lanes and slideshows go on.
    if (!_transition_busy && _stack->currentWidget() == _feed_page) {
        _set_card_slides_paused(false);
        _set_rows_running(true);
    }
}

void SpotlightTab::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _page_shown = false;
    _set_rows_running(false);
    _set_card_slides_paused(true);
}

void SpotlightTab::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && _stack->currentWidget() == _article_page) {
        _on_article_back_requested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace ostrevan
