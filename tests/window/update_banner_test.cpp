// The update banner, the forced-update overlay, the download progress and
// the restart countdown.
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/shell/ui/window_chrome.h"
#include "manager/updates/ui/update_tab.h"
#include "tests/support/label_text.h"
#include "tests/window/update_tab_test_face.h"
#include "tests/window/window_fixture.h"

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// Fields are given by position: whether an update was found, its version, the download address,
// whether it is forced, the reason and the hash. The tests below compare address and hash with
// what the download service receives, so a change here has to be made there too.
ManagerUpdateCheck found(const char* latest, bool forced = false) {
    return {true,
            QString::fromLatin1(latest),
            QStringLiteral("http://127.0.0.1:1/ostrevan.bin"),
            forced,
            QStringLiteral("This version stops working on Friday."),
            QStringLiteral("5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef")};
}

class UpdateBannerTest : public test::WindowTest {
protected:
    // The result is captured by value because the service is called after this function has
    // returned. The version passed in is ignored, so each check gets the same answer.
    BridgeManager::Options answering(const ManagerUpdateCheck& result) {
        auto o = options();
        o.services.check_for_update = [result](const QString&) { return result; };
        return o;
    }
};

TEST_F(UpdateBannerTest, NoUpdateShowsNothing) {
    auto o = answering({false, QString::fromLatin1(APP_VERSION), {}, false, {}});
    auto window = make(o);
    // The banner is hidden before the check has answered as well. Waiting until _active_signals is
    // empty makes the two expectations below speak about the answer and not about the starting
    // state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_active_signals.isEmpty(); }, 5000));
    EXPECT_TRUE(window->update_banner()._update_banner->isHidden());
    EXPECT_FALSE(window->update_banner()._force_update_overlay);
}

TEST_F(UpdateBannerTest, ANewerVersionOffersTheUpdatesPage) {
    for (const bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight);
        // The setting is written before the window is made, because the page order depends on it:
        // the Updates page has index 4 with spotlight and 3 without.
        home.write(QStringLiteral(".config/ostrevan-comfyui-bridge/config.json"),
                   spotlight ? R"({"enable_spotlight": true})" : R"({"enable_spotlight": false})");
        auto window = make(answering(found("9.1.0")));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !window->update_banner()._update_banner->isHidden(); }, 5000));
        EXPECT_EQ(test::shown_text(window->update_banner()._update_label),
                  QStringLiteral("Update available (v9.1.0) \u2014 A new version of Ostrevan is ready."));
        EXPECT_EQ(window->update_banner()._update_btn->text(), QStringLiteral("Open Updates"));
        EXPECT_TRUE(window->update_banner()._update_btn->isEnabled());

        window->update_banner()._update_btn->click();
        EXPECT_EQ(window->page_area()._pages->currentIndex(), spotlight ? 4 : 3);
        EXPECT_EQ(window->page_area()._pages->currentWidget(), window->page_area().updates_page());
        EXPECT_FALSE(
            face(window->page_area().updates_page()).mgr_check_btn()->isEnabled());  // its own check runs
        EXPECT_FALSE(window->update_banner()._update_banner->isHidden());
        // The click above started the page's own check. It is waited out here, with a longer limit
        // than the other waits, so that it has ended before the window is destroyed.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return face(window->page_area().updates_page()).mgr_check_btn()->isEnabled(); }, 60000));

        window->update_banner()._update_dismiss_btn->click();
        EXPECT_TRUE(window->update_banner()._update_banner->isHidden());
        // The next round builds another window in the same process, so the old one goes first and
        // the API server after it.
        window.reset();
        stop_manager_api_server();
    }
}

