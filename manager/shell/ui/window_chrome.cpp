/*
 * Provides the parts around the main window's pages: a title bar that moves and enlarges the
 * window, and a sidebar of painted buttons that widens under the pointer. HoverColumn turns enter
 * and leave into expand() and collapse(), and a button press goes through select() to
 * page_changed. The last part lines the first sidebar button up with the first Spotlight card: it
 * measures both on screen, changes the column's top margin and measures again. These attempts run
 * on timers, because the geometry is not known until the pages are laid out, and they fetch their
 * widgets anew through a source function.
 */
#include "manager/shell/ui/window_chrome.h"

#include "manager/app/app_context.h"
#include "manager/app/rich_text.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/shell/ui/page_area.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "manager/spotlight/ui/spotlight_tab.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace ostrevan {

ChromeTimings& chrome_timings() {
    static ChromeTimings timings;
    return timings;
}

namespace detail {

namespace {

const QColor ACCENT(0xFE, 0x2E, 0x09);
const QColor DIM(0x66, 0x66, 0x66);
const QColor CHECKED_BG(0x1e, 0x1e, 0x1e);
const QColor CHECKED_LABEL(0xd0, 0xd0, 0xd0);
// The icon is centred in this fixed width and not in the button's, so it stays in place while the
// sidebar widens.
constexpr int ICON_COLUMN = 44;
constexpr int LOGO_SIZE = 16;
constexpr int LABEL_MIN_BUTTON_WIDTH = 70;

bool is_enlarged(const ChromePlatform& platform, Qt::WindowStates state) {
    return platform.enlarge_is_fullscreen ? state.testFlag(Qt::WindowFullScreen)
                                          : state.testFlag(Qt::WindowMaximized);
}

}  // namespace

MaximizeButtonLook maximize_button_look(const ChromePlatform& platform, Qt::WindowStates state) {
    if (is_enlarged(platform, state)) return {QStringLiteral("\u2752"), QStringLiteral("Restore")};
    return {QStringLiteral("\u25A1"),
            platform.enlarge_is_fullscreen ? QStringLiteral("Fullscreen") : QStringLiteral("Maximize")};
}

// Uses the same test as maximize_button_look(), so the button's text and its effect agree. Where
// enlarging means full screen, a window that is merely maximised does not count as enlarged: the
// next click takes it to full screen, and the one after that back to normal.
Qt::WindowStates toggled_window_state(const ChromePlatform& platform, Qt::WindowStates state) {
    if (is_enlarged(platform, state)) return Qt::WindowNoState;
    return platform.enlarge_is_fullscreen ? Qt::WindowFullScreen : Qt::WindowMaximized;
}

// ---------------------------------------------------------------- title bar

TitleBar::TitleBar(BridgeManager* window) : TitleBar(static_cast<QWidget*>(window)) {}

TitleBar::TitleBar(QWidget* window) : QWidget(window), window_(window) {
    setObjectName(QStringLiteral("titlebar"));
    // A plain QWidget subclass paints its style-sheet background only when asked.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(44);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 10, 0);
    layout->setSpacing(8);
    // The stretch comes before the buttons and pushes them to the right edge; they then stand in
    // the order of the make() calls.
    layout->addStretch(1);

    auto make = [&](const QString& text, const char* name, const QString& tip) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setFixedSize(30, 30);
        b->setToolTip(plain_tool_tip(tip));
        // A click on a title bar button must not take the keyboard focus from the page.
        b->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(b);
        return b;
    };
    btn_min_ = make(QStringLiteral("\u2212"), "titlebar_btn", QStringLiteral("Minimize"));
    // Glyph and tooltip depend on the platform and the window state; _update_maximize_button()
    // sets them at the end of the constructor.
    btn_max_ = make(QStringLiteral("\u25A1"), "titlebar_btn", QString());
    btn_close_ = make(QStringLiteral("\u00D7"), "titlebar_close", QStringLiteral("Close"));

    connect(btn_min_, &QPushButton::clicked, this, [this] {
        if (window_) window_->showMinimized();
    });
    connect(btn_max_, &QPushButton::clicked, this, &TitleBar::toggle_maximized);
    connect(btn_close_, &QPushButton::clicked, this, [this] {
        if (window_) window_->close();
    });
    _update_maximize_button();
}

