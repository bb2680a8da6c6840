/*
 * Builds the page as a two-page stack, lanes and article, and routes signals between the feed, the
 * lanes and the transition. A click on a card goes from the feed to card_clicked, which hands it
 * to the transition or, with no sending card, fades the article in directly. Two separate brakes
 * act on the lanes: set_running follows which page shows and whether it is shown at all, while
 * set_suspended follows the state of the window. While the transition is busy, clicks and plain
 * page switches are dropped, so it alone moves the stack's pages.
 */
#include "manager/spotlight/ui/spotlight_tab.h"

#include "manager/app/ui/page_host.h"
#include "manager/spotlight/spotlight_layout.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_feed.h"
#include "manager/spotlight/ui/spotlight_lanes.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "manager/spotlight/ui/spotlight_transition.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace ostrevan {

using detail::SpotlightAutoRow;
using detail::SpotlightBentoCard;

SpotlightTab::SpotlightTab(PageHost* page_host) : SpotlightTab(page_host, Options{}) {}

// The order of construction matters: the feed is handed the lanes, and the transition takes the
// stack, the lanes and the article, so those must exist first.
SpotlightTab::SpotlightTab(PageHost* page_host, Options options)
    : QWidget(page_host ? page_host->page_parent() : nullptr), _host(page_host), _timings(options.timings) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _stack = new QStackedWidget(this);
    outer->addWidget(_stack, 1);

    _lanes = new detail::SpotlightLanes(_timings, options.card_timings, this);
    _article = new detail::SpotlightArticleView(this, _timings.article_width_settle_ms);
    connect(_article, &detail::SpotlightArticleView::back_requested, this, &SpotlightTab::back_requested);
    _stack->addWidget(_lanes);
    _stack->addWidget(_article);
    _stack->setCurrentWidget(_lanes);

    _feed = new detail::SpotlightFeed(_host, _lanes, _timings, options.card_timings, this);
    connect(_feed, &detail::SpotlightFeed::rendered, this, &SpotlightTab::rendered);
    connect(_feed, &detail::SpotlightFeed::card_clicked, this, &SpotlightTab::card_clicked);
    connect(_feed, &detail::SpotlightFeed::tag_clicked, this, &SpotlightTab::scroll_to_tag);

    // Sight is passed as a callback, so the transition gets the state at the moment it asks, not
    // the one at construction.
    _transition = new detail::SpotlightTransition(
        {this, _stack, _lanes, _article}, _timings, [this] { return page_in_sight(); }, this);
    connect(_transition, &detail::SpotlightTransition::plain_back_wanted, this,
            &SpotlightTab::show_feed_page);

    // The first render waits for the window: inside the splash's hand-over
    // it would hold the window back by its length.
    // A page shown with the window has reloaded on its show by then.
    if (_host)
        _host->after_window_shown(this, [this] {
            if (_feed->reload_serial() == 0) _feed->reload();
        });
    else
        QTimer::singleShot(0, _feed, &detail::SpotlightFeed::reload);
}

// As a child, the transition would otherwise be deleted by the base destructor along with the
// stack and its pages. Deleting it here also takes it off the child list, so it is not deleted
// twice.
SpotlightTab::~SpotlightTab() {
    // Ended before the lanes and the article it moves go.
    delete _transition;
}

SpotlightAutoRow* SpotlightTab::first_lane() const {
    return _lanes->row(0);
}

QScrollArea* SpotlightTab::feed_scroll() const {
    return _lanes->scroll();
}

void SpotlightTab::rendered() {
    // New cards start their slideshows; out of sight they wait for the show.
    if (!page_in_sight()) {
        _lanes->set_running(false);
        set_slides_paused(true);
    }
    if (_host) _host->align_sidebar_with_spotlight();
}

// ---------------------------------------------------------------- clicks

void SpotlightTab::card_clicked(const QVariant& payload, SpotlightBentoCard* sender) {
    // A payload that is not a map is dropped before anything is converted or switched.
    if (payload.typeId() != QMetaType::QVariantMap) return;
    if (_transition->busy()) return;
    const SpotlightEditorialPost post = _build_mock_post(spotlight_variant_to_json(payload));
    // With a sender the transition takes over from here. The lines below serve a click without a
    // card to animate from, and so stop the lanes and slideshows themselves.
    if (sender) {
        _transition->open(sender, post);
        return;
    }
    _article->set_post(post);
    switch_page_smooth(_article);
    _article->focus_default();
    _lanes->set_running(false);
    set_slides_paused(true);
}