TEST_F(UpdateBannerTest, ARequiredUpdateCoversTheWindow) {
    auto window = make(answering(found("9.2.0", true)));
    window->resize(1200, 800);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->update_banner()._force_update_overlay != nullptr; }, 5000));
    QFrame* overlay = window->update_banner()._force_update_overlay;
    EXPECT_EQ(overlay->objectName(), QStringLiteral("ForceUpdateOverlay"));
    // geometry() is relative to the parent and rect() starts at 0, 0, so equality means that the
    // overlay reaches from corner to corner of the window.
    EXPECT_EQ(overlay->geometry(), window->rect());
    EXPECT_TRUE(window->update_banner()._update_banner->isHidden());
    QStringList texts;
    // The labels are matched by their text, in no particular order, so the overlay's layout can
    // change without touching this test.
    for (QLabel* l : overlay->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Update Required \u2014 v9.2.0")));
    EXPECT_TRUE(texts.contains(QStringLiteral("This version stops working on Friday.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Your version: %1  \u2192  Required: 9.2.0").arg(APP_VERSION)));
    // The "&" is shown as written, not read as a shortcut mark.
    QPushButton* button = window->update_banner()._force_update_btn;
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Download && Install v9.2.0"));
}

// The reason is shown whole: one line when it is short, wrapped at up to
// 440 px with every line's height when it is long.
TEST_F(UpdateBannerTest, TheOverlayReasonIsWrappedAtUpTo440PixelsAndShownWhole) {
    // min_lines is the least number of text lines the label must have room for; the upper bound on
    // its width makes the long reason wrap.
    struct Case {
        QString reason;
        int min_lines;
    };
    const Case cases[] = {
        {QStringLiteral("Security fix."), 1},
        {QStringLiteral(
             "This version talks to an update service that is being switched off; the manager keeps "
             "working only after the update, which also fixes the start-up crash on some systems."),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        auto o = options();
        o.services.check_for_update = [c](const QString&) {
            return ManagerUpdateCheck{true, QStringLiteral("9.2.0"), QStringLiteral("http://127.0.0.1:1/u"),
                                      true, c.reason};
        };
        auto window = make(o);
        window->resize(1200, 800);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return bool(window->update_banner()._force_update_overlay); }, 5000));
        QFrame* overlay = window->update_banner()._force_update_overlay;
        // Qt puts layout work off until the event loop gets to it. Activating the layout now gives
        // the labels their final sizes before they are measured.
        overlay->layout()->activate();
        QLabel* why = nullptr;
        for (QLabel* l : overlay->findChildren<QLabel*>()) {
            if (l->text() == c.reason) why = l;
        }
        ASSERT_TRUE(why);
        const QFontMetrics metrics = why->fontMetrics();
        EXPECT_LE(why->width(), 440);
        // A short reason must get its full one-line width, a long one at least 400 px. A text 250
        // px wide needs a label of 250 or more; one of 1200 px needs a label between 400 and 440.
        EXPECT_GE(why->width(), std::min(400, metrics.horizontalAdvance(c.reason)));
        EXPECT_GE(why->height(), why->heightForWidth(why->width()));
        EXPECT_GE(why->height(), c.min_lines * metrics.lineSpacing());
        // A second measure, taken from the font and not from the label: the text is wrapped at the
        // label's width in a rectangle too tall to limit it, and the resulting height must fit.
        const QRect needed = metrics.boundingRect(QRect(0, 0, why->width(), 100000),
                                                  Qt::AlignCenter | Qt::TextWordWrap, c.reason);
        EXPECT_LE(needed.height(), why->height());
        window.reset();
        stop_manager_api_server();
    }
}

