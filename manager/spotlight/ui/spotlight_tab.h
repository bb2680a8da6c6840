#pragma once

// The Spotlight page: four lanes of drifting cards filled from the
// service's layout (or built-in demo rows without it), and the article view
// that a card opens through an animated transition. The transitions live in
// spotlight_transitions.cpp.

#include "manager/app/json.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_layout.h"
#include "manager/spotlight/ui/spotlight_page_timings.h"
#include "manager/spotlight/ui/spotlight_row.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QRect>
#include <QVariant>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QGraphicsOpacityEffect;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVariantAnimation;
class QWindow;
class QAbstractAnimation;

namespace ostrevan {

class PageHost;

namespace detail {
class SpotlightArticleView;
class SpotlightBentoCard;
class SpotlightRoundedImage;
}  // namespace detail

class SpotlightTab : public QWidget {
    Q_OBJECT
public:
    struct Options {
        SpotlightPageTimings timings = {};
        SpotlightTimings card_timings = {};  // cards and lanes
    };
    explicit SpotlightTab(PageHost* host);
    SpotlightTab(PageHost* host, Options options);
    ~SpotlightTab() override;

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;

    detail::SpotlightAutoRow* mixed_row = nullptr;
    detail::SpotlightAutoRow* content_row = nullptr;
    detail::SpotlightAutoRow* updates_row = nullptr;
    detail::SpotlightAutoRow* workflows_row = nullptr;
    QList<detail::SpotlightAutoRow*> _all_rows;
    QMap<QString, detail::SpotlightAutoRow*> _topic_rows;

    QStackedWidget* _stack = nullptr;
    QWidget* _feed_page = nullptr;
    detail::SpotlightArticleView* _article_page = nullptr;
    QScrollArea* _feed_scroll = nullptr;
    QWidget* _feed_content = nullptr;
    QTimer* _refresh_timer = nullptr;

    void _load_rows_from_cms();
    void _render_rows_from_layout(const Json& layout);
    void _render_mock_rows();
    static SpotlightEditorialPost _build_mock_post(const QVariant& payload);
    // `sender` is the card that emitted the click, when one did.
    void _on_mock_card_clicked(const QVariant& payload, detail::SpotlightBentoCard* sender = nullptr);
    void _scroll_to_tag_row(const QString& tag);
    void _switch_page_smooth(QWidget* target);
    void _show_feed_page();
    void _set_rows_running(bool running);
    void _queue_sidebar_alignment();

    // Transitions.
    void _open_article_with_card_transition(detail::SpotlightBentoCard* card,
                                            const SpotlightEditorialPost& post);
    void _on_article_back_requested();
    void _run_reverse_transition_to_card(detail::SpotlightBentoCard* card);

    detail::SpotlightAutoRow* _find_row_for_card(QWidget* card) const;
    QList<detail::SpotlightBentoCard*> _row_cards(detail::SpotlightAutoRow* row) const;
    static QGraphicsOpacityEffect* _ensure_card_opacity_effect(QWidget* card);
    static QRect _widget_global_rect(QWidget* widget);
    static QRect _map_global_rect_to_parent(const QRect& rect, QWidget* parent);
    static bool _rect_is_usable(const QRect& rect);
    void _cleanup_transition_overlay();
    void _set_row_transition_lock(detail::SpotlightAutoRow* row, bool locked);
    void _clear_transition_locks();
    void _set_card_slides_paused(bool paused);
    void _restore_all_card_visibility();
    void _restore_all_row_visibility();
    void _prepare_article_text_effect();
    void _prepare_article_hero_effect();
    void _clear_article_text_effect();
    void _animate_non_focus_rows_visibility(detail::SpotlightAutoRow* focus, bool hide, int duration_ms,
                                            std::function<void()> done);
    void _animate_row_card_visibility(detail::SpotlightAutoRow* row, detail::SpotlightBentoCard* focus,
                                      bool hide_others, bool include_focus, int duration_ms,
                                      std::function<void()> done);
    static int _expanded_card_width(int base_width, detail::SpotlightAutoRow* row);
    static int _card_center_scroll_target(detail::SpotlightAutoRow* row, QWidget* card,
                                          std::optional<int> future_width);
    static int _clamp_scroll_value(detail::SpotlightAutoRow* row, double value);
    void _animate_card_width(detail::SpotlightBentoCard* card, bool expand, detail::SpotlightAutoRow* row,
                             bool center_on_expand, std::optional<int> scroll_target,
                             std::function<void()> done);