void TitleBar::_update_maximize_button() {
    const MaximizeButtonLook look = maximize_button_look(
        platform, window_ ? window_->windowState() : Qt::WindowStates(Qt::WindowNoState));
    btn_max_->setText(look.glyph);
    btn_max_->setToolTip(plain_tool_tip(look.tool_tip));
}

void TitleBar::toggle_maximized() {
    if (!window_) return;
    const Qt::WindowStates next = toggled_window_state(platform, window_->windowState());
    if (next.testFlag(Qt::WindowFullScreen)) {
        window_->showFullScreen();
    } else if (next.testFlag(Qt::WindowMaximized)) {
        window_->showMaximized();
    } else {
        window_->showNormal();
    }
    _update_maximize_button();
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && window_) {
        // The distance from the window's corner to the pointer, kept for the whole drag. With the
        // window at (400, 10) and a press at (500, 20) it is (100, 10); a move to (530, 60) then
        // places the window at (430, 50).
        drag_offset_ = event->globalPosition().toPoint() - window_->pos();
        system_move_tried_ = false;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    if (drag_offset_ && (event->buttons() & Qt::LeftButton) && window_) {
        // The window manager moves the window where it can (needed where a
        // client may not place its own windows, and it keeps snapping);
        // asked on the first move so that a double click still arrives.
        if (!system_move_tried_) {
            // One attempt per press: if the system refuses, the rest of the drag moves the window
            // by hand.
            system_move_tried_ = true;
            QWindow* handle = window_->windowHandle();
            if (handle && handle->startSystemMove()) {
                // From here the system has the drag; clearing the offset keeps later move events
                // from moving the window as well.
                drag_offset_.reset();
                event->accept();
                return;
            }
        }
        window_->move(event->globalPosition().toPoint() - *drag_offset_);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
    drag_offset_.reset();
    QWidget::mouseReleaseEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    // Without an offset, moving the pointer with the button still down does not drag the window
    // that has just changed its size.
    drag_offset_.reset();
    toggle_maximized();
    event->accept();
}

// ----------------------------------------------------------- sidebar button

SidebarButton::SidebarButton(const QString& icon_glyph, const QString& label, QWidget* parent,
                             IconPainter icon_painter)
    : QWidget(parent), glyph_(icon_glyph), icon_painter_(std::move(icon_painter)) {
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    setProperty("checked", false);
    set_label(label);
}

void SidebarButton::setChecked(bool checked) {
    checked_ = checked;
    setProperty("checked", checked);
    // Qt does not apply style-sheet rules again when a dynamic property changes; unpolish and
    // polish make it look at "checked" anew.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void SidebarButton::set_icon(const QString& glyph) {
    glyph_ = glyph;
    update();
}

void SidebarButton::set_label(const QString& text) {
    label_ = text.trimmed();
    // The tooltip names the button while it is too narrow to show its label.
    setToolTip(plain_tool_tip(label_));
    update();
}

void SidebarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (checked_) {
        p.setPen(Qt::NoPen);
        p.setBrush(CHECKED_BG);
        p.drawRoundedRect(QRectF(rect().adjusted(2, 2, -2, -2)), 8, 8);
    }
    if (icon_painter_) {
        // The icon painter may change pen, brush or font; save and restore keep that from the
        // label drawn below.
        p.save();
        icon_painter_(p, checked_, height());
        p.restore();
    } else {
        // The down arrow gets a smaller font, and its rectangle starts 2 px higher at the same
        // height, which lifts the centred glyph by 2 px.
        const bool arrow = glyph_ == QStringLiteral("\u2193");
        QFont f(QStringLiteral("Arial"));
        f.setPointSize(arrow ? 15 : 21);
        p.setFont(f);
        p.setPen(checked_ ? ACCENT : DIM);
        p.drawText(QRect(0, arrow ? -2 : 0, ICON_COLUMN, height()), Qt::AlignCenter, glyph_);
    }
    // The label appears partway through the widening. It starts at x = 48 and leaves 12 px free on
    // the right: a 200 px button gives it 140 px, from 48 to 188.
    if (width() > LABEL_MIN_BUTTON_WIDTH) {
        QFont f = p.font();
        f.setPointSize(11);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(checked_ ? CHECKED_LABEL : DIM);
        p.drawText(QRect(48, 0, width() - 60, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
    }
}

void SidebarButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        event->accept();
        // The button acts on the press, without waiting for the release.
        emit clicked();
        return;
    }
    // An ignored press goes on to the parent widget.
    event->ignore();
}