void SpotlightTab::scroll_to_tag(const QString& tag) {
    // A tag without a lane is ignored before the page switches, so an open article stays open.
    if (!_lanes->row_for_topic(tag)) return;
    if (_stack->currentWidget() == _article) show_feed_page();
    _lanes->scroll_to_tag(tag);
}

void SpotlightTab::switch_page_smooth(QWidget* target) {
    // Asking for the current page does nothing, so a repeated call cannot restart its fade.
    if (!target || _stack->currentWidget() == target) return;
    _stack->setCurrentWidget(target);
    // DeleteWhenStopped frees the stopped animation, and the QPointer then clears itself.
    if (_page_fade_anim) _page_fade_anim->stop();
    auto* effect = new QGraphicsOpacityEffect(target);
    effect->setOpacity(0.0);
    target->setGraphicsEffect(effect);
    auto* anim = new QPropertyAnimation(effect, "opacity", this);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(_timings.scaled(_timings.page_fade_ms));
    anim->setEasingCurve(QEasingCurve::OutCubic);
    // A later fade on the same page replaces this effect, and Qt deletes the old one. The guarded
    // pointers and the comparison let a finished fade remove only its own effect.
    QPointer<QWidget> page(target);
    QPointer<QGraphicsOpacityEffect> own(effect);
    connect(anim, &QPropertyAnimation::finished, this, [page, own] {
        if (page && own && page->graphicsEffect() == own) page->setGraphicsEffect(nullptr);
    });
    _page_fade_anim = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void SpotlightTab::show_feed_page() {
    if (_transition->busy()) return;
    switch_page_smooth(_lanes);
    _transition->settle_on_feed();
    _lanes->set_running(true);
    // Brings the keyboard focus back from the article, which is no longer the current page.
    setFocus(Qt::OtherFocusReason);
}

void SpotlightTab::back_requested() {
    _transition->back();
}

void SpotlightTab::set_slides_paused(bool paused) {
    _lanes->set_slides_paused(paused);
}

// ---------------------------------------------------------------- events

bool SpotlightTab::page_in_sight() const {
    // isVisible() stays true while the window is minimised: the show and
    // hide events, spontaneous ones included, and the window's state decide.
    return _page_shown && !(window()->windowState() & Qt::WindowMinimized);
}

// Stricter than page_in_sight: a page shown in an inactive window counts as in sight, yet its
// lanes are held. Before the native window exists there is no handle, and exposure then holds
// nothing.
bool SpotlightTab::window_holds_lanes() const {
    const QWidget* top = window();
    if (top->windowState() & Qt::WindowMinimized) return true;
    // A page that is its own window (a test, a benchmark) is shown as it is.
    if (top != this && !top->isActiveWindow()) return true;
    const QWindow* handle = top->windowHandle();
    return handle && !handle->isExposed();
}

// Sets only the hold, so releasing it does not restart lanes that set_running(false) stopped.
void SpotlightTab::update_lane_hold() {
    _lanes->set_suspended(window_holds_lanes());
}

// Called on each show, because the page may by then belong to another native window. The filter
// moves to the new handle, and an unchanged handle returns early.
void SpotlightTab::watch_window() {
    QWindow* handle = window()->windowHandle();
    if (handle == _watched_window) return;
    if (_watched_window) _watched_window->removeEventFilter(this);
    _watched_window = handle;
    if (handle) handle->installEventFilter(this);
}

// Only observes: the event is passed on, and the check runs on a later turn of the event loop,
// once the expose event has been delivered.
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
    // Queued, so the reload starts after this show event has been handled. It happens on every
    // show, not just the first.
    QTimer::singleShot(0, _feed, &detail::SpotlightFeed::reload);
    // Back in sight with the feed showing: the lanes and slideshows go on.
    if (!_transition->busy() && _stack->currentWidget() == _lanes) {
        set_slides_paused(false);
        _lanes->set_running(true);
    }
}

void SpotlightTab::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _page_shown = false;
    _lanes->set_running(false);
    set_slides_paused(true);
}

void SpotlightTab::keyPressEvent(QKeyEvent* event) {
    // Escape leads back only from the article; on the lanes it goes to the base class like any
    // other key.
    if (event->key() == Qt::Key_Escape && _stack->currentWidget() == _article) {
        back_requested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace ostrevan