    // Transition state.
    bool _transition_busy = false;
    QPointer<detail::SpotlightBentoCard> _last_transition_card;
    QPointer<detail::SpotlightAutoRow> _active_transition_row;
    std::optional<int> _transition_scroll_start;
    QPointer<detail::SpotlightRoundedImage> _transition_overlay;
    QPointer<QAbstractAnimation> _transition_anim;
    QPointer<QVariantAnimation> _card_width_anim;
    QPointer<QParallelAnimationGroup> _card_fade_anim;
    QPointer<QParallelAnimationGroup> _row_visibility_anim;
    QPointer<QPropertyAnimation> _article_scroll_anim;
    QPointer<QPropertyAnimation> _page_fade_anim;
    QPointer<QPropertyAnimation> _tag_scroll_anim;
    QPointer<QGraphicsOpacityEffect> _article_text_effect;
    QPointer<QGraphicsOpacityEffect> _article_hero_effect;

    // Read by tests: renders so far, and the reload whose answer counts.
    int render_count() const { return _render_count; }
    int heap_releases() const { return _heap_releases; }
    bool showing_demo_rows() const { return _showing_demo; }
    int reload_serial() const { return _reload_serial; }
    const SpotlightPageTimings& timings() const { return _timings; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool page_in_sight() const;
    bool window_holds_lanes() const;
    void update_lane_hold();
    void watch_window();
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
    std::optional<LanePlans> layout_plans(const Json& layout);  // none for a layout without lanes
    std::optional<LanePlans> lane_plans(const LaneLists& lists);
    LanePlans demo_plans();
    void render_plans(const LanePlans& plans, bool demo);
    void render_in_turns(std::shared_ptr<const LanePlans> plans, bool demo, int generation, size_t lane,
                         QList<QPointer<QWidget>> built);
    void apply_layout_answer(int serial, const LaneLists& lists);
    void rendered();
    QWidget* make_card(const SpotlightCardSpec& spec, QWidget* parent = nullptr);
    void abandon_forward_transition();
    void end_forward_without_flight(detail::SpotlightBentoCard* card, detail::SpotlightAutoRow* row);
    void forward_flight(QPointer<detail::SpotlightBentoCard> card, QRect source, QPixmap pixmap,
                        QWidget* parent);
    void reverse_flight(QPointer<detail::SpotlightBentoCard> card, QPointer<detail::SpotlightAutoRow> row,
                        QRect source, QPixmap pixmap, QPointer<QWidget> parent);
    void end_reverse_at_once(detail::SpotlightBentoCard* card, detail::SpotlightAutoRow* row);
    void _release_transition();
    void finish_reverse(QPointer<detail::SpotlightBentoCard> card, QPointer<detail::SpotlightAutoRow> row,
                        QPixmap pixmap);
    void recompute_later(detail::SpotlightAutoRow* row);
    QWidget* overlay_parent();
    QParallelAnimationGroup* start_overlay_flight(QWidget* parent, const QPixmap& pixmap, const QRect& from,
                                                  const QRect& to, int duration_ms);

    SpotlightPageTimings _timings;
    SpotlightTimings _card_timings;
    int _reload_serial = 0;
    int _render_count = 0;
    int _render_generation = 0;  // a render in turns goes on only while it is the latest
    int _heap_releases = 0;
    QTimer* _heap_release_timer = nullptr;
    bool _showing_demo = false;
    bool _page_shown = false;  // between a show and a hide event, spontaneous ones included
    QPointer<QWindow> _watched_window;
};

}  // namespace ostrevan
