#include "manager/shell/ui/splash.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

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

// Qt's pooled threads of this process (Linux), each with how long it has
// run so far: a thread that did any work shows a larger figure.
std::map<QString, QByteArray> pooled_threads() {
    std::map<QString, QByteArray> threads;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("Thread (pooled)")) continue;
        QFile stat(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        threads[tid] = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
    }
    return threads;
}

// Drawing the card (translucent, 240 rows) starts none of Qt's pooled
// drawing threads, which would idle on for half a minute, and sets none
// that exist to work; the card still shows whole.
TEST(SplashHandOver, TheCardIsDrawnWithoutPooledThreads) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads the threads of a Linux process";
#endif
    Splash splash(splash_base_image(QString()));
    // Threads that earlier work left running settle first.
    std::map<QString, QByteArray> before;
    int looks = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto now = pooled_threads();
        const bool settled = ++looks > 1 && now == before;
        before = now;
        return settled;
    }));
    splash.show();
    QImage shown;
    for (int i = 0; i < 5; ++i) {
        splash._update_bar(0.2 * i);
        shown = splash.grab().toImage();
    }
    EXPECT_EQ(pooled_threads(), before);
    ASSERT_EQ(shown.size(), QSize(Splash::kWidth, Splash::kHeight));
    const QImage base = splash.base_image().toImage();
    for (const QPoint at : {QPoint(Splash::kWidth / 2, 20), QPoint(Splash::kWidth / 2, 150),
                            QPoint(30, Splash::kHeight - 40)}) {
        EXPECT_EQ(QColor(shown.pixel(at)), QColor(base.pixel(at))) << at.x() << "," << at.y();
    }
}

}  // namespace
}  // namespace ostrevan