TEST_F(UpdateBannerTest, TheOverlayButtonDownloadsAndAFailureIsReported) {
    auto o = answering(found("9.2.0", true));
    QString asked;
    QString asked_hash;
    // Both strings are declared before the window, so they are destroyed after it and the
    // references stay valid for as long as the window can call the service.
    o.services.download_and_apply_update = [&asked, &asked_hash](const QString& url, const QString& sha256,
                                                                 const DownloadProgress&) {
        asked = url;
        asked_hash = sha256;
        // A failed download is signalled by an exception, and its text is what the message box
        // shows further down.
        throw std::runtime_error("Hash mismatch: expected 0123456789abcdef..., got fedcba9876543210...");
    };
    auto window = make(o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->update_banner()._force_update_btn != nullptr; }, 5000));
    window->update_banner()._force_update_btn->click();
    // No event has been processed since the click, so the button is switched off by the click
    // itself. A second click cannot start a second download.
    EXPECT_FALSE(window->update_banner()._force_update_btn->isEnabled());
    EXPECT_EQ(window->update_banner()._force_update_btn->text(),
              ostrevan::tr(QStringLiteral("main.btn.downloading")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->findChild<QMessageBox*>(QStringLiteral("update_failed_box")) != nullptr; },
        5000));
    // Read only now, because the failure box shows that the service has already run and thrown.
    EXPECT_EQ(asked, QStringLiteral("http://127.0.0.1:1/ostrevan.bin"));
    // The hash of the same manifest travels with the address.
    EXPECT_EQ(asked_hash, QStringLiteral("5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef"));
    auto* box = window->findChild<QMessageBox*>(QStringLiteral("update_failed_box"));
    EXPECT_EQ(
        box->text(),
        QStringLiteral(
            "Could not apply update:\nHash mismatch: expected 0123456789abcdef..., got fedcba9876543210..."));
    EXPECT_EQ(test::shown_text(window->update_banner()._update_label),
              QStringLiteral("Manager update failed. Please try again."));
    EXPECT_EQ(window->update_banner()._update_btn->text(),
              ostrevan::tr(QStringLiteral("main.btn.update_now")));
    // After a failure the banner's button works again and offers another try.
    EXPECT_TRUE(window->update_banner()._update_btn->isEnabled());
    // The progress dialog is hidden, not deleted: it can still be found as a child of the window.
    auto* dialog = window->findChild<QProgressDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->isVisible());
    box->close();
}

TEST_F(UpdateBannerTest, DownloadProgressWithAndWithoutALength) {
    auto window = make();
    QProgressDialog dialog(window.get());
    // A range from 0 to 0 is Qt's busy indicator without a percentage. Starting from it shows that
    // a known length switches the dialog to 100 steps.
    dialog.setRange(0, 0);
    const QString downloading = ostrevan::tr(QStringLiteral("main.btn.downloading"));

    // The arguments are percent, bytes received and total bytes. With 1048576 bytes to a megabyte,
    // 10485760 and 20971520 are shown as 10.0 and 20.0 MB.
    window->update_banner()._update_download_progress(&dialog, 50, 10485760, 20971520);
    EXPECT_EQ(dialog.maximum(), 100);
    EXPECT_EQ(dialog.value(), 50);
    const QString with_length = QStringLiteral("Downloading manager update... 10.0 / 20.0 MB (50%)");
    EXPECT_EQ(dialog.labelText(), with_length);
    EXPECT_EQ(test::shown_text(window->update_banner()._update_label), with_length);
    EXPECT_EQ(window->update_banner()._update_btn->text(), downloading + QStringLiteral(" 50%"));

    // Without a length both percent and total are -1. The dialog goes back to the busy range, and
    // only the received amount is shown: 1572864 / 1048576 = 1.5 MB.
    window->update_banner()._update_download_progress(&dialog, -1, 1572864, -1);
    EXPECT_EQ(dialog.maximum(), 0);
    EXPECT_EQ(dialog.labelText(), QStringLiteral("Downloading manager update... 1.5 MB"));
    EXPECT_EQ(window->update_banner()._update_btn->text(), downloading + QStringLiteral(" 1.5 MB"));
}

