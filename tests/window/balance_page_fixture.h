/*
 * Runs the account pages in a real main window while keeping them off the desktop and the clock.
 * SetUp saves the pages' shared default timings and services, then puts in short delays, a fixed
 * time and functions that record each call in opened, dialogs or boxes. A test makes its window
 * after that, often through make_main, which returns once the first balance load has settled.
 * TearDown destroys the window before it restores the defaults, because the replacements write
 * into this object.
 */
#pragma once

// The Balance and Account pages inside the quiet main window, against the
// stand-in backend, with the page's desktop services recorded and its
// timings short.

#include "manager/account/ui/account_tab.h"
#include "manager/account/ui/cloud_tab.h"
#include "manager/app/config.h"
#include "manager/service/manager_api.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/shell/ui/window_chrome.h"
#include "tests/account/account_fixture.h"
#include "tests/window/cloud_tab_test_face.h"
#include "tests/window/quiet_main_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <memory>

namespace ostrevan::test {

class PageTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        // These are copies, taken before the references below change the shared originals.
        saved_timings_ = CloudTab::default_timings();
        saved_services_ = CloudTab::default_services();
        saved_open_ = AccountTab::default_open_url();
        CloudTabTimings& t = CloudTab::default_timings();
        t.poll_first_check = std::chrono::milliseconds(5);
        t.poll_next_check = std::chrono::milliseconds(5);
        t.poll_busy_retry = std::chrono::milliseconds(5);
        t.count_up_duration = std::chrono::milliseconds(1);
        t.count_up_frame = std::chrono::milliseconds(1);
        CloudTabServices& s = CloudTab::default_services();
        s.local_time = [] { return QTime(9, 41); };
        s.local_date = [] { return QDate(2026, 3, 14); };
        s.open_url = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
        s.save_file = [this](QWidget*, const QString& caption, const QString& proposed,
                             const QString& filter) {
            // One entry holds caption, proposed name and filter, joined by bars. The page then
            // gets save_answer, so a test sets that before it triggers the save.
            dialogs << caption + QStringLiteral("|") + proposed + QStringLiteral("|") + filter;
            return save_answer;
        };
        s.show_information = [this](QWidget*, const QString& title, const QString& text) {
            boxes << title + QStringLiteral(": ") + text;
        };
        // Warnings land in the same list as information boxes, so a test tells them apart by their
        // text only.
        s.show_warning = [this](QWidget*, const QString& title, const QString& text) {
            boxes << title + QStringLiteral(": ") + text;
        };
        AccountTab::default_open_url() = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
    }
    void TearDown() override {
        main.reset();
        // The page's settings writes end in this test's home, not the next one's.
        EXPECT_TRUE(QTest::qWaitFor(settings_written, 20000));
        stop_manager_api_server();
        // Objects given to deleteLater() normally wait for the event loop. They are deleted here,
        // while the functions they may still call exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CloudTab::default_timings() = saved_timings_;
        CloudTab::default_services() = saved_services_;
        AccountTab::default_open_url() = saved_open_;
        AccountTest::TearDown();
    }

    // The window with its Balance page (made now when no account could load
    // at the start); the page's first load has come back (or found no
    // session).
    CloudTab* make_main() {
        main = std::make_unique<BridgeManager>(quiet_window_options());
        CloudTab* page = main->page_area().balance_page();
        EXPECT_TRUE(page);
        // EXPECT_TRUE only records the failure, and the ASSERT macros cannot be used in a function
        // that returns a value, so the null case leaves by hand.
        if (!page) return nullptr;
        // A page is also idle before its first load begins, so at least one request must have
        // reached the backend. Without a usable session no request comes, and the need for a login
        // ends the wait instead.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return face(page).requires_saved_login() || (loads() > 0 && idle(page)); }, 20000));
        return page;
    }
    QString sidebar_balance() const {
        detail::SidebarButton* b =
            main->page_area()._sidebar
                ? main->page_area()._sidebar->button(main->page_area()._sidebar->balance_index())
                : nullptr;
        // A missing sidebar or button gives an empty text instead of a crash, so the caller's
        // comparison fails normally.
        return b ? b->label() : QString();
    }
    int loads() const { return backend->count("/functions/v1/credits-balance"); }
    int checkouts() const { return backend->count("/functions/v1/desktop-credits-create-checkout"); }
    static bool idle(CloudTab* page) { return face(page).loading() == CloudTab::Busy::None; }
    // Every settings write the page queued has been made.
    static bool settings_written() { return wait_for_config_writes(0); }

    std::unique_ptr<BridgeManager> main;
    QStringList opened, dialogs, boxes;
    QString save_answer;

private:
    CloudTabTimings saved_timings_;
    CloudTabServices saved_services_;
    std::function<bool(const QUrl&)> saved_open_;
};

}  // namespace ostrevan::test
