/*
 * Checks the icon sidebar's entries and indices, selection by mouse, widening on hover and the
 * painting of its buttons. Input events are sent straight to the widgets, so nothing has to be
 * shown on screen. Animation lengths come from the shared chrome_timings(), which the fixture
 * resets around each test; a test sets its own values before it moves the sidebar. Painting is
 * checked by rendering a button onto a black image and counting the pixels that changed, and the
 * logo tests first install a context that decides where the image is looked for.
 */
#include "manager/shell/ui/window_chrome.h"
#include "tests/support/test_home.h"

#include <QEnterEvent>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using detail::IconSidebar;
using detail::SidebarButton;

struct Entry {
    const char* glyph;
    const char* label;
};

// The full order of the entries. Without Spotlight the same table is read from index 1, so button
// 0 is Engine.
const Entry kWithSpotlight[] = {{"\u25CB", "Spotlight"}, {"\u25B8", "Engine"},  {"\u2726", "Applications"},
                                {"\u2261", "Workflows"}, {"\u2193", "Updates"}, {"\u2601", "Balance"},
                                {"", "Account"}};

// Delivers only a press, at the widget's centre, with no release: selection has to happen on the
// press. sendEvent returns after the event is handled, so callers can check the result on the next
// line.
void press(QWidget* w, Qt::MouseButton button) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent event(QEvent::MouseButtonPress, at, w->mapToGlobal(at), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

class SidebarTest : public test::HomeTest {
protected:
    void SetUp() override { chrome_timings() = ChromeTimings{}; }
    void TearDown() override { chrome_timings() = ChromeTimings{}; }
};

TEST_F(SidebarTest, EntriesAndIndicesWithAndWithoutSpotlight) {
    for (const bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight ? "with Spotlight" : "without Spotlight");
        IconSidebar sidebar(nullptr, spotlight);
        EXPECT_EQ(sidebar.objectName(), QStringLiteral("sidebar"));
        // Without Spotlight each later entry moves up by one: Updates goes from 4 to 3 and Account
        // from 6 to 5.
        const int offset = spotlight ? 0 : 1;
        ASSERT_EQ(sidebar.buttons().size(), 7 - offset);
        for (int i = 0; i < sidebar.buttons().size(); ++i) {
            const Entry& e = kWithSpotlight[i + offset];
            SidebarButton* b = sidebar.button(i);
            EXPECT_EQ(b->icon_glyph(), QString::fromUtf8(e.glyph)) << i;
            EXPECT_EQ(b->label(), QString::fromUtf8(e.label)) << i;
            EXPECT_EQ(b->toolTip(), QString::fromUtf8(e.label)) << i;
            EXPECT_EQ(b->isChecked(), i == 0) << i;
            EXPECT_EQ(b->property("checked").toBool(), i == 0) << i;
        }
        EXPECT_EQ(sidebar.updates_index(), spotlight ? 4 : 3);
        // -1 stands for an entry that is absent, so callers must not use this index without
        // checking it.
        EXPECT_EQ(sidebar.spotlight_index(), spotlight ? 0 : -1);
        EXPECT_EQ(sidebar.engine_index(), 1 - offset);
        EXPECT_EQ(sidebar.account_index(), 6 - offset);
        EXPECT_EQ(sidebar.current_index(), 0);
        EXPECT_EQ(sidebar.width(), IconSidebar::COLLAPSED_WIDTH);
        EXPECT_FALSE(sidebar.is_expanded());
    }
}

TEST_F(SidebarTest, LeftPressSelectsAndEmitsOtherButtonsDoNothing) {
    IconSidebar sidebar(nullptr, true);
    QSignalSpy spy(&sidebar, &IconSidebar::page_changed);

    press(sidebar.button(3), Qt::RightButton);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(sidebar.button(0)->isChecked());

    press(sidebar.button(3), Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 3);
    EXPECT_EQ(sidebar.current_index(), 3);
    // Selection is exclusive: pressing one button has to uncheck the one before.
    for (int i = 0; i < sidebar.buttons().size(); ++i) EXPECT_EQ(sidebar.button(i)->isChecked(), i == 3) << i;

    // The page already shown emits again: the main window lists the
    // workflows anew on each click.
    press(sidebar.button(3), Qt::LeftButton);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toInt(), 3);
}

TEST_F(SidebarTest, SetCurrentChecksWithoutEmittingAndMinusOneClearsAll) {
    IconSidebar sidebar(nullptr, false);
    QSignalSpy spy(&sidebar, &IconSidebar::page_changed);

    // Updates is at index 3 here, as this sidebar has no Spotlight entry.
    sidebar.set_current(sidebar.updates_index());
    for (int i = 0; i < sidebar.buttons().size(); ++i) EXPECT_EQ(sidebar.button(i)->isChecked(), i == 3) << i;

    sidebar.set_current(-1);
    for (int i = 0; i < sidebar.buttons().size(); ++i) EXPECT_FALSE(sidebar.button(i)->isChecked()) << i;
    // Counted before the press below, so it covers both set_current() calls: changing the page
    // from code must not send page_changed back.
    EXPECT_EQ(spy.count(), 0);

    // A click has to work from the cleared state too; 5 is the last button in this sidebar.
    press(sidebar.button(5), Qt::LeftButton);
    EXPECT_TRUE(sidebar.button(5)->isChecked());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 5);
}

