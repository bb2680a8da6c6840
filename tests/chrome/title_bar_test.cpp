/*
 * Checks the window's title bar: which glyph, tip and next state its maximize button derives from
 * the window state and the platform, and how mouse input on the bar and its buttons changes the
 * window. The rules are tested as free functions against a table. The other tests build a Window,
 * a shown top-level widget with the bar along its top, send it clicks or hand-made mouse events,
 * and read back the window's state, position or visibility. The platform is a field of the bar, so
 * the macOS behaviour can be tested on another host.
 */
#include "manager/shell/ui/window_chrome.h"
#include "tests/support/test_home.h"

#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using detail::TitleBar;

// Only the enlarge rule differs from the default platform; the other fields keep their defaults.
ChromePlatform mac() {
    ChromePlatform p;
    p.enlarge_is_fullscreen = true;
    return p;
}

// Each platform has one state that counts as enlarged: full screen where enlarge_is_fullscreen is
// set, maximised elsewhere. In that state the button offers Restore and toggles to no state at
// all; in the other states it offers to enlarge. So a full-screen window off macOS still shows
// Maximize, and a window both minimised and maximised counts as enlarged, with both flags dropped
// by the toggle.
TEST(TitleBarRules, MaximizeButtonLookAndToggleFollowTheWindowState) {
    struct Case {
        bool macos;
        Qt::WindowStates state;
        const char* glyph;
        const char* tip;
        Qt::WindowStates toggled;
    };
    const Case cases[] = {
        {false, Qt::WindowNoState, "\u25A1", "Maximize", Qt::WindowMaximized},
        {false, Qt::WindowMaximized, "\u2752", "Restore", Qt::WindowNoState},
        {false, Qt::WindowMinimized, "\u25A1", "Maximize", Qt::WindowMaximized},
        {false, Qt::WindowMinimized | Qt::WindowMaximized, "\u2752", "Restore", Qt::WindowNoState},
        {false, Qt::WindowFullScreen, "\u25A1", "Maximize", Qt::WindowMaximized},
        {true, Qt::WindowNoState, "\u25A1", "Fullscreen", Qt::WindowFullScreen},
        {true, Qt::WindowFullScreen, "\u2752", "Restore", Qt::WindowNoState},
        {true, Qt::WindowMaximized, "\u25A1", "Fullscreen", Qt::WindowFullScreen},
    };
    for (const Case& c : cases) {
        const ChromePlatform p = c.macos ? mac() : ChromePlatform{};
        SCOPED_TRACE(testing::Message() << "macos=" << c.macos << " state=" << int(c.state));
        const detail::MaximizeButtonLook look = detail::maximize_button_look(p, c.state);
        EXPECT_EQ(look.glyph, QString::fromUtf8(c.glyph));
        EXPECT_EQ(look.tool_tip, QString::fromUtf8(c.tip));
        EXPECT_EQ(detail::toggled_window_state(p, c.state), c.toggled);
    }
}

// The bar is a child of the window it controls and is deleted with it. No layout is involved, so
// the geometry is set by hand to span the full 900 px width.
struct Window {
    QWidget window;
    TitleBar* bar = new TitleBar(&window);
    Window() {
        window.resize(900, 600);
        bar->setGeometry(0, 0, 900, 44);
        window.move(100, 100);
        window.show();
    }
};

