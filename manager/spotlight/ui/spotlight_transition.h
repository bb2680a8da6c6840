#pragma once

// The flight of a card into the article of the Spotlight page and back:
// the other lanes and cards fade, the card widens, its picture flies to
// the article's hero (and back to the card), and the article's texts fade
// in. Every card and lane is held through a guarded pointer, since a render
// may replace all cards while a transition runs.

#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/ui/spotlight_page_timings.h"

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRect>

#include <functional>
#include <optional>

class QAbstractAnimation;
class QGraphicsOpacityEffect;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QStackedWidget;
class QVariantAnimation;
class QWidget;

namespace ostrevan::detail {

class SpotlightArticleView;
class SpotlightAutoRow;
class SpotlightBentoCard;
class SpotlightLanes;
class SpotlightRoundedImage;

class SpotlightTransition : public QObject {
    Q_OBJECT
public:
    // The widgets a transition moves between: the page (whose window holds
    // the flying picture), its stack of the lanes and the article.
    struct Parts {
        QWidget* page = nullptr;
        QStackedWidget* stack = nullptr;
        SpotlightLanes* lanes = nullptr;
        SpotlightArticleView* article = nullptr;
    };
    // `in_sight` tells whether the page can be seen, for lanes to go on.
    SpotlightTransition(Parts parts, const SpotlightPageTimings& timings, std::function<bool()> in_sight,
                        QObject* parent);
    ~SpotlightTransition() override;

    bool busy() const { return _busy; }
    // Opens `post` from `card`; ignored while a transition runs.
    void open(SpotlightBentoCard* card, const SpotlightEditorialPost& post);
    // Back from the article: to the card it came from, or, when that card
    // is gone, through `plain_back_wanted`.
    void back();
    // The feed shown again without a flight: every lane and card as it was.
    void settle_on_feed();

    // What a transition holds, for the page and tests.
    // (The widgets are only declared here: out of line.)
    SpotlightBentoCard* last_card() const;
    SpotlightAutoRow* active_row() const;
    const std::optional<int>& scroll_start() const { return _scroll_start; }
    SpotlightRoundedImage* overlay() const;
    QAbstractAnimation* animation() const;

    // The width a card grows to in `row` (of any width when null).
    static int expanded_card_width(int base_width, SpotlightAutoRow* row);
    // Whether a rectangle is large enough to fly from or to.
    static bool rect_is_usable(const QRect& rect);

signals:
    void plain_back_wanted();

private:
    static int card_center_scroll_target(SpotlightAutoRow* row, QWidget* card,
                                         std::optional<int> future_width);
    static int clamp_scroll_value(SpotlightAutoRow* row, double value);
    void cleanup_overlay();
    void restore_all_card_visibility();
    void restore_all_row_visibility();
    void prepare_article_text_effect();
    void prepare_article_hero_effect();
    void clear_article_text_effect();
    void animate_non_focus_rows_visibility(SpotlightAutoRow* focus, bool hide, int duration_ms,
                                           std::function<void()> done);
    void animate_row_card_visibility(SpotlightAutoRow* row, SpotlightBentoCard* focus, bool hide_others,
                                     bool include_focus, int duration_ms, std::function<void()> done);
    void animate_card_width(SpotlightBentoCard* card, bool expand, SpotlightAutoRow* row,
                            bool center_on_expand, std::optional<int> scroll_target,
                            std::function<void()> done);
    void abandon_forward();
    void end_forward_without_flight(SpotlightBentoCard* card, SpotlightAutoRow* row);
    void forward_flight(QPointer<SpotlightBentoCard> card, QRect source, QPixmap pixmap, QWidget* parent);
    void run_reverse(SpotlightBentoCard* card);
    void reverse_flight(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row, QRect source,
                        QPixmap pixmap, QPointer<QWidget> parent);
    void end_reverse_at_once(SpotlightBentoCard* card, SpotlightAutoRow* row);
    void release();
    void finish_reverse(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row, QPixmap pixmap);
    QWidget* overlay_parent();
    QParallelAnimationGroup* start_overlay_flight(QWidget* parent, const QPixmap& pixmap, const QRect& from,
                                                  const QRect& to, int duration_ms);

    Parts _parts;
    SpotlightPageTimings _timings;
    std::function<bool()> _in_sight;
    bool _busy = false;
    QPointer<SpotlightBentoCard> _last_card;
    QPointer<SpotlightAutoRow> _active_row;
    std::optional<int> _scroll_start;
    QPointer<SpotlightRoundedImage> _overlay;
    QPointer<QAbstractAnimation> _anim;
    QPointer<QVariantAnimation> _card_width_anim;
    QPointer<QParallelAnimationGroup> _card_fade_anim;
    QPointer<QParallelAnimationGroup> _row_visibility_anim;
    QPointer<QPropertyAnimation> _article_scroll_anim;
    QPointer<QGraphicsOpacityEffect> _article_text_effect;
    QPointer<QGraphicsOpacityEffect> _article_hero_effect;
};

}  // namespace ostrevan::detail