TEST_F(SidebarTest, BalanceLabelIsTrimmedAndEngineGlyphStays) {
    IconSidebar sidebar(nullptr, true);
    // Only the outer blanks and the line break go; the space inside the amount stays.
    sidebar.set_balance_label(QStringLiteral("  $12.50 USD \n"));
    EXPECT_EQ(sidebar.button(sidebar.balance_index())->label(), QStringLiteral("$12.50 USD"));
    EXPECT_EQ(sidebar.button(sidebar.balance_index())->toolTip(), QStringLiteral("$12.50 USD"));
    // An empty balance gives an empty label, with no return to the word "Balance".
    sidebar.set_balance_label(QString());
    EXPECT_EQ(sidebar.button(sidebar.balance_index())->label(), QString());

    for (const bool running : {true, false}) {
        sidebar.set_engine_running(running);
        EXPECT_EQ(sidebar.button(sidebar.engine_index())->icon_glyph(), QStringLiteral("\u25B8")) << running;
    }
}

TEST_F(SidebarTest, HoverExpandsAndLeavingCollapsesAfterTheDelay) {
    chrome_timings().width_animation_ms = 30;
    chrome_timings().collapse_delay_ms = 20;
    QWidget host;
    // Built without a parent because the column takes the sidebar in its constructor. After
    // setParent the host owns the column and the column the sidebar, so both are freed with the
    // host.
    auto* sidebar = new IconSidebar(nullptr, true);
    auto* column = new detail::HoverColumn(sidebar, &host);
    sidebar->setParent(column);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // The hover goes to the column around the sidebar, not to the sidebar itself. The expanded
    // state changes at once, while the width follows over the 30 ms animation.
    QCoreApplication::sendEvent(column, &enter);
    EXPECT_TRUE(sidebar->is_expanded());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar->width() == IconSidebar::EXPANDED_WIDTH; }))
        << "width " << sidebar->width();
    EXPECT_EQ(sidebar->fixed_width(), IconSidebar::EXPANDED_WIDTH);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(column, &leave);
    EXPECT_TRUE(sidebar->is_expanded()) << "collapses only after the delay";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sidebar->is_expanded(); }));
    // The state flips first, after the 20 ms delay; only then does the width shrink, so it needs
    // its own wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar->width() == IconSidebar::COLLAPSED_WIDTH; }))
        << "width " << sidebar->width();
}

TEST_F(SidebarTest, ComingBackWithinTheDelayKeepsItWideWithoutAnimation) {
    chrome_timings().width_animation_ms = 30;
    // A minute, so the collapse cannot begin during the test and expand() meets it still pending.
    chrome_timings().collapse_delay_ms = 60000;
    IconSidebar sidebar(nullptr, true);
    sidebar.expand();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar.width() == IconSidebar::EXPANDED_WIDTH; }))
        << "width " << sidebar.width();
    // The full width may be reached before the animation reports its end. Without this wait, the
    // check below could see the first animation and not a new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sidebar.is_animating(); }));

    sidebar.collapse();
    sidebar.expand();
    EXPECT_TRUE(sidebar.is_expanded());
    EXPECT_FALSE(sidebar.is_animating());
    EXPECT_EQ(sidebar.width(), IconSidebar::EXPANDED_WIDTH);
}

TEST_F(SidebarTest, ComingBackWhileNarrowingWidensFromTheCurrentWidth) {
    // Slow enough to catch the sidebar between its two widths; the zero delay below starts the
    // narrowing as soon as events run.
    chrome_timings().width_animation_ms = 2000;
    chrome_timings().collapse_delay_ms = 0;
    IconSidebar sidebar(nullptr, true);
    sidebar.set_fixed_width(IconSidebar::EXPANDED_WIDTH);
    sidebar.expand();  // already wide: marks expanded, animates to the same width
    sidebar.collapse();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sidebar.is_expanded(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar.width() < IconSidebar::EXPANDED_WIDTH; }));
    // A width below the full one, taken on the way down. From here expand() must start an
    // animation, unlike in the test above, where the sidebar was still wide.
    const int narrowing = sidebar.width();
    sidebar.expand();
    EXPECT_TRUE(sidebar.is_animating());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar.width() > narrowing; }));
}

// Counts the pixels of `rect` that differ from the painted background.
int drawn_pixels(const QImage& image, const QRect& rect, QRgb background) {
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. The rectangle
    // must lie within the image.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (image.pixel(x, y) != background) ++n;
        }
    }
    return n;
}

