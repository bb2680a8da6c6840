// The Workflows page's user cards: only those near the visible part are
// built, a slice at a time in the page's turns, and released again when the
// user scrolls far from them; the rest hold their places as gaps.

#include "manager/workflows/ui/workflows_tab.h"

#include "manager/workflows/ui/collapsible_section.h"
#include "manager/workflows/ui/workflow_card.h"
#include "manager/workflows/ui/workflows_tab_parts.h"
#include "manager/workflows/workflow_meta.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>

namespace ostrevan {

using workflows_page::show_report_texts;

namespace {

// The layout of a group of user cards. The layouts above ask each group
// its height (and its least height) for the same few widths again and
// again in every pass; Qt's box layout keeps one width only, and the least
// height none, so every pass measured every card on the page again. The
// answers hold until the group is invalidated, as Qt's own do.
class CardGroupLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    int heightForWidth(int width) const override { return measured(width).height; }
    int minimumHeightForWidth(int width) const override { return measured(width).minimum; }
    void invalidate() override {
        known_.fill(Measure{});
        QVBoxLayout::invalidate();
    }

private:
    struct Measure {
        int width = -1;
        int height = 0;
        int minimum = 0;
    };
    const Measure& measured(int width) const {
        for (const Measure& known : known_) {
            if (known.width == width) return known;
        }
        Measure& slot = known_[next_];
        next_ = (next_ + 1) % known_.size();
        slot = {width, QVBoxLayout::heightForWidth(width), 0};
        // Qt's least height asks heightForWidth() again: the slot answers it.
        slot.minimum = QVBoxLayout::minimumHeightForWidth(width);
        return slot;
    }
    mutable std::array<Measure, 4> known_{};
    mutable std::size_t next_ = 0;
};

}  // namespace

bool WorkflowsTab::settled() const {
    return listing_reported_ && pending_user_cards() == 0 && !window_due_ && outgoing_groups_.empty() &&
           retiring_.empty();
}

std::size_t WorkflowsTab::pending_user_cards() const {
    if (!user_) return 0;
    std::size_t pending = 0;
    for (const std::size_t index : user_->queue) {
        const UserGroup& group = user_->groups[index];
        pending += group.end - group.first - group.ready;
    }
    return pending;
}

void WorkflowsTab::remember_height(UserRow& row) {
    // The height a shown card has now, for the place it leaves.
    if (!row.card || !row.card->isVisible() || row.card->height() <= 0) return;
    // At its width now (see release_group()).
    const int measured = row.card->width() > 0 ? row.card->heightForWidth(row.card->width()) : -1;
    row.height = measured > 0 ? measured : row.card->height();
    if (row.height_key) known_heights_[row.height_key] = row.height;
}

int WorkflowsTab::placeholder_height(const UserGroup& group) const {
    const int spacing = std::max(0, user_section->content_layout()->spacing());
    int height = 0;
    for (std::size_t i = group.first; i < group.end; ++i) {
        const int known = user_->rows[i]->height;
        height += (known > 0 ? known : estimated_card_height_) + (i > group.first ? spacing : 0);
    }
    return height;
}

void WorkflowsTab::build_user_card(UserGroup& group, UserRow& row) {
    // A Setup save or a version change after the listing began (or after
    // the row was last read) is newer than the row's report: that card is
    // worked out again here.
    const QString path = row.path;
    const bool stale = !path.isEmpty() && changed_since(path, row.read_at_change);
    if (stale && row.report) {
        row.report = fresh_report(path);
        row.status.reset();
    }
    row.read_at_change = card_changes_;
    auto* card = new WorkflowCard(
        row.entry(), user_->bridge, group.widget,
        [this](const Json& entry) { _open_local_workflow_in_comfy(entry); },
        [this](WorkflowCard* c) { _open_workflow_setup(c); },
        // Until its texts come the card offers nothing that needs a mapping
        // (and does not work the mapping out itself, here).
        row.report           ? std::optional<bool>(row.report->ready)
        : row.report_pending ? std::optional<bool>(false)
                             : std::nullopt,
        // The listing read the sidecar's version on its worker, unless the
        // workflow changed since.
        !stale);
    if (row.report && card->workflow_file()) {
        show_report_texts(card, path, *row.report);
    }
    if (row.status) card->set_status_badge(row.status->first, row.status->second);
    if (stale) {
        const QString display = _workflow_display_name_from_sidecar(_load_workflow_mapping_sidecar(path));
        if (!display.isEmpty()) card->set_display_name(display);
    }
    // Qt asks for each new widget to be polished once this turn is over,
    // outside its slice: that is a step of its own (polish_user_card()).
    QCoreApplication::removePostedEvents(card, QEvent::PolishRequest);
    for (QWidget* part : card->findChildren<QWidget*>())
        QCoreApplication::removePostedEvents(part, QEvent::PolishRequest);
    // Kept hidden until its group is complete: the group is shown as one.
    card->hide();
    group.layout->addWidget(card);
    row.card = card;
    const std::shared_ptr<UserRow> shared = user_->rows[group.first + group.built];
    card_rows_[card] = shared;
    track_card(card, row.state_index);
    cards[row.page_index].widget = card;
    cards[row.page_index].workflow_card = card;
    ++group.built;
}

