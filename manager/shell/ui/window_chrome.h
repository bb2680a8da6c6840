#pragma once

// The frameless window's own chrome: the title bar with its window buttons,
// the icon sidebar that switches the pages, the column that widens it while
// the pointer is over it, and the alignment of the sidebar's first button
// with the first card of the Spotlight page.

#include "manager/shell/ui/chrome_platform.h"

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractScrollArea;
class QLayout;
class QPainter;
class QPropertyAnimation;
class QPushButton;
class QSvgRenderer;
class QTimer;
class QVBoxLayout;

namespace ostrevan {

class BridgeManager;
class PageArea;

// Timings of the chrome; tests shorten them.
struct ChromeTimings {
    int collapse_delay_ms = 100;
    int width_animation_ms = 700;
    // The alignment attempts after each request, and the waits before a retry.
    std::vector<int> alignment_schedule_ms = {0, 60, 180, 420, 900, 1500, 2400};
    int alignment_retry_no_target_ms = 220;
    int alignment_retry_not_ready_ms = 160;
};
ChromeTimings& chrome_timings();

namespace detail {

// The maximise button's look for a window state: glyph and tool tip.
struct MaximizeButtonLook {
    QString glyph;
    QString tool_tip;
};
MaximizeButtonLook maximize_button_look(const ChromePlatform& platform, Qt::WindowStates state);
// The state the maximise toggle moves a window in `state` to.
Qt::WindowStates toggled_window_state(const ChromePlatform& platform, Qt::WindowStates state);

class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(BridgeManager* window);
    // Any top-level widget can be served (the gallery and the tests use a
    // plain one).
    explicit TitleBar(QWidget* window);

    // Glyph and tool tip of the maximise button follow the window state.
    void _update_maximize_button();
    // Maximised and normal (full screen and normal on macOS).
    void toggle_maximized();

    ChromePlatform platform = chrome_platform();
    QPushButton* minimize_button() const { return btn_min_; }
    QPushButton* maximize_button() const { return btn_max_; }
    QPushButton* close_button() const { return btn_close_; }
    bool dragging() const { return drag_offset_.has_value(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QPointer<QWidget> window_;
    std::optional<QPoint> drag_offset_;
    bool system_move_tried_ = false;
    QPushButton* btn_min_ = nullptr;
    QPushButton* btn_max_ = nullptr;
    QPushButton* btn_close_ = nullptr;
};

// One painted entry of the sidebar: a glyph (or a painted icon) and, while
// the sidebar is wide, the page name.
class SidebarButton : public QWidget {
    Q_OBJECT
public:
    // Called with the painter, the checked flag and the button's height.
    using IconPainter = std::function<void(QPainter&, bool, int)>;

    SidebarButton(const QString& icon_glyph, const QString& label, QWidget* parent = nullptr,
                  IconPainter icon_painter = {});

    void setChecked(bool checked);
    bool isChecked() const { return checked_; }
    void set_icon(const QString& glyph);
    void set_label(const QString& text);
    const QString& icon_glyph() const { return glyph_; }
    const QString& label() const { return label_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool checked_ = false;
    QString glyph_;
    QString label_;
    IconPainter icon_painter_;
};

class IconSidebar : public QWidget {
    Q_OBJECT
    // The width animation drives this: read as the minimum width, written
    // as the fixed width.
    Q_PROPERTY(int fixedWidth READ fixed_width WRITE set_fixed_width)
public:
    static constexpr int COLLAPSED_WIDTH = 44;
    static constexpr int EXPANDED_WIDTH = 200;

    explicit IconSidebar(QWidget* parent = nullptr, bool enable_spotlight = true);

    // Checks the button at index and unchecks the others, without emitting;
    // -1 unchecks all.
    void set_current(int index);
    int current_index() const { return current_; }
    int updates_index() const { return updates_index_; }
    void set_balance_label(const QString& text);
    void set_engine_running(bool running);
    void expand();
    void collapse();
    bool is_expanded() const { return expanded_; }
    bool is_animating() const;

    int fixed_width() const { return minimumWidth(); }
    void set_fixed_width(int width) { setFixedWidth(width); }

    // The buttons from top to bottom; a button's position is its page's
    // index in the main window's page stack.
    const QList<QPointer<SidebarButton>>& buttons() const { return buttons_; }
    SidebarButton* button(int index) const;
    // Indices of the pages' buttons; -1 for a page without one.
    int spotlight_index() const { return spotlight_index_; }
    int engine_index() const { return engine_index_; }
    int applications_index() const { return applications_index_; }
    int workflows_index() const { return workflows_index_; }
    int balance_index() const { return balance_index_; }
    int account_index() const { return account_index_; }

signals:
    void page_changed(int index);

private:
    void select(int index);
    void animate_to(int width);

    QList<QPointer<SidebarButton>> buttons_;
    int current_ = 0;
    bool enable_spotlight_ = false;
    int spotlight_index_ = -1;
    int engine_index_ = -1;
    int applications_index_ = -1;
    int workflows_index_ = -1;
    int updates_index_ = -1;
    int balance_index_ = -1;
    int account_index_ = -1;
    bool expanded_ = false;
    QTimer* collapse_timer_ = nullptr;
    QPropertyAnimation* width_anim_ = nullptr;
};

// The sidebar's column: expands the sidebar while the pointer is over it.
class HoverColumn : public QWidget {
    Q_OBJECT
public:
    explicit HoverColumn(IconSidebar* sidebar, QWidget* parent = nullptr);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPointer<IconSidebar> sidebar_;
};

// The product logo (ostrevan_logo.svg in the two places of the application
// images), or nothing when no valid file is found. Looked up afresh each call.
std::unique_ptr<QSvgRenderer> _find_ostrevan_logo_renderer();

// What one alignment attempt reads, found afresh for every attempt.
struct SpotlightAlignment {
    bool enabled = false;
    QPointer<QWidget> window;
    QPointer<IconSidebar> sidebar;
    QPointer<QWidget> spotlight_page;
    QPointer<QWidget> main_area;
    QPointer<QVBoxLayout> column_layout;
    // The Spotlight page's first lane with its card layout and scroll area;
    // absent while the page has none.
    QPointer<QWidget> lane;
    QPointer<QLayout> track_layout;
    QPointer<QAbstractScrollArea> scroll;
    // The page's vertical feed: the lane is measured as if it stood at the
    // feed's top, so a render while the feed is scrolled down moves nothing.
    QPointer<QAbstractScrollArea> feed_scroll;
};
using SpotlightAlignmentSource = std::function<SpotlightAlignment()>;

// Schedules the attempts of chrome_timings().alignment_schedule_ms, each
// with 8 retries; nothing when the source reports Spotlight disabled. The
// timers end with `context`.
void queue_spotlight_alignment(QObject* context, const SpotlightAlignmentSource& source);
// One attempt: moves the sidebar column's top margin so that the first
// button's top meets the first card's (or the lane viewport's) top.
void align_with_spotlight_top(QObject* context, const SpotlightAlignmentSource& source, int retries);

// The main window's entry points: the same, reading the page area's members;
// the timers end with the area's window.
void queue_sidebar_spotlight_alignment(PageArea* area);
void align_sidebar_icons_with_spotlight_top(PageArea* area, int retries = 8);

}  // namespace detail
}  // namespace ostrevan
