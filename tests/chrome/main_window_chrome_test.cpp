// The chrome inside the real main window: the alignment entry points read
// the window's own Spotlight page, sidebar and column.
#include "manager/app/logging.h"
#include "manager/service/manager_api.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/shell/ui/window_chrome.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/support/test_home.h"
#include "tests/window/page_area_test_face.h"

#include <QDir>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

// Runs a real BridgeManager inside a temporary home. A test calls make() first, since `window` is
// null until then.
class MainWindowChromeTest : public test::HomeTest {
protected:
    void SetUp() override {
        // The timings are shared by the whole process: start from the defaults, then shorten the
        // alignment's steps and retries to milliseconds so the waits below end quickly.
        chrome_timings() = ChromeTimings{};
        chrome_timings().alignment_schedule_ms = {0, 5};
        chrome_timings().alignment_retry_no_target_ms = 5;
        chrome_timings().alignment_retry_not_ready_ms = 5;
        // The directory has to exist before logging opens its file in it.
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".ostrevan"))));
        ASSERT_TRUE(init_logging(home.file(QStringLiteral(".ostrevan/manager.log"))));
    }
    void TearDown() override {
        // The order matters: the window goes first, then the API server, then objects waiting in
        // deleteLater are destroyed by hand because no event loop is running. Logging closes last,
        // so all of these can still write to it.
        window.reset();
        stop_manager_api_server();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        shutdown_logging();
        chrome_timings() = ChromeTimings{};
    }

    // Writes the config before the manager is built, so the Spotlight switch is in place at
    // construction. The stubbed services keep the test from reaching a server, fetching ffmpeg or
    // quitting the application.
    void make(bool spotlight) {
        home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
                   spotlight ? R"({"enable_spotlight": true})" : R"({"enable_spotlight": false})");
        BridgeManager::Options o;
        o.api.port = 0;
        o.services.force_cpu = [] { return false; };
        o.services.check_server = [](const QString&) { return false; };
        o.services.ensure_ffmpeg = [] {
            return FfmpegResult{true, QStringLiteral("ffmpeg ready at /opt/ffmpeg")};
        };
        o.services.quit_application = [] {};
        window = std::make_unique<BridgeManager>(std::move(o));
    }

    // Goes through global coordinates because the compared widgets sit in different branches of
    // the window; the results share one origin and can be subtracted.
    int top_in_area(QWidget* w) const {
        return window->page_area()._main_area->mapFromGlobal(w->mapToGlobal(QPoint(0, 0))).y();
    }

    std::unique_ptr<BridgeManager> window;
};

TEST_F(MainWindowChromeTest, SidebarButtonMeetsTheSpotlightLane) {
    make(true);
    ASSERT_TRUE(window->page_area().spotlight_tab);
    ASSERT_TRUE(window->page_area().spotlight_tab->first_lane());
    window->show();
    QWidget* viewport = window->page_area().spotlight_tab->first_lane()->scroll->viewport();
    detail::SidebarButton* first = window->page_area()._sidebar->button(0);
    // Positions mean nothing until the layout has run, hence the wait for a real height.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewport->isVisible() && viewport->height() > 1; }));
    // The alignment works by changing this margin. Keeping the old value proves later that the
    // button was moved and did not just happen to match.
    const int before = window->page_area()._sidebar_col_layout->contentsMargins().top();

    face(&window->page_area()).align_sidebar_icons_with_spotlight_top();
    // The alignment runs in timed steps, so the result is polled; one pixel of rounding is
    // accepted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(top_in_area(viewport) - top_in_area(first)) <= 1; }))
        << "viewport at " << top_in_area(viewport) << ", first button at " << top_in_area(first);
    EXPECT_NE(window->page_area()._sidebar_col_layout->contentsMargins().top(), before);

    // A first card arriving later: the next request lines up with it.
    auto* card = new QWidget;
    card->setFixedSize(200, 300);
    auto* track = window->page_area().spotlight_tab->first_lane()->track_layout;
    track->insertWidget(0, card);
    // Pushes the card 40 px down the track, so an alignment still aimed at the viewport's top
    // would miss the one pixel limit.
    track->setContentsMargins(0, 40, 0, 0);
    window->page_area()._queue_sidebar_spotlight_alignment();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(top_in_area(card) - top_in_area(first)) <= 1; }))
        << "card at " << top_in_area(card) << ", first button at " << top_in_area(first);
}

TEST_F(MainWindowChromeTest, WithoutSpotlightTheAlignmentLeavesTheColumn) {
    make(false);
    window->show();
    ASSERT_TRUE(window->page_area()._sidebar_col_layout);
    EXPECT_EQ(window->page_area()._sidebar->buttons().size(), 6);
    const QMargins before = window->page_area()._sidebar_col_layout->contentsMargins();
    // Both ways in are tried, the direct call and the queued request; neither may touch the
    // margins when there is no lane to meet.
    face(&window->page_area()).align_sidebar_icons_with_spotlight_top(0);
    window->page_area()._queue_sidebar_spotlight_alignment();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->page_area()._sidebar_col_layout->contentsMargins(), before);
}

}  // namespace
}  // namespace ostrevan