void WorkflowsTab::polish_user_card(UserGroup& group, UserRow& row) {
    // Polished here, in a step of its own within a slice: the first card a
    // theme styles costs several cards' time, and left to the next layout
    // pass the cards of several slices would be polished in one stretch.
    if (row.card) row.card->ensurePolished();
    ++group.polished;
}

void WorkflowsTab::measure_user_card(UserGroup& group, UserRow& row) {
    WorkflowCard* card = row.card;
    const QMargins margins = user_section->content_layout()->contentsMargins();
    const int width = user_section->content()->width() - margins.left() - margins.right();
    if (card && width > 0) {
        row.height = card->heightForWidth(width);
        if (row.height > 0) {
            estimated_card_height_ = row.height;
            if (row.height_key) known_heights_[row.height_key] = row.height;
            // Laid out here at the size it will have, and its size hints
            // asked (which measure its texts at other widths): left to the
            // turn that shows the group, all of that came there, for eight
            // cards at once.
            card->resize(width, row.height);
            if (QLayout* inner = card->layout()) inner->activate();
            (void)card->sizeHint();
            (void)card->minimumSizeHint();
        }
    }
    ++group.ready;
}

void WorkflowsTab::complete_group(std::size_t index) {
    UserGroup& group = user_->groups[index];
    group.complete = true;
    listing_shown_ = true;
    // A group above the visible part that comes out taller or shorter than
    // the place it held would move what the user looks at: the page
    // scrolls by the difference.
    const int held = group.widget->height();
    const bool above = scroll_ && group.widget->isVisible() &&
                       group.widget->mapTo(scroll_->widget(), QPoint(0, 0)).y() + held <=
                           scroll_->verticalScrollBar()->value();
    // Its cards are shown while it is hidden, and it is shown again as one:
    // each card shown into a shown group laid out every layout up to the
    // window again at once, eight times per group.
    const bool shown = group.widget->isVisible();
    if (shown) group.widget->hide();
    for (std::size_t i = group.first; i < group.end; ++i) {
        if (user_->rows[i]->card) user_->rows[i]->card->show();
    }
    group.widget->setMinimumHeight(0);
    group.widget->setMaximumHeight(QWIDGETSIZE_MAX);
    if (shown) group.widget->show();
    if (above) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar* bar = scroll_->verticalScrollBar();
        bar->setValue(bar->value() + group.widget->height() - held);
    }
}

namespace {

// A widget and its descendants in the focus chain, which follow it there
// (they are made with it).
std::vector<QWidget*> focus_block(QWidget* widget) {
    std::vector<QWidget*> block{widget};
    for (QWidget* next = widget->nextInFocusChain(); next != widget && widget->isAncestorOf(next);
         next = next->nextInFocusChain()) {
        block.push_back(next);
    }
    return block;
}

}  // namespace

std::vector<QWidget*> WorkflowsTab::tab_stops(QWidget* card) {
    std::vector<QWidget*> stops;
    for (QWidget* widget : focus_block(card)) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisible())
            stops.push_back(widget);
    }
    return stops;
}