// ------------------------------------------------------------------ sidebar

namespace {

// Paints the product logo: its own colours on the shown page, a grey
// silhouette otherwise; nothing without a logo.
void paint_account_logo(QPainter& p, bool checked, int height) {
    const std::unique_ptr<QSvgRenderer> renderer = _find_ostrevan_logo_renderer();
    if (!renderer) return;
    // Renders in device pixels to stay sharp: at a ratio of 2 the image has 32 × 32 pixels, while
    // the painter below still works in 16 × 16 units.
    const qreal ratio = std::max<qreal>(1.0, p.device() ? p.device()->devicePixelRatioF() : 1.0);
    QImage image(QSize(LOGO_SIZE, LOGO_SIZE) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        // The inner block ends this painter before the image is drawn, as an image should not be
        // read while it is painted on.
        QPainter ip(&image);
        ip.setRenderHint(QPainter::Antialiasing);
        renderer->render(&ip, QRectF(0, 0, LOGO_SIZE, LOGO_SIZE));
        if (!checked) {
            // SourceIn keeps the transparency already in the image and replaces the colour, so the
            // fill turns the logo into a grey silhouette and leaves the background clear.
            ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
            ip.fillRect(QRectF(0, 0, LOGO_SIZE, LOGO_SIZE), DIM);
        }
    }
    // In a button 40 px high the logo lands at (14, 12).
    p.drawImage(QPointF((ICON_COLUMN - LOGO_SIZE) / 2, (height - LOGO_SIZE) / 2), image);
}

}  // namespace

IconSidebar::IconSidebar(QWidget* parent, bool enable_spotlight)
    : QWidget(parent), enable_spotlight_(enable_spotlight) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(COLLAPSED_WIDTH);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 10, 0, 10);
    layout->setSpacing(2);

    auto add = [&](int& index, const QString& glyph, const QString& label,
                   SidebarButton::IconPainter painter = {}) {
        // The size before the append is the new button's position. With Spotlight, Engine gets 1
        // and Account 6; without it they get 0 and 5, so pages have to be addressed through these
        // members and not by fixed numbers.
        index = static_cast<int>(buttons_.size());
        auto* b = new SidebarButton(glyph, label, this, std::move(painter));
        buttons_.append(b);
        layout->addWidget(b);
        // The lambda copies the number itself, although index is a reference here; it stays valid
        // after add() returns.
        connect(b, &SidebarButton::clicked, this, [this, index] { select(index); });
    };
    if (enable_spotlight_) add(spotlight_index_, QStringLiteral("\u25CB"), QStringLiteral("Spotlight"));
    add(engine_index_, QStringLiteral("\u25B8"), QStringLiteral("Engine"));
    add(applications_index_, QStringLiteral("\u2726"), QStringLiteral("Applications"));
    add(workflows_index_, QStringLiteral("\u2261"), QStringLiteral("Workflows"));
    add(updates_index_, QStringLiteral("\u2193"), QStringLiteral("Updates"));
    layout->addStretch(1);
    add(balance_index_, QStringLiteral("\u2601"), QStringLiteral("Balance"));
    add(account_index_, QString(), QStringLiteral("Account"), paint_account_logo);
    // Sets the look alone; no page_changed goes out during construction.
    buttons_.first()->setChecked(true);

    collapse_timer_ = new QTimer(this);
    collapse_timer_->setSingleShot(true);
    connect(collapse_timer_, &QTimer::timeout, this, [this] {
        expanded_ = false;
        animate_to(COLLAPSED_WIDTH);
    });
    // The property is looked up by name at run time, so renaming it would stop the animation
    // without a compile error.
    width_anim_ = new QPropertyAnimation(this, "fixedWidth", this);
    width_anim_->setEasingCurve(QEasingCurve::OutQuart);
}

SidebarButton* IconSidebar::button(int index) const {
    if (index < 0 || index >= buttons_.size()) return nullptr;
    return buttons_.at(index);
}

void IconSidebar::set_current(int index) {
    current_ = index;
    // An index outside the list, such as -1, leaves no button checked.
    for (int i = 0; i < buttons_.size(); ++i) {
        if (buttons_[i]) buttons_[i]->setChecked(i == index);
    }
}

// The way of a user's click: unlike set_current(), it also reports the page, so code that merely
// mirrors a page change should call set_current().
void IconSidebar::select(int index) {
    set_current(index);
    emit page_changed(index);
}

