// The update banner on a window of its own: what it shows and what it asks
// of the window that holds it, without the main window.
#include "manager/updates/ui/update_banner.h"

#include <QFrame>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace ostrevan {
namespace {

// The reply is fixed and immediate, so the tests need no server. Only forced varies: false makes
// the banner frame appear, true brings up the overlay while the frame stays hidden.
UpdateBannerOptions answering(bool forced) {
    UpdateBannerOptions o;
    o.check_for_update = [forced](const QString&) {
        return ManagerUpdateCheck{true, QStringLiteral("9.3.0"), QStringLiteral("http://127.0.0.1:1/u"), forced,
                                  QStringLiteral("Security fix.")};
    };
    // Far longer than any test runs, so only the explicit tick() calls move the countdown.
    o.restart_tick = std::chrono::hours(1);
    return o;
}

TEST(UpdateBannerAlone, ItsButtonAsksForTheUpdatesPageAndItsCountdownForTheQuit) {
    QWidget window;
    UpdateBanner banner(&window, answering(false));
    std::unique_ptr<QFrame> frame(banner.build());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isHidden());
    QSignalSpy open(&banner, &UpdateBanner::open_updates_page);
    QSignalSpy quit(&banner, &UpdateBanner::quit_requested);

    banner._check_for_app_update();
    // The click below needs the answer already applied; ASSERT stops the test here if the frame
    // has not appeared within 5 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame->isHidden(); }, 5000));
    banner._update_btn->click();
    EXPECT_EQ(open.count(), 1);

    // Counting from 2, one tick shows "Restarting in 1s" without a quit, and the next emits
    // quit_requested exactly once.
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
    // The overlay is a child of the window, so its geometry is in window coordinates and must
    // equal rect(), here 0, 0, 900, 600.
    EXPECT_EQ(banner._force_update_overlay->geometry(), window.rect());
    EXPECT_TRUE(frame->isHidden());

    window.resize(1300, 850);
    // Resizing alone is not enough: the window's holder passes the change on through this call,
    // and the overlay then takes the new 1300 by 850.
    banner.window_resized();
    EXPECT_EQ(banner._force_update_overlay->geometry(), QRect(0, 0, 1300, 850));
}

}  // namespace
}  // namespace ostrevan
