#pragma once

// A carousel lane: whatever widgets it is given, side by side in a
// horizontal strip that drifts slowly without end. The cards come in
// identical copies; the lane keeps its position near the middle copy and
// jumps by one copy's length when it drifts half a copy away, which cannot
// be seen. It holds still under the pointer and lets the wheel move it.

#include "manager/spotlight/ui/spotlight_timings.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QSet>

#include <climits>
#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QTimer;

namespace ostrevan::detail {

class SpotlightAutoRow : public QFrame {
    Q_OBJECT
public:
    struct Options {
        QString title;
        QString subtitle;
        int direction = 1;
        double speed_px = 0.75;
        bool show_meta = true;
        SpotlightTimings timings = {};
        SpotlightClock clock = {};  // the steady clock when empty
    };
    explicit SpotlightAutoRow(QWidget* parent = nullptr);
    explicit SpotlightAutoRow(Options options, QWidget* parent = nullptr);
    ~SpotlightAutoRow() override;

    void set_cards(const QList<QWidget*>& cards, bool loop_mode = true,
                   std::optional<int> loop_group_size = std::nullopt, int loop_copy_count = 2);
    void set_running(bool running);
    // Held while the window is minimised, inactive or covered; the lane
    // goes on where it stood once released.
    void set_suspended(bool suspended);
    void set_transition_locked(bool locked);
    void _set_scroll_pos(double value);
    void _recompute_scroll_bounds();
    // One motion step, as the timer runs it.
    void step();
    // The feed around the lane scrolled or changed size: once the lane
    // comes into sight or leaves it, its cards are told.
    void feed_moved();

    QScrollArea* scroll = nullptr;
    QWidget* track = nullptr;
    QHBoxLayout* track_layout = nullptr;  // the cards in order
    QLabel* title_lbl = nullptr;
    QLabel* subtitle_lbl = nullptr;

    // Read by the page and tests.
    int direction() const { return _direction; }
    double speed_pps() const { return _speed_pps; }
    int loop_span() const { return _loop_span; }
    double loop_anchor() const { return _loop_anchor; }
    bool loop_mode() const { return _loop_mode; }
    double scroll_pos() const { return _scroll_pos; }
    bool hovered() const { return _hover_active; }
    bool drifting() const;
    // Whether any of the strip lies inside its window, not clipped away by
    // a scrolled feed.
    bool in_sight() const;
    bool transition_locked() const { return _transition_locked; }
    bool suspended() const { return _suspended; }
    // The colour the lane's strip paints between and behind its cards.
    QColor backdrop() const;
    int step_interval_ms() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double now() const { return _clock(); }
    void register_target(QWidget* widget);
    void register_tree(QWidget* widget);
    int measure_loop_span(int fallback) const;
    void queue_remeasure(int ms);
    void on_value_changed(int value);
    void _wrap_near_edges();
    int bar_max() const;
    int bar_value() const;
    bool can_drift() const;
    bool may_drift() const;
    void update_timer();
    void stop_drift();
    void update_backdrop();
    // Tells each card whether it is in or near sight, so that it keeps a
    // still picture of itself while the lane moves it.
    void update_card_views();

    SpotlightTimings _timings;
    SpotlightClock _clock;
    int _direction = 1;
    double _speed_pps = 90.0;
    int _loop_span = 0;
    double _loop_anchor = 0.0;
    int _loop_copy_count = 2;
    int _loop_group_size = 0;
    bool _loop_mode = false;
    double _scroll_pos = 0.0;
    double _last_tick = 0.0;
    bool _hover_active = false;
    bool _scroll_initialized = false;
    bool _adjusting_scrollbar = false;
    bool _transition_locked = false;
    bool _running = true;
    bool _shown = false;  // between a show and a hide event, spontaneous ones included
    bool _suspended = false;
    QSet<QObject*> _input_targets;
    bool _drifting = false;  // stepped by the lanes' shared clock
    static constexpr int kViewSweepPx = 32;
    int _viewed_at = INT_MIN / 2;        // the position the cards were last told about
    bool _viewed_in_sight = false;       // whether the lane was in sight then
    QTimer* _remeasure_timer = nullptr;  // the one later re-measure waiting
};

}  // namespace ostrevan::detail