void IconSidebar::set_balance_label(const QString& text) {
    if (SidebarButton* b = button(balance_index_)) b->set_label(text);
}

void IconSidebar::set_engine_running(bool) {
    // One glyph for both states: the Engine page shows the state itself.
    if (SidebarButton* b = button(engine_index_)) b->set_icon(QStringLiteral("\u25B8"));
}

void IconSidebar::expand() {
    // Stops the timer before looking at expanded_: during the collapse delay the sidebar still
    // counts as expanded, and a returning pointer has to cancel the pending collapse.
    collapse_timer_->stop();
    if (expanded_) return;
    expanded_ = true;
    animate_to(EXPANDED_WIDTH);
}

void IconSidebar::collapse() {
    if (!expanded_) return;
    // Waits before narrowing, and expanded_ stays true until the timer fires. Another call in that
    // time starts the delay again.
    collapse_timer_->start(chrome_timings().collapse_delay_ms);
}

bool IconSidebar::is_animating() const {
    return width_anim_->state() == QAbstractAnimation::Running;
}

void IconSidebar::animate_to(int width) {
    width_anim_->stop();
    width_anim_->setDuration(chrome_timings().width_animation_ms);
    // Starts from the present width, so turning round in the middle of an animation does not jump.
    width_anim_->setStartValue(fixed_width());
    width_anim_->setEndValue(width);
    width_anim_->start();
}

// ------------------------------------------------------------- hover column

HoverColumn::HoverColumn(IconSidebar* sidebar, QWidget* parent) : QWidget(parent), sidebar_(sidebar) {
    setObjectName(QStringLiteral("sidebar_col"));
    setAttribute(Qt::WA_StyledBackground);
}

void HoverColumn::enterEvent(QEnterEvent* event) {
    if (sidebar_) sidebar_->expand();
    QWidget::enterEvent(event);
}

void HoverColumn::leaveEvent(QEvent* event) {
    // Moving onto a child widget sends the column no leave event, so the sidebar stays open while
    // the pointer is over its buttons.
    if (sidebar_) sidebar_->collapse();
    QWidget::leaveEvent(event);
}

// --------------------------------------------------------------------- logo

std::unique_ptr<QSvgRenderer> _find_ostrevan_logo_renderer() {
    const AppContext& c = app_context();
    QStringList candidates;
    if (!c.own_files_dir.isEmpty()) candidates << c.own_files_dir + QStringLiteral("/ostrevan_logo.svg");
    if (!c.resource_dir.isEmpty())
        candidates << c.resource_dir + QStringLiteral("/manager/ostrevan_logo.svg");
    for (const QString& path : candidates) {
        // The first candidate that loads wins. A file that exists but is not a valid SVG is passed
        // over for the next one, and null tells the caller to draw no logo.
        if (!QFileInfo(path).isFile()) continue;
        auto renderer = std::make_unique<QSvgRenderer>(path);
        if (renderer->isValid()) return renderer;
    }
    return nullptr;
}

// ---------------------------------------------------------------- alignment

void queue_spotlight_alignment(QObject* context, const SpotlightAlignmentSource& source) {
    if (!source || !source().enabled) return;
    QObject* ctx = context ? context : QCoreApplication::instance();
    // Starts one attempt per delay, each with up to 8 retries of its own. The timers belong to
    // ctx, so destroying the context cancels those still pending.
    for (const int delay : chrome_timings().alignment_schedule_ms) {
        QTimer::singleShot(delay, ctx, [context, source] { align_with_spotlight_top(context, source, 8); });
    }
}