TEST_F(UpdateBannerTest, ProgressFromTheDownloadReachesTheDialogAndTheCountdownQuits) {
    auto o = options();
    o.timings.restart_tick = std::chrono::milliseconds(5);
    o.services.download_and_apply_update = [](const QString&, const QString&,
                                              const DownloadProgress& progress) {
        // Only half of the length is reported before the service returns. Returning without an
        // exception counts as success, so the 100 expected below comes from the finished download
        // and not from this report.
        progress(10485760, 20971520);
    };
    auto window = make(o);
    window->update_banner()._apply_app_update(QStringLiteral("http://127.0.0.1:1/ostrevan.bin"));
    auto* dialog = window->findChild<QProgressDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), ostrevan::tr(QStringLiteral("main.progress.title")));
    // The countdown object is created only after the download has succeeded, so its existence
    // marks the end of the download.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->update_banner()._app_restart_countdown != nullptr; }, 5000));
    EXPECT_EQ(dialog->value(), 100);
    EXPECT_FALSE(window->update_banner()._update_btn->isEnabled());
    EXPECT_TRUE(window->update_banner()._update_btn->text().startsWith(QStringLiteral("Restarting in ")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits->load() == 1; }, 5000));
    // The tick that reaches zero quits without writing a new text, which is why the label checked
    // below still says 1 second.
    EXPECT_EQ(window->update_banner()._app_restart_countdown->seconds_left(), 0);
    EXPECT_FALSE(window->update_banner()._app_restart_countdown->isActive());
    EXPECT_EQ(test::shown_text(window->update_banner()._update_label),
              QStringLiteral("Manager update installed successfully. Restarting in 1 seconds..."));
}

TEST_F(UpdateBannerTest, TheProgramTestHookAppliesTheFoundUpdateAndTheCountdownOnlyQuits) {
    auto o = answering(found("9.1.0"));
    // With this option the window downloads the update it has found by itself; no button is
    // clicked in this test.
    o.apply_found_update = true;
    o.timings.restart_tick = std::chrono::milliseconds(5);
    auto asked = std::make_shared<QStringList>();
    o.services.download_and_apply_update = [asked](const QString& url, const QString& sha256,
                                                   const DownloadProgress&) { *asked << url << sha256; };
    auto restarts = std::make_shared<int>(0);
    o.services.restart_manager = [restarts] { ++*restarts; };
    auto window = make(o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits->load() == 1; }, 5000));
    // The service appends address and hash on each call, so an equal list also proves that it was
    // called exactly once.
    EXPECT_EQ(
        *asked,
        (QStringList{QStringLiteral("http://127.0.0.1:1/ostrevan.bin"),
                     QStringLiteral("5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef")}));
    EXPECT_NE(window->update_banner()._update_btn->text(), QStringLiteral("Open Updates"));
    // The new build, or on Windows the replacer, is already running.
    EXPECT_EQ(*restarts, 0);
}

TEST_F(UpdateBannerTest, TheCountdownCountsFiveToOne) {
    auto o = options();
    // With a tick of one hour the timer does not fire during the test, and the count moves only
    // through the direct calls of tick().
    o.timings.restart_tick = std::chrono::hours(1);
    auto window = make(o);
    QProgressDialog dialog(window.get());
    window->update_banner()._start_app_update_restart_countdown(&dialog);
    // Starting the countdown already writes the first text, 5s. The four ticks in the loop add 4s
    // to 1s, and the fifth one, after the loop, quits.
    QStringList buttons{window->update_banner()._update_btn->text()};
    for (int i = 0; i < 4; ++i) {
        window->update_banner()._app_restart_countdown->tick();
        buttons << window->update_banner()._update_btn->text();
    }
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Restarting in 5s"), QStringLiteral("Restarting in 4s"),
                                    QStringLiteral("Restarting in 3s"), QStringLiteral("Restarting in 2s"),
                                    QStringLiteral("Restarting in 1s")}));
    EXPECT_EQ(quits->load(), 0);
    window->update_banner()._app_restart_countdown->tick();
    EXPECT_EQ(quits->load(), 1);
}

}  // namespace
}  // namespace ostrevan
