// The update banner on a window of its own: what it shows and what it asks
// of the window that holds it, without the main window.
#include "manager/updates/ui/update_banner.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace ostrevan {
namespace {

// Builds options whose check replies at once with a fixed 9.3.0 update, so no test depends on a
// real server. The forced flag, captured by value, picks the path: false leads to the banner
// frame, true to the overlay that covers the window.
UpdateBannerOptions answering(bool forced) {
    UpdateBannerOptions o;
    o.check_for_update = [forced](const QString&) {
        return ManagerUpdateCheck{true, QStringLiteral("9.3.0"), QStringLiteral("http://127.0.0.1:1/u"),
                                  forced, QStringLiteral("Security fix.")};
    };
    // An hour between ticks keeps the countdown from advancing by itself during a test, so the
    // test can call tick() by hand and know the exact count.
    o.restart_tick = std::chrono::hours(1);
    return o;
}

TEST(UpdateBannerAlone, ItsButtonAsksForTheUpdatesPageAndItsCountdownForTheQuit) {
    QWidget window;
    UpdateBanner banner(&window, answering(false));
    // The test owns the frame because no layout takes it here. Declared after the banner, it is
    // destroyed before the banner and the window.
    std::unique_ptr<QFrame> frame(banner.build());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isHidden());
    // Both spies must be connected before the check and the click, since QSignalSpy counts only
    // what is emitted after it is built.
    QSignalSpy open(&banner, &UpdateBanner::open_updates_page);
    QSignalSpy quit(&banner, &UpdateBanner::quit_requested);

    banner._check_for_app_update();
    // The wait runs the event loop until the answer has been applied, for at most 5 seconds.
    // isHidden() reads the frame's own flag, so it works although the window is never shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame->isHidden(); }, 5000));
    banner._update_btn->click();
    EXPECT_EQ(open.count(), 1);

    // Starting from 2, the first tick leaves 1 and only rewrites the button text; the second
    // reaches 0 and emits quit_requested once. The open count staying at 1 shows that the
    // countdown does not ask for the updates page again.
    banner._start_app_update_restart_countdown(nullptr, 2);
    banner._app_restart_countdown->tick();
    EXPECT_EQ(quit.count(), 0);
    EXPECT_EQ(banner._update_btn->text(), QStringLiteral("Restarting in 1s"));
    banner._app_restart_countdown->tick();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(open.count(), 1);
}

TEST(UpdateBannerAlone, TheRequiredUpdateCoversItsWindowAndFollowsItsSize) {
    QWidget window;
    window.resize(900, 600);
    UpdateBanner banner(&window, answering(true));
    std::unique_ptr<QFrame> frame(banner.build());
    banner._check_for_app_update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(banner._force_update_overlay); }, 5000));
    EXPECT_EQ(banner._force_update_overlay->parentWidget(), &window);
    EXPECT_EQ(banner._force_update_overlay->geometry(), window.rect());
    EXPECT_TRUE(frame->isHidden());

    window.resize(1300, 850);
    // A plain QWidget does not tell the banner about its new size, so the holder has to call
    // window_resized() after each resize for the overlay to follow.
    banner.window_resized();
    EXPECT_EQ(banner._force_update_overlay->geometry(), QRect(0, 0, 1300, 850));
}

// Same reply as answering(), but with a version of 300 digits and no spaces, which offers no
// natural place to break a line. The tick stays at its default because no countdown runs with
// these options.
UpdateBannerOptions answering_long(bool forced) {
    UpdateBannerOptions o;
    o.check_for_update = [forced](const QString&) {
        return ManagerUpdateCheck{true, QString(300, QLatin1Char('7')),
                                  QStringLiteral("http://127.0.0.1:1/u"), forced,
                                  QStringLiteral("Security fix.")};
    };
    return o;
}

// A version of 300 digits: the banner's text wraps inside the room its
// buttons leave, the overlay's lines and button keep their size, and the
// whole version is in the tooltips.
TEST(UpdateBannerAlone, AVeryLongVersionFitsTheBannerAndTheOverlay) {
    const QString digits(300, QLatin1Char('7'));
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        UpdateBanner banner(&window, answering_long(false));
        QFrame* frame = banner.build();
        // The layout reparents the frame to the window, which then deletes it; a unique_ptr here
        // would compete for ownership.
        column->addWidget(frame);
        column->addStretch(1);
        window.resize(900, 200);
        // Set before show(), this makes Qt lay out the window as if visible without putting it on
        // the screen, so the sizes below are real.
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
        banner._check_for_app_update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !frame->isHidden(); }, 5000));
        // Showing the frame posts layout requests; they have to be handled before any geometry is
        // measured.
        QCoreApplication::processEvents();
        QLabel* label = banner._update_label;
        // The widest piece that cannot be broken must fit the label's width, and the height the
        // wrapped text needs at that width must fit its height, or text would be cut off.
        EXPECT_LE(label->minimumSizeHint().width(), label->width());
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
        EXPECT_TRUE(frame->rect().contains(banner._update_btn->geometry()));
        EXPECT_TRUE(frame->rect().contains(banner._update_dismiss_btn->geometry()));
        EXPECT_EQ(
            label->toolTip(),
            QStringLiteral("Update available (v%1) \u2014 A new version of Ostrevan is ready.").arg(digits));
    }
    {
        QWidget window;
        window.resize(900, 600);
        UpdateBanner banner(&window, answering_long(true));
        std::unique_ptr<QFrame> frame(banner.build());
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
        banner._check_for_app_update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return bool(banner._force_update_overlay); }, 5000));
        QCoreApplication::processEvents();
        for (QLabel* label : banner._force_update_overlay->findChildren<QLabel*>()) {
            // Names the label in a failure message, cut to 40 characters so that the long version
            // does not flood it.
            SCOPED_TRACE(label->text().left(40).toStdString());
            EXPECT_LE(label->width(), window.width());
            EXPECT_LE(label->minimumSizeHint().width(), label->width());
        }
        QPushButton* button = banner._force_update_btn;
        ASSERT_TRUE(button);
        EXPECT_EQ(button->size(), QSize(260, 40));
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // The style gives the width left for text inside the button's frame and padding, which is
        // less than the full 260 pixels.
        const int room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
        QString shown = button->text();
        // In button text "&&" is drawn as a single "&", so measuring the raw string would count
        // one ampersand too many.
        shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
        EXPECT_LE(button->fontMetrics().horizontalAdvance(shown), room) << shown.toStdString();
        EXPECT_EQ(button->toolTip(), QStringLiteral("Download & Install v%1").arg(digits));
    }
}

}  // namespace
}  // namespace ostrevan