// sendEvent delivers before it returns, so a test can check the effect on its next line. The
// global position follows from where the widget is at that moment. button is the one that caused
// the event and held is the set still down, which is why moves pass NoButton and a release leaves
// its own button out of held.
void send_mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons held) {
    const QPointF at(local);
    QMouseEvent event(type, at, w->mapToGlobal(at), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

TEST(TitleBar, ButtonsNamesAndTips) {
    Window w;
    EXPECT_EQ(w.bar->objectName(), QStringLiteral("titlebar"));
    EXPECT_EQ(w.bar->height(), 44);
    struct Expect {
        QPushButton* button;
        const char* name;
        const char* text;
        const char* tip;
    };
    for (const Expect& e : {Expect{w.bar->minimize_button(), "titlebar_btn", "\u2212", "Minimize"},
                            Expect{w.bar->maximize_button(), "titlebar_btn", "\u25A1", "Maximize"},
                            Expect{w.bar->close_button(), "titlebar_close", "\u00D7", "Close"}}) {
        EXPECT_EQ(e.button->objectName(), QString::fromLatin1(e.name));
        EXPECT_EQ(e.button->text(), QString::fromUtf8(e.text));
        EXPECT_EQ(e.button->toolTip(), QString::fromUtf8(e.tip));
        EXPECT_EQ(e.button->size(), QSize(30, 30));
    }
    // Right to left: close at the right end.
    EXPECT_LT(w.bar->minimize_button()->x(), w.bar->maximize_button()->x());
    EXPECT_LT(w.bar->maximize_button()->x(), w.bar->close_button()->x());
}

TEST(TitleBar, MaximizeButtonTogglesAndFollowsOutsideChanges) {
    Window w;
    QTest::mouseClick(w.bar->maximize_button(), Qt::LeftButton);
    EXPECT_TRUE(w.window.windowState().testFlag(Qt::WindowMaximized));
    // Glyph and tip have to be right as soon as the click returns, without a call to the update
    // from here.
    EXPECT_EQ(w.bar->maximize_button()->text(), QStringLiteral("\u2752"));
    EXPECT_EQ(w.bar->maximize_button()->toolTip(), QStringLiteral("Restore"));

    QTest::mouseClick(w.bar->maximize_button(), Qt::LeftButton);
    EXPECT_FALSE(w.window.windowState().testFlag(Qt::WindowMaximized));
    EXPECT_EQ(w.bar->maximize_button()->text(), QStringLiteral("\u25A1"));
    EXPECT_EQ(w.bar->maximize_button()->toolTip(), QStringLiteral("Maximize"));

    // A change made by the system: the window calls the update.
    w.window.setWindowState(Qt::WindowMaximized);
    w.bar->_update_maximize_button();
    EXPECT_EQ(w.bar->maximize_button()->toolTip(), QStringLiteral("Restore"));
}

TEST(TitleBar, OnMacosTheButtonGoesFullScreen) {
    Window w;
    w.bar->platform = mac();
    // The platform was replaced after the bar had been built, so the button's look has to be
    // worked out again before it says Fullscreen.
    w.bar->_update_maximize_button();
    EXPECT_EQ(w.bar->maximize_button()->toolTip(), QStringLiteral("Fullscreen"));
    QTest::mouseClick(w.bar->maximize_button(), Qt::LeftButton);
    EXPECT_TRUE(w.window.windowState().testFlag(Qt::WindowFullScreen));
    EXPECT_EQ(w.bar->maximize_button()->text(), QStringLiteral("\u2752"));
    EXPECT_EQ(w.bar->maximize_button()->toolTip(), QStringLiteral("Restore"));
}

TEST(TitleBar, DoubleClickOnTheBarTogglesAndASecondRestores) {
    Window w;
    // Either button toggles on a double-click: the right one maximises here and the left one
    // restores.
    send_mouse(w.bar, QEvent::MouseButtonDblClick, QPoint(200, 20), Qt::RightButton, Qt::RightButton);
    EXPECT_TRUE(w.window.windowState().testFlag(Qt::WindowMaximized));
    send_mouse(w.bar, QEvent::MouseButtonDblClick, QPoint(200, 20), Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(w.window.windowState().testFlag(Qt::WindowMaximized));
    EXPECT_EQ(w.bar->maximize_button()->toolTip(), QStringLiteral("Maximize"));
}

TEST(TitleBar, LeftDragMovesTheWindowRightPressDoesNot) {
    Window w;
    const QPoint start = w.window.pos();

    send_mouse(w.bar, QEvent::MouseButtonPress, QPoint(200, 20), Qt::RightButton, Qt::RightButton);
    EXPECT_FALSE(w.bar->dragging());
    // The right button is still held during this move, yet the window must stay, because its press
    // began no drag.
    send_mouse(w.bar, QEvent::MouseMove, QPoint(260, 50), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(w.window.pos(), start);
    send_mouse(w.bar, QEvent::MouseButtonRelease, QPoint(260, 50), Qt::RightButton, Qt::NoButton);

    // Where the platform cannot move the window itself (offscreen here), the
    // bar moves it by the pointer's offset.
    send_mouse(w.bar, QEvent::MouseButtonPress, QPoint(200, 20), Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(w.bar->dragging());
    // The offset from the window's corner to the pointer is fixed at the press. For a frameless
    // window at (100, 100), grab is (300, 120) and the offset (200, 20).
    const QPoint grab = w.bar->mapToGlobal(QPoint(200, 20));
    const QPoint offset = grab - start;
    for (const QPoint to : {QPoint(240, 30), QPoint(300, 70)}) {
        // Worked out anew in each round, because the bar travels with the window. Continuing the
        // example, (240, 30) is globally (340, 130) and puts the window at (140, 110); from there
        // (300, 70) is (440, 180) and puts it at (240, 160).
        const QPoint global = w.bar->mapToGlobal(to);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(global), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(w.bar, &move);
        EXPECT_EQ(w.window.pos(), global - offset);
    }
    send_mouse(w.bar, QEvent::MouseButtonRelease, QPoint(300, 70), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(w.bar->dragging());
    const QPoint after = w.window.pos();
    // The move still reports a held left button, so it is the ended drag, not the button mask,
    // that keeps the window in place.
    send_mouse(w.bar, QEvent::MouseMove, QPoint(10, 10), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w.window.pos(), after) << "no drag after the release";
}

TEST(TitleBar, MinimizeAndCloseReachTheWindow) {
    Window w;
    QTest::mouseClick(w.bar->minimize_button(), Qt::LeftButton);
    EXPECT_TRUE(w.window.windowState().testFlag(Qt::WindowMinimized));
    // Clears the minimised state and shows the window again, so that the close click has a visible
    // window to act on.
    w.window.showNormal();
    QTest::mouseClick(w.bar->close_button(), Qt::LeftButton);
    EXPECT_FALSE(w.window.isVisible());
}

}  // namespace
}  // namespace ostrevan
