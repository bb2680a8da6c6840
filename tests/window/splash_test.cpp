#include "manager/shell/ui/splash.h"

#include <QColor>
#include <QImage>
#include <QTimer>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// The hand-over after the window is built steps the bar only: work the
// window's pages queued (a first load, a render) waits for the window to
// show, instead of running inside a step and delaying it.
TEST(SplashHandOver, AStepDrawsTheBarAndRunsNoQueuedWork) {
    Splash splash(splash_base_image(QString()));
    splash.show();
    bool posted_ran = false;
    bool timer_ran = false;
    QMetaObject::invokeMethod(
        &splash, [&] { posted_ran = true; }, Qt::QueuedConnection);
    QTimer::singleShot(0, &splash, [&] { timer_ran = true; });
    for (const double progress : {0.15, 0.6, 0.85, 1.0}) splash._update_bar(progress);
    EXPECT_FALSE(posted_ran);
    EXPECT_FALSE(timer_ran);

    // The bar is drawn all the same: filled to its end in the bar's colour.
    const QImage shown = splash.grab().toImage();
    EXPECT_EQ(QColor(shown.pixel(Splash::kBarLeft + Splash::kBarWidth - 3,
                                 Splash::kBarTop + Splash::kBarHeight / 2)),
              QColor(254, 46, 9));
    EXPECT_DOUBLE_EQ(splash.progress(), 1.0);
}

}  // namespace
}  // namespace ostrevan