bool WorkflowsTab::focusNextPrevChild(bool next) {
    // Cards are built in the order the user scrolls to them, so Qt's focus
    // chain (the order of making) does not follow the list: from a user
    // card, Tab goes to the next stop in it, else into the card below (the
    // one above for Shift+Tab) when it is built.
    QWidget* focused = QApplication::focusWidget();
    WorkflowCard* card = nullptr;
    for (QWidget* widget = focused; widget && widget != this && !card; widget = widget->parentWidget()) {
        card = qobject_cast<WorkflowCard*>(widget);
    }
    const auto row = card && user_ ? card_rows_.find(card) : card_rows_.end();
    if (row != card_rows_.end() && !user_->rows.empty()) {
        const std::vector<QWidget*> stops = tab_stops(card);
        const auto at = std::find(stops.begin(), stops.end(), focused);
        if (at != stops.end()) {
            if (next && at + 1 != stops.end()) {
                (*(at + 1))->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (!next && at != stops.begin()) {
                (*(at - 1))->setFocus(Qt::BacktabFocusReason);
                return true;
            }
        }
        const std::size_t first_page_index = user_->rows.front()->page_index;
        std::size_t index = row->second->page_index - first_page_index;
        while (next ? index + 1 < user_->rows.size() : index > 0) {
            index = next ? index + 1 : index - 1;
            WorkflowCard* neighbour = user_->rows[index]->card;
            if (!neighbour || !neighbour->isVisible()) break;
            const std::vector<QWidget*> neighbour_stops = tab_stops(neighbour);
            if (neighbour_stops.empty()) continue;
            (next ? neighbour_stops.front() : neighbour_stops.back())
                ->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}

void WorkflowsTab::release_group(std::size_t index) {
    UserGroup& group = user_->groups[index];
    // Its gap holds the place of its cards at the heights they take at their
    // width now (see remember_height()): the group's own geometry can still
    // be that of an earlier width (the scroll bar came after the first cards
    // were laid out), and a stale place moves everything below it once the
    // layout catches up.
    for (std::size_t i = group.first; i < group.first + group.built; ++i) {
        UserRow& row = *user_->rows[i];
        if (!row.card) continue;
        remember_height(row);
        row.set_entry(row.card->wf_info);
        card_state_index_.erase(row.card.data());
        card_rows_.erase(row.card.data());
        row.card->hide();
        retiring_.push_back(row.card.data());
        row.card = nullptr;
        cards[row.page_index].widget = nullptr;
        cards[row.page_index].workflow_card = nullptr;
    }
    group.built = 0;
    group.polished = 0;
    group.ready = 0;
    group.complete = false;
    group.wanted = false;
    // Its place goes back to a gap (the caller restacks the box).
    if (group.widget) {
        group.widget->hide();
        retiring_.push_back(group.widget.data());
    }
    group.widget = nullptr;
    group.layout = nullptr;
    user_->queue.erase(std::remove(user_->queue.begin(), user_->queue.end(), index), user_->queue.end());
    if (!retiring_.empty()) want_turn();
}

void WorkflowsTab::make_group_widget(UserGroup& group) {
    if (group.widget) return;
    auto* widget = new QWidget(user_->box);
    widget->setObjectName(QStringLiteral("workflow_card_group"));
    auto* layout = new CardGroupLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(user_section->content_layout()->spacing());
    group.widget = widget;
    group.layout = layout;
    widget->setFixedHeight(std::max(1, placeholder_height(group)));
}

void WorkflowsTab::restack_groups() {
    if (!user_ || !user_->box) return;
    UserCards& list = *user_;
    QLayout* layout = list.box->layout();
    while (layout->count() > 0) delete layout->takeAt(0);
    const int spacing = std::max(0, layout->spacing());
    std::size_t used = 0;
    for (std::size_t g = 0; g < list.groups.size();) {
        if (list.groups[g].widget) {
            layout->addWidget(list.groups[g].widget);
            ++g;
            continue;
        }
        // A run of groups without widgets: one gap as tall as they would be,
        // with the spacing between them.
        int height = 0;
        for (const std::size_t first = g; g < list.groups.size() && !list.groups[g].widget; ++g) {
            if (g > first) height += spacing;
            list.groups[g].gap = used;
            list.groups[g].gap_offset = height;
            height += placeholder_height(list.groups[g]);
        }
        if (used == list.gaps.size()) {
            auto* gap = new QWidget(list.box);
            gap->setObjectName(QStringLiteral("workflow_card_gap"));
            list.gaps.emplace_back(gap);
        }
        QWidget* gap = list.gaps[used++];
        gap->setFixedHeight(std::max(1, height));
        layout->addWidget(gap);
        if (gap->isHidden()) gap->show();
    }
    // Spare gaps wait hidden for the next restacking.
    for (std::size_t i = used; i < list.gaps.size(); ++i) {
        if (list.gaps[i] && !list.gaps[i]->isHidden()) list.gaps[i]->hide();
    }
}

std::pair<int, int> WorkflowsTab::group_place(const UserGroup& group) const {
    QWidget* page_content = scroll_->widget();
    if (group.widget) return {group.widget->mapTo(page_content, QPoint(0, 0)).y(), group.widget->height()};
    const QWidget* gap = group.gap < user_->gaps.size() ? user_->gaps[group.gap].data() : nullptr;
    const int top = gap ? gap->mapTo(page_content, QPoint(0, 0)).y() : 0;
    return {top + group.gap_offset, placeholder_height(group)};
}

bool WorkflowsTab::build_user_cards(std::chrono::steady_clock::duration budget, std::size_t least,
                                    bool stop_when_shown) {
    using Clock = std::chrono::steady_clock;
    if (!user_) return true;
    UserCards& list = *user_;
    // A card is made, polished and measured in three steps, and a slice
    // stops before the step that would overrun it, not after: the step to
    // come counts at what the dearest of the recent ones of its kind took
    // (the estimate fades slowly, so one cheap step does not let the next
    // slice overrun), and showing a group's cards comes out of the slice
    // too. The estimates are the page's, kept across listings: a listing's
    // first slice knows what a card takes.
    const auto until = Clock::now() + budget - show_cost_;
    std::size_t steps = 0;
    while (!list.queue.empty()) {
        const std::size_t index = list.queue.front();
        UserGroup& group = list.groups[index];
        const std::size_t size = group.end - group.first;
        std::size_t kind = 0;
        if (group.polished < group.built) {
            kind = 1;
        } else if (group.ready < group.polished) {
            kind = 2;
        } else if (group.built >= size) {
            kind = 3;  // all of it is ready: only the showing is left
        }
        if (kind < 3) {
            if (steps >= least && Clock::now() + step_cost_[kind] >= until) break;
            const auto step_started = Clock::now();
            if (kind == 0) {
                build_user_card(group, *list.rows[group.first + group.built]);
            } else if (kind == 1) {
                polish_user_card(group, *list.rows[group.first + group.polished]);
            } else {
                measure_user_card(group, *list.rows[group.first + group.ready]);
            }
            step_cost_[kind] =
                std::max<Clock::duration>(Clock::now() - step_started, step_cost_[kind] * 7 / 8);
            ++steps;
        }
        if (group.ready >= size) {
            list.queue.pop_front();
            const auto show_started = Clock::now();
            complete_group(index);
            show_cost_ = std::max<Clock::duration>(Clock::now() - show_started, show_cost_ * 7 / 8);
            // The cards just shown are laid out and painted after this turn,
            // before the next: that is the rest of this turn's time.
            if (stop_when_shown) break;
        }
    }
    show_user_card_groups();
    if (!list.queue.empty()) return false;
    // Old cards left while these were built are deleted in turns of their own.
    if (!retiring_.empty()) want_turn();
    return true;
}

void WorkflowsTab::schedule_card_window() {
    if (!user_) return;
    window_due_ = true;
    want_turn();
}

void WorkflowsTab::update_card_window() {
    if (!user_ || user_->groups.empty()) return;
    UserCards& list = *user_;
    std::vector<std::size_t> wanted;
    bool released = false;
    QWidget* content = user_section->content();
    const bool seen = content->isVisible() && scroll_ && scroll_->viewport()->height() > 0;
    const int screen = scroll_ ? std::max(1, scroll_->viewport()->height()) : 1;
    const int top = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
    // Out of sight, or with the page at its top, the first cards are
    // wanted: what shows at once when the section is opened or the page
    // is looked at from the start.
    const auto first_rows = [&list, &wanted] {
        const std::size_t rows = std::min(list.rows.size(), page_timings().unseen_cards);
        for (std::size_t g = 0; g < list.groups.size() && list.groups[g].first < rows; ++g)
            wanted.push_back(g);
    };
    if (!seen || top <= screen) first_rows();
    if (seen && list.box && !list.box->isHidden()) {
        // Places are read once the pending layout has been done.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const int view_top = scroll_->verticalScrollBar()->value();
        const int bottom = view_top + screen;
        const int keep = screen * std::max(1, page_timings().release_screens);
        const QWidget* focused = QApplication::focusWidget();
        std::vector<std::pair<int, std::size_t>> close_by;  // distance from the visible part, group
        std::vector<std::size_t> distant;
        for (std::size_t g = 0; g < list.groups.size(); ++g) {
            UserGroup& group = list.groups[g];
            const auto [y, height] = group_place(group);
            const int end = y + height;
            const int distance = end < view_top ? view_top - end : (y > bottom ? y - bottom : 0);
            if (distance <= screen) {
                close_by.emplace_back(distance, g);
            } else if (distance > keep && (group.built > 0 || group.wanted || group.widget) &&
                       !(focused && group.widget && group.widget->isAncestorOf(focused)) &&
                       std::find(wanted.begin(), wanted.end(), g) == wanted.end()) {
                distant.push_back(g);
            }
        }
        for (const std::size_t g : distant) release_group(g);
        released = !distant.empty();
        std::stable_sort(close_by.begin(), close_by.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The nearest first, then the first cards.
        std::vector<std::size_t> ordered;
        for (const auto& item : close_by) ordered.push_back(item.second);
        ordered.insert(ordered.end(), wanted.begin(), wanted.end());
        wanted = std::move(ordered);
    }
    bool restack = released;
    for (const std::size_t g : wanted) {
        UserGroup& group = list.groups[g];
        if (group.wanted) continue;
        group.wanted = true;
        list.queue.push_back(g);
        if (!group.widget) {
            make_group_widget(group);
            restack = true;
        }
    }
    if (restack) restack_groups();
}

void WorkflowsTab::want_turn() {
    // One timer for all of the page's waiting work. Every timer that is due
    // runs in the same pass of the event loop, one after the other, with no
    // input or painting between them: separate timers for the slices, the
    // look at the scrolling and the deletions added up to one long stretch.
    // It waits 1 ms, not 0: started again from its own turn, a zero-time
    // timer often took the next turn too before the program's other timers
    // had theirs, two slices in one stretch.
    if (!turn_) {
        turn_ = new QTimer(this);
        turn_->setSingleShot(true);
        turn_->setTimerType(Qt::PreciseTimer);
        turn_->setInterval(1);
        connect(turn_, &QTimer::timeout, this, &WorkflowsTab::take_turn);
    }
    if (!turn_->isActive()) turn_->start();
}

void WorkflowsTab::take_turn() {
    using Clock = std::chrono::steady_clock;
    const Clock::duration slice = page_timings().slice;
    const auto deadline = Clock::now() + slice;
    const auto left = [&] {
        return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    };
    // The groups a listing replaced leave in a turn of their own: hiding
    // them sends each of their cards a hide event.
    if (!outgoing_groups_.empty()) {
        retire_outgoing_groups();
        want_turn();
        return;
    }
    if (window_due_) {
        window_due_ = false;
        update_card_window();
    }
    if (pending_user_cards() > 0) {
        // A look at the scrolling that took the slice leaves the cards to
        // the next turn; old cards go within the slice's time too, once the
        // listing's first cards are on the page: until then they wait.
        if (slice == Clock::duration::zero() || left() > Clock::duration::zero()) {
            if (!retiring_.empty() && listing_shown_) delete_retiring(left() / 2);
            // Only a turn with its whole slice ahead builds a card whatever
            // it costs (else a card dearer than a slice never comes); any
            // other stops before a card that would overrun the slice.
            const bool whole_slice = left() * 8 >= slice * 7;
            // What was built moved the places below it: look again.
            if (build_user_cards(left(), whole_slice ? 1 : 0, true)) window_due_ = true;
        }
    } else if (!retiring_.empty()) {
        delete_retiring(left());
    }
    if (!window_due_ && pending_user_cards() == 0) report_listing();
    if (window_due_ || pending_user_cards() > 0 || !retiring_.empty()) want_turn();
}

void WorkflowsTab::retire_outgoing_groups() {
    if (outgoing_groups_.empty()) return;
    for (const QPointer<QWidget>& group : outgoing_groups_) {
        if (!group) continue;
        group->hide();
        // Its cards go one by one, before it: deleting the box deletes them
        // all in one turn.
        for (WorkflowCard* card : group->findChildren<WorkflowCard*>()) retiring_.emplace_back(card);
        retiring_.push_back(group);
    }
    outgoing_groups_.clear();
    want_turn();
    show_user_card_groups();
}

void WorkflowsTab::show_user_card_groups() {
    // Old and new cards are never on screen together.
    if (!outgoing_groups_.empty() || !user_) return;
    if (user_->box && user_->box->isHidden()) user_->box->show();
}

void WorkflowsTab::delete_retiring(std::chrono::steady_clock::duration budget) {
    // Deleting a card takes it out of its section's layout as well.
    const auto until = std::chrono::steady_clock::now() + budget;
    while (!retiring_.empty()) {
        delete retiring_.front().data();
        retiring_.pop_front();
        if (std::chrono::steady_clock::now() >= until) break;
    }
}

void WorkflowsTab::finish_user_cards() {
    retire_outgoing_groups();
    if (pending_user_cards() == 0) return;
    build_user_cards(std::chrono::hours(1));
    // The next turn finds no card left and reports the listing.
    want_turn();
}

}  // namespace ostrevan