QImage render(SidebarButton& b, int width) {
    b.resize(width, 40);
    QImage image(b.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    // DrawChildren without DrawWindowBackground leaves out the widget's background, so pixels the
    // button does not paint stay black and can be told apart.
    b.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(SidebarTest, LabelIsPaintedOnlyWhileTheButtonIsWide) {
    SidebarButton b(QStringLiteral("\u2261"), QStringLiteral("Workflows"));
    const QRect label_area(48, 0, 100, 40);
    const QImage wide = render(b, 200);
    // A lower bound and not an exact count, since the number of pixels depends on the font.
    EXPECT_GT(drawn_pixels(wide, label_area, qRgb(0, 0, 0)), 20);
    EXPECT_GT(drawn_pixels(wide, QRect(0, 0, 44, 40), qRgb(0, 0, 0)), 20) << "the glyph";
    const QImage narrow = render(b, 70);
    // The strip starts where the label would and ends at the button's edge, 48 + 22 = 70. Not one
    // pixel may be drawn there.
    EXPECT_EQ(drawn_pixels(narrow, QRect(48, 0, 22, 40), qRgb(0, 0, 0)), 0);
}

class LogoTest : public SidebarTest {
protected:
    // A context whose two image places are `own` and `resource`/manager.
    void install_places(const QString& own, const QString& resource) {
        AppContext ctx = home.context();
        ctx.own_files_dir = own;
        ctx.resource_dir = resource;
        AppContext::install(ctx);
    }
    QByteArray logo() {
        // Reads the real logo from the source tree. If it cannot be opened, the test is marked
        // failed but goes on with empty data.
        QFile f(QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/ostrevan_logo.svg"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
};

TEST_F(LogoTest, AnInvalidLogoIsPassedOverForThePackagedOne) {
    install_places(home.file(QStringLiteral("own")), home.file(QStringLiteral("res")));
    EXPECT_EQ(detail::_find_ostrevan_logo_renderer(), nullptr);

    // The file exists but is no SVG, so finding it is not enough: it must also load.
    home.write(QStringLiteral("own/ostrevan_logo.svg"), "not an image");
    EXPECT_EQ(detail::_find_ostrevan_logo_renderer(), nullptr);

    // The broken file is still in the first place, so this proves the search goes on past it to
    // the second.
    home.write(QStringLiteral("res/manager/ostrevan_logo.svg"), logo());
    const auto renderer = detail::_find_ostrevan_logo_renderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->isValid());
}

TEST_F(LogoTest, AccountButtonPaintsTheLogoGreyUntilChecked) {
    install_places(home.file(QStringLiteral("own")), QString());
    IconSidebar sidebar(nullptr, false);
    SidebarButton* account = sidebar.button(sidebar.account_index());
    // The 16 px icon centred in a 44 x 40 button: (44 - 16) / 2 = 14 and (40 - 16) / 2 = 12.
    const QRect icon_area(14, 12, 16, 16);

    const QImage without = render(*account, 44);
    EXPECT_EQ(drawn_pixels(without, icon_area, qRgb(0, 0, 0)), 0) << "no logo, no icon";
    account->setChecked(true);
    const QImage checked_without = render(*account, 200);
    EXPECT_GT(drawn_pixels(checked_without, QRect(4, 4, 8, 8), qRgb(0, 0, 0)), 0) << "checked background";
    // The checked button fills its background, so the label is counted against a pixel of that
    // fill; against black, the fill itself would count as text.
    EXPECT_GT(drawn_pixels(checked_without, QRect(48, 0, 100, 40), checked_without.pixel(4, 20)), 20)
        << "label";
    account->setChecked(false);

    // Written after the button has already painted without a logo, so a failed search must not be
    // remembered for later paints.
    home.write(QStringLiteral("own/ostrevan_logo.svg"), logo());
    const QImage grey = render(*account, 44);
    int grey_pixels = 0;
    int other = 0;
    for (int y = icon_area.top(); y <= icon_area.bottom(); ++y) {
        for (int x = icon_area.left(); x <= icon_area.right(); ++x) {
            // fromRgb drops the alpha value, so an untouched pixel equals Qt::black and is
            // skipped. The rest count as grey when red, green and blue match, which holds for soft
            // edges over black too.
            const QColor c = QColor::fromRgb(grey.pixel(x, y));
            if (c == Qt::black) continue;
            (c.red() == c.green() && c.green() == c.blue()) ? ++grey_pixels : ++other;
        }
    }
    EXPECT_GT(grey_pixels, 20);
    EXPECT_EQ(other, 0) << "the unchecked logo is a grey silhouette";
    // Rows 0 to 11 lie above the icon and must stay untouched.
    EXPECT_EQ(drawn_pixels(grey, QRect(0, 0, 44, 12), qRgb(0, 0, 0)), 0) << "drawn only in its 16 px square";
}

}  // namespace
}  // namespace ostrevan