void align_with_spotlight_top(QObject* context, const SpotlightAlignmentSource& source, int retries) {
    if (!source) return;
    // Asked again on every attempt, so widgets replaced since the last one are picked up.
    const SpotlightAlignment a = source();
    if (!a.enabled) return;
    // Missing parts end the attempt without a retry, unlike a missing target further down, which
    // may still appear.
    if (!a.sidebar || !a.spotlight_page || !a.main_area || !a.column_layout) return;
    SidebarButton* first = a.sidebar->button(0);
    if (!first) return;

    QObject* ctx = context ? context : QCoreApplication::instance();
    auto retry = [&](int delay) {
        if (retries <= 0) return;
        QTimer::singleShot(delay, ctx, [context, source, retries] {
            align_with_spotlight_top(context, source, retries - 1);
        });
    };

    // Prefers the first card of the lane. While the lane has no cards, the viewport of its scroll
    // area stands in for it.
    QWidget* target = nullptr;
    if (a.lane) {
        if (a.track_layout && a.track_layout->count() > 0) {
            QLayoutItem* item = a.track_layout->itemAt(0);
            if (item && item->widget()) target = item->widget();
        }
        if (!target && a.scroll) target = a.scroll->viewport();
    }
    if (!target) {
        retry(chrome_timings().alignment_retry_no_target_ms);
        return;
    }

    QWidget* window = a.window ? a.window.data() : a.main_area->window();
    // Hidden widgets, or ones a single pixel wide or high, have not been laid out yet, and their
    // positions would mislead the calculation.
    if (!window->isVisible() || !a.main_area->isVisible() || !target->isVisible() || !first->isVisible() ||
        target->width() <= 1 || target->height() <= 1 || first->height() <= 1) {
        retry(chrome_timings().alignment_retry_not_ready_ms);
        return;
    }

    // Adding the scroll offset makes the result independent of scrolling: a card seen at y = 50
    // with the feed scrolled by 30 counts as 80.
    const int scrolled = a.feed_scroll ? a.feed_scroll->verticalScrollBar()->value() : 0;
    const int t = a.main_area->mapFromGlobal(target->mapToGlobal(QPoint(0, 0))).y() + scrolled;
    const int b = a.main_area->mapFromGlobal(first->mapToGlobal(QPoint(0, 0))).y();
    // A position at or above the top edge is taken as not settled yet. The last attempt, with no
    // retries left, works with the values as they are.
    if ((t <= 0 || b <= 0) && retries > 0) {
        retry(chrome_timings().alignment_retry_not_ready_ms);
        return;
    }
    const int d = t - b;
    // One pixel of difference is accepted, so rounding does not keep the correction going.
    if (d >= -1 && d <= 1) return;

    const QMargins m = a.column_layout->contentsMargins();
    // With the card at 96, the button at 60 and a top margin of 10, d is 36 and the new margin 46.
    // If the clamp leaves the margin as it was, the next line ends the attempts instead of
    // repeating them at the limit.
    const int top = std::clamp(m.top() + d, 0, 260);
    if (top == m.top()) return;
    a.column_layout->setContentsMargins(m.left(), top, m.right(), m.bottom());
    a.column_layout->invalidate();
    // Settle the column now, so the next attempt measures the new place
    // rather than adding the same difference again.
    a.column_layout->activate();
    a.sidebar->updateGeometry();
    a.sidebar->update();
    if (retries > 0) {
        // Measures once more when control returns to the event loop; the chain ends when the two
        // are within a pixel or the retries run out.
        QTimer::singleShot(
            0, ctx, [context, source, retries] { align_with_spotlight_top(context, source, retries - 1); });
    }
}

namespace {

SpotlightAlignment alignment_of(PageArea* w) {
    SpotlightAlignment a;
    if (!w) return a;
    a.enabled = w->spotlight_enabled();
    a.window = w->window();
    a.sidebar = w->_sidebar;
    a.main_area = w->_main_area;
    a.column_layout = w->_sidebar_col_layout;
    if (SpotlightTab* page = w->spotlight_tab) {
        a.spotlight_page = page;
        // A page without a lane leaves these fields unset, which the alignment treats as a target
        // that may come later.
        if (detail::SpotlightAutoRow* lane = page->first_lane()) {
            a.lane = lane;
            a.track_layout = lane->track_layout;
            a.scroll = lane->scroll;
        }
        a.feed_scroll = page->feed_scroll();
    }
    return a;
}

SpotlightAlignmentSource source_for(PageArea* area) {
    // The area can be deleted between two attempts; alignment_of() then gets null instead of a
    // dangling pointer.
    QPointer<PageArea> guarded(area);
    return [guarded] { return alignment_of(guarded.data()); };
}

}  // namespace

void queue_sidebar_spotlight_alignment(PageArea* area) {
    if (!area) return;
    // The window, not the area, is the context of the timers, so they end with the window.
    queue_spotlight_alignment(area->window(), source_for(area));
}

void align_sidebar_icons_with_spotlight_top(PageArea* area, int retries) {
    if (!area) return;
    align_with_spotlight_top(area->window(), source_for(area), retries);
}

}  // namespace detail
}  // namespace ostrevan
