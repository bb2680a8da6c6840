#pragma once

// The feed side of the Spotlight page: the four lanes in a vertical scroll,
// which lane a tag leads to, and the lanes' motion and their cards'
// slideshows switched as one.

#include "manager/spotlight/ui/spotlight_page_timings.h"
#include "manager/spotlight/ui/spotlight_timings.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QWidget>

class QPropertyAnimation;
class QScrollArea;

namespace ostrevan::detail {

class SpotlightAutoRow;
class SpotlightBentoCard;

class SpotlightLanes : public QWidget {
    Q_OBJECT
public:
    // `page` is the widget whose visibility decides whether slideshows may
    // run: this one is hidden whenever the article is shown.
    SpotlightLanes(const SpotlightPageTimings& timings, const SpotlightTimings& card_timings, QWidget* page,
                   QWidget* parent = nullptr);

    // Mix, news, training and artist, in the order they stand.
    const QList<SpotlightAutoRow*>& rows() const { return _rows; }
    SpotlightAutoRow* row(int index) const { return _rows.value(index); }
    // The lane a tag leads to; null for an unknown tag.
    SpotlightAutoRow* row_for_topic(const QString& tag) const;
    QScrollArea* scroll() const { return _scroll; }
    QWidget* content() const { return _content; }
    QPropertyAnimation* tag_scroll_animation() const;

    // Scrolls the feed to the lane of a tag; an unknown tag does nothing.
    void scroll_to_tag(const QString& tag);
    void set_running(bool running);
    void set_suspended(bool suspended);
    // Out of sight the slideshows stay paused, whatever is asked.
    void set_slides_paused(bool paused);
    void set_transition_locked(SpotlightAutoRow* row, bool locked);
    void clear_transition_locks();

    static SpotlightAutoRow* row_of(QWidget* card);
    static QList<SpotlightBentoCard*> cards_of(SpotlightAutoRow* row);
    // Bounds of a lane whose cards changed width, measured once the
    // layout has settled.
    static void recompute_later(SpotlightAutoRow* row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SpotlightPageTimings _timings;
    QWidget* _page = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _content = nullptr;
    QList<SpotlightAutoRow*> _rows;
    QMap<QString, SpotlightAutoRow*> _topic_rows;
    QPointer<QPropertyAnimation> _tag_scroll_anim;
};

}  // namespace ostrevan::detail
