// The Balance and Account pages in the gallery, built inside the main window
// with a signed-in account of the stand-in backend and a short history, in
// both themes: balance_page_<theme>.png, account_page_<theme>.png and
// sign_in_dialog_<theme>.png.

#include "manager/account/account_session.h"
#include "manager/account/ui/account_tab.h"
#include "manager/account/ui/cloud_tab.h"
#include "manager/account/ui/sign_in_dialog.h"
#include "manager/app/config.h"
#include "manager/app/themes.h"
#include "manager/app/ui/style_markers.h"
#include "manager/service/manager_api.h"
#include "manager/shell/ui/bridge_manager.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/fake_account_backend.h"
#include "tests/support/test_home.h"
#include "tests/window/account_tab_test_face.h"
#include "tests/window/cloud_tab_test_face.h"
#include "tests/window/page_area_test_face.h"
#include "tests/window/quiet_main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

class AccountPagesGallery : public test::HomeTest {};

// Newest entry first, amounts in cents. Job-2 reserves 200, taking 2000 to 1800; the capture then
// gives the 200 back and charges 160, so 1800 + 200 - 160 = 1840, the same as balanceCents. The
// metadata differs on purpose between rows: program, dcc or none.
constexpr const char* kHistory = R"({"balanceCents": 1840, "currency": "EUR", "transactions": [
  {"id": "t4", "type": "capture", "job_id": "job-2", "workflow_key": "nova_i2v", "amount": -160, "balance_after": 1840,
   "created_at": "2026-03-14T09:12:00Z", "metadata": {"program": "houdini", "captured_credits": 160}},
  {"id": "t3", "type": "reservation", "job_id": "job-2", "workflow_key": "nova_i2v", "amount": -200, "balance_after": 1800,
   "created_at": "2026-03-14T09:10:00Z"},
  {"id": "t2", "type": "release", "job_id": "job-1", "workflow_key": "lumen", "amount": 120, "balance_after": 2000,
   "created_at": "2026-03-13T17:40:00Z", "metadata": {"dcc": "blender"}},
  {"id": "t1", "type": "purchase", "amount": 2000, "balance_after": 2000, "created_at": "2026-03-12T08:00:00Z"}]})";

TEST_F(AccountPagesGallery, BalanceAndAccountPagesInBothThemes) {
    test::FakeAccountBackend backend(home.path());
    // The backend knows the same pair of tokens that is saved as the session below, so the window
    // starts signed in.
    backend.add_session("gallery-access", "gallery-refresh");
    backend.set_balance_body(kHistory);
    ASSERT_TRUE(_save_session(QStringLiteral("gallery-access"), QStringLiteral("gallery-refresh")).ok);
    ASSERT_TRUE(update_config([](Json& s) { s["comfyui_api_key"] = "sk-gallery"; }));
    // default_services() hands out a shared object, so a copy is kept and put back at the end. The
    // changed clock must be in place before the window builds its pages.
    const CloudTabServices saved = CloudTab::default_services();
    // A fixed time of day keeps the pictures from differing between runs.
    CloudTab::default_services().local_time = [] { return QTime(9, 41); };

    auto main = std::make_unique<BridgeManager>(test::quiet_window_options());
    CloudTab* balance = face(&main->page_area()).cloud_tab();
    AccountTab* account = main->page_area().account_page();
    ASSERT_TRUE(balance && account);
    // Being idle is not enough, as the page may also be idle before its first load; a filled
    // last_updated shows that a load has finished.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return face(balance).loading() == CloudTab::Busy::None &&
                   !face(balance).ledger().last_updated.isEmpty();
        },
        20000));
    ASSERT_EQ(face(balance).display_cents(), 1840);
    face(account).toggle_api_key_section();
    // Shown directly, without changing a setting that would call for it.
    face(account).restart_note()->show();

    // The sign-in dialog as a refused sign-in leaves it.
    auto dialog = std::make_unique<SignInDialog>(nullptr, AccountTimings{});
    // The remember box is ticked only once the dialog reports that it can remember.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->can_remember(); }, 20000));
    dialog->email_edit->setText(QStringLiteral("alice@example.test"));
    dialog->password_edit->setText(QStringLiteral("not-the-password"));
    dialog->remember_box->setChecked(true);
    // The message is set by hand; no sign-in is attempted.
    dialog->error_label->setText(QStringLiteral("E-mail or password is incorrect."));
    dialog->error_label->show();

    // Taking the pages out of the window ends its ownership of them. The unique_ptrs below take
    // over, and without this step both sides would delete the same widgets.
    for (QWidget* page : {static_cast<QWidget*>(balance), static_cast<QWidget*>(account)})
        page->setParent(nullptr);
    std::unique_ptr<QWidget> owned_balance(balance), owned_account(account);
    test::for_each_theme([&](const test::ThemeShots& t) {
        for (auto [page, name] : {std::pair<QWidget*, QString>{balance, QStringLiteral("balance_page")},
                                  std::pair<QWidget*, QString>{account, QStringLiteral("account_page")}}) {
            page->setObjectName(QStringLiteral("app_root"));
            // The balance page is given more height than the account page, 1040 against 620.
            page->resize(900, page == balance ? 1040 : 620);
            t.shot(page, name, 0.9);
        }
        t.shot(dialog.get(), QStringLiteral("sign_in_dialog"), 0.9);
    });

    // The dialog and the pages go before the window they were built with, and the server stops
    // after it. The backend was declared first, so it outlives them all.
    dialog.reset();
    owned_balance.reset();
    owned_account.reset();
    main.reset();
    stop_manager_api_server();
    // Runs the deletions that deleteLater() left queued, which would otherwise wait for an event
    // loop that this test no longer enters.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    CloudTab::default_services() = saved;
}

}  // namespace
}  // namespace ostrevan
