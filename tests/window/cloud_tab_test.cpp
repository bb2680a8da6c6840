// The Balance page inside the main window against the stand-in backend:
// status lines, loads and their failures, the count-up, the checkout and its
// poll, the history pages, the export, and the sign-in and sign-out.

#include "tests/window/balance_page_fixture.h"

#include "manager/account/credential_store.h"
#include "manager/account/credits_backend.h"
#include "manager/account/ui/sign_in_dialog.h"
#include "manager/app/config.h"
#include "manager/app/settings.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace ostrevan::test {
namespace {

// Returns the raw bytes instead of parsed settings, so that a test can look for a password under
// whatever key it might have been written. A file that cannot be opened reads as empty.
QByteArray read_settings_file() {
    QFile file(get_config_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Expected amounts go through the formatter with the currency fixed to EUR, so that the tests
// compare whole label texts without spelling out separators or symbols.
QString money(qint64 cents) {
    return _format_money_amount(cents, QStringLiteral("EUR"));
}

// The balance and the transactions are independent of each other: balance_body(4321, 3) gives ids
// "0" to "2" with running balances 500, 1000 and 1500 beside a balance of 4321. With no
// transactions the reply still carries an empty list.
std::string balance_body(qint64 cents, int transactions = 0) {
    Json reply = Json::object();
    reply["balanceCents"] = cents;
    reply["currency"] = "EUR";
    Json list = Json::array();
    for (int i = 0; i < transactions; ++i) {
        list.push_back(Json{{"id", std::to_string(i)},
                            {"type", "purchase"},
                            {"amount", 500},
                            {"balance_after", 500 * (i + 1)},
                            {"created_at", "2026-03-14T08:00:00Z"}});
    }
    reply["transactions"] = list;
    return dump_json(reply, kJsonCompact);
}

class BalancePage : public PageTest {
protected:
    // Both halves are needed: the backend has to know the tokens, and the local store has to hold
    // the same ones. Call it before make_main() when the page should start with a load; a page
    // built earlier takes the session up at its next Refresh.
    void signed_in() {
        backend->add_session("good-access", "good-refresh");
        store("good-access", "good-refresh");
    }
};

// Sets the page's state directly and redraws the card, so no request is involved. Most cases leave
// states of lower rank set as well, which shows the order: busy, error, no session, poll, last
// sync, then the default hint.
TEST_F(BalancePage, StatusLineTakesTheFirstStateThatApplies) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    using Busy = CloudTab::Busy;
    struct Case {
        const char* name;
        Busy busy;
        QString error, poll, last_sync;
        bool no_session;
        QString text;
        bool red;
    };
    const QString poll = QStringLiteral("Waiting for payment confirmation…");
    // In the "load" case the error, the poll text, the sync time and the missing session are all
    // set, yet the loading text wins and is not red. The "no session" case expects an empty line
    // although a poll text and a sync time are there.
    const Case cases[] = {
        {"load", Busy::Load, QStringLiteral("boom"), poll, QStringLiteral("09:00"), true,
         QStringLiteral("Loading your latest balance…"), false},
        {"checkout",
         Busy::Checkout,
         QStringLiteral("boom"),
         poll,
         {},
         false,
         QStringLiteral("Opening checkout…"),
         false},
        {"error", Busy::None, QStringLiteral("boom"), poll, QStringLiteral("09:00"), true,
         QStringLiteral("boom"), true},
        {"no session", Busy::None, {}, poll, QStringLiteral("09:00"), true, QString(), false},
        {"poll", Busy::None, {}, poll, QStringLiteral("09:00"), false, poll, false},
        {"synced",
         Busy::None,
         {},
         {},
         QStringLiteral("09:00"),
         false,
         QStringLiteral("Last sync: 09:00"),
         false},
        {"nothing yet",
         Busy::None,
         {},
         {},
         {},
         false,
         QStringLiteral("Top up or refresh your balance here."),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        face(page).loading() = c.busy;
        face(page).error() = c.error;
        face(page).status_override() = c.poll;
        face(page).ledger().last_updated = c.last_sync;
        face(page).requires_saved_login() = c.no_session;
        // The setters above only change fields; the labels and buttons follow with this call.
        face(page).refresh_balance_card();
        EXPECT_EQ(face(page).status_label()->text(), c.text);
        EXPECT_EQ(face(page).status_label()->property("error").toBool(), c.red);
        // Refresh depends on the busy state alone: it stays usable after an error and without a
        // session.
        EXPECT_EQ(face(page).refresh_btn()->isEnabled(), c.busy == Busy::None);
        // Loading and checkout both put the refreshing text at the start of the history line, so
        // this holds for either busy state.
        EXPECT_EQ(face(page).history_status_label()->text().startsWith(
                      QStringLiteral("Refreshing recent activity…")),
                  c.busy != Busy::None);
    }
    face(page).loading() = Busy::None;
}

// The cached values go into the settings before the window is built, because the page takes them
// up while it is being made.
TEST_F(BalancePage, WithoutASessionTheCachedBalanceStaysAndNothingIsSent) {
    ASSERT_TRUE(update_config([](Json& s) {
        s["cloud_balance_cents"] = 1234;
        // The spaces around the code are deliberate: the amount still has to come out exactly as
        // money() formats it with a plain "EUR".
        s["cloud_balance_currency"] = " EUR ";
        s["cloud_balance_updated_at"] = "08:15";
    }));
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    EXPECT_TRUE(face(page).requires_saved_login());
    EXPECT_EQ(face(page).status_label()->text(), QString());
    EXPECT_EQ(face(page).amount_label()->text(), money(1234));
    EXPECT_EQ(sidebar_balance(), money(1234));
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign in"));
    EXPECT_EQ(face(page).top_up_label()->text(), QStringLiteral("Sign in to top up"));
    // Refresh stays enabled here although pressing it sends nothing; the packs are disabled
    // instead.
    EXPECT_TRUE(face(page).refresh_btn()->isEnabled());
    for (QPushButton* pack : face(page).pack_buttons()) EXPECT_FALSE(pack->isEnabled());
    // Three ways to start a request are tried. A click on a disabled pack button has no effect in
    // Qt, so the checkout is also started directly, past the button, to reach the method's own
    // check for a session.
    face(page).refresh_btn()->click();
    face(page).pack_buttons()[0]->click();
    face(page).start_pack_checkout(QStringLiteral("mini"));
    EXPECT_TRUE(backend->journal().empty());
    // An empty history counts from 0 to 0 instead of 1 to 0, and the sync time is the cached one.
    EXPECT_EQ(face(page).history_status_label()->text(), QStringLiteral("Showing 0-0 of 0 • synced 08:15"));
    EXPECT_EQ(face(page).page_label()->text(), QStringLiteral("Page 0 of 0"));
    // isVisibleTo() asks whether the label would show if the page did, so the result does not
    // depend on which page the window has in front.
    EXPECT_TRUE(face(page).history_empty_label()->isVisibleTo(page));
}

TEST_F(BalancePage, ALoadStoresTheBalanceShowsItAtOnceAndReturnsToPageOne) {
    signed_in();
    backend->set_balance_body(balance_body(4321, 3));
    // With the clock standing still a count-up could never get anywhere, so the full amount right
    // after make_main() shows that the first load sets it without one.
    CloudTab::default_services().monotonic_ms = [] { return qint64(0); };  // a count-up stays under way
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    EXPECT_EQ(face(page).error(), QString());
    EXPECT_EQ(face(page).amount_label()->text(), money(4321));
    EXPECT_EQ(sidebar_balance(), money(4321));
    EXPECT_EQ(face(page).status_label()->text(), QStringLiteral("Last sync: 09:41"));
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
    EXPECT_EQ(face(page).top_up_label()->text(), QStringLiteral("Top up"));
    for (QPushButton* pack : face(page).pack_buttons()) EXPECT_TRUE(pack->isEnabled());
    EXPECT_EQ(face(page).history_status_label()->text(), QStringLiteral("Showing 1-3 of 3 • synced 09:41"));
    EXPECT_FALSE(face(page).history_empty_label()->isVisibleTo(page));
    // The page shows the balance before it is on disk, so the settings may be read only once the
    // queued writes are through.
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    const Json settings = load_config();
    EXPECT_EQ(settings.value("cloud_balance_cents", 0), 4321);
    EXPECT_EQ(settings.value("cloud_balance_updated_at", ""), "09:41");
    EXPECT_EQ(_load_cached_cloud_balance_transactions().size(), 3u);

    // A Refresh never counts up, even when a count-up runs.
    backend->set_balance_body(balance_body(9999, 3));
    // Starts a count-up from 4321 towards 5000 that the frozen clock cannot finish. The Refresh
    // has to stop it, or its frames would go on overwriting the loaded amount.
    face(page).animate_to(5000);
    ASSERT_TRUE(face(page).animating());
    face(page).refresh_btn()->click();
    // The click changes the state before it returns, so the loading text and the disabled button
    // can be checked without running the event loop.
    EXPECT_EQ(face(page).status_label()->text(), QStringLiteral("Loading your latest balance…"));
    EXPECT_FALSE(face(page).refresh_btn()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page); }, 20000));
    // Since the clock still reads 0, reaching 9999 means that the amount was set directly and not
    // counted up to.
    EXPECT_FALSE(face(page).animating());
    EXPECT_EQ(face(page).display_cents(), 9999);
    EXPECT_EQ(sidebar_balance(), money(9999));
}

// A reply of 100,000 transactions: the page keeps and pages through the
// first 500, in the order received, and stores only those.
TEST_F(BalancePage, AHundredThousandTransactionsGiveTheFirstFiveHundred) {
    signed_in();
    Json reply = Json::object();
    reply["balanceCents"] = 2500;
    reply["currency"] = "EUR";
    Json list = Json::array();
    // The ids are numbers here and start at 1, so the id of a transaction also tells its place in
    // the reply.
    for (int i = 0; i < 100000; ++i) list.push_back(Json{{"id", i + 1}, {"type", "purchase"}, {"amount", 5}});
    reply["transactions"] = std::move(list);
    backend->set_balance_body(dump_json(reply, kJsonCompact));
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    EXPECT_EQ(face(page).error(), QString());
    EXPECT_EQ(face(page).amount_label()->text(), money(2500));
    ASSERT_EQ(face(page).ledger().transactions.size(), 500u);
    // Ids 1 and 500 at the two ends, together with the size of 500, show that the front of the
    // list was kept and not its tail. json_string() gives the numeric id as text.
    EXPECT_EQ(json_string(face(page).ledger().transactions.front(), "id"), QStringLiteral("1"));
    EXPECT_EQ(json_string(face(page).ledger().transactions.back(), "id"), QStringLiteral("500"));
    EXPECT_EQ(face(page).history_status_label()->text(),
              QStringLiteral("Showing 1-50 of 500 • synced 09:41"));
    // 500 kept transactions at 50 a page make 10 pages.
    EXPECT_EQ(face(page).page_label()->text(), QStringLiteral("Page 1 of 10"));
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    EXPECT_EQ(_load_cached_cloud_balance_transactions().size(), 500u);
}

// Holds the settings store from another thread, as a write on a busy disk
// does, until let go. Should a write be made on the GUI thread, it waits here
// a while and is then let go, so that the test fails instead of hanging.
class HeldSettingsStore {
public:
    // The callback waits inside update_config(), which keeps the store taken for as long as it
    // runs. The constructor spins until the callback has been entered, so a test can rely on the
    // store being held from its next line on.
    HeldSettingsStore()
        : thread_([this] {
              (void)update_config([this](Json&) {
                  held_ = true;
                  // When the wait runs out, held_ turns false without let_go() having been called.
                  // That is how a test notices that its own thread was stuck on the store.
                  let_go_.get_future().wait_for(std::chrono::seconds(10));
                  held_ = false;
              });
          }) {
        while (!held_) std::this_thread::yield();
    }
    // Letting go has to come before the join; the other way round the destructor would sit out the
    // rest of the ten seconds.
    ~HeldSettingsStore() {
        let_go();
        thread_.join();
    }
    bool held() const { return held_; }
    void let_go() {
        // A second set_value() on a promise throws, so the exchange lets just the first call
        // through, whichever thread it comes from.
        if (!let_go_called_.exchange(true)) let_go_.set_value();
    }

private:
    std::promise<void> let_go_;
    std::atomic<bool> let_go_called_{false};
    std::atomic<bool> held_{false};
    // Declared last because members are built in this order: the thread uses the promise and both
    // flags as soon as it starts.
    std::thread thread_;
};

// Holds the queue of settings writes (not the store) until let go.
class HeldWriteQueue {
public:
    // Puts a job at the head of the queue that blocks until let go, so that writes queued later
    // wait behind it while the store itself stays free. The shared future can be copied, which
    // keeps the lambda copyable, and it owns its share of the state, so the job may still be
    // finishing after this object is gone.
    HeldWriteQueue() {
        queue_config_write({}, [future = let_go_.get_future().share()] {
            future.wait_for(std::chrono::seconds(10));
            return Status::success();
        });
    }
    // Does not wait for the queue to drain: a test still has to wait for settings_written before
    // it reads the disk.
    ~HeldWriteQueue() { let_go(); }
    void let_go() {
        // Guards against a second set_value(), which would throw.
        if (!done_) let_go_.set_value();
        done_ = true;
    }

private:
    std::promise<void> let_go_;
    bool done_ = false;
};

// A balance's settings and history are written while the page goes on:
// the page shows each new balance with the store held, and the latest one
// stays on disk; one still queued when the window closes is written too.
TEST_F(BalancePage, BalanceWritesWaitForTheDiskOffTheGuiThreadAndTheLatestStays) {
    // Three stages follow: a first balance written normally, two balances with the store held, and
    // one still queued when the window goes.
    signed_in();
    backend->set_balance_body(balance_body(1111, 1));
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    // The number of transactions follows the amount, 2222 / 1111 = 2 and 4444 / 1111 = 4, so
    // balance and history on disk can be matched to the same reply. An ASSERT in here leaves just
    // the lambda, not the test.
    const auto refresh = [&](int cents) {
        backend->set_balance_body(balance_body(cents, cents / 1111));
        face(page).refresh_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page); }, 20000));
        EXPECT_EQ(face(page).amount_label()->text(), money(cents));
    };
    {
        HeldSettingsStore disk;
        // Two balances pile up while the store is held, so the check after the release can tell
        // the latest, 3333, from the one before it.
        for (const int cents : {2222, 3333}) {
            SCOPED_TRACE(cents);
            refresh(cents);
            // Had a refresh written on this thread, it would have waited for the store until the
            // ten seconds ran out, and held() would be false by now.
            EXPECT_TRUE(disk.held());  // the GUI thread went on without the store
        }
        // The writes are still pending at this point; without this check the store might not have
        // been in their way at all.
        EXPECT_FALSE(settings_written());
    }
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    Json settings = load_config();
    EXPECT_EQ(settings.value("cloud_balance_cents", 0), 3333);
    EXPECT_EQ(settings.value("cloud_balance_updated_at", ""), "09:41");
    EXPECT_EQ(_load_cached_cloud_balance_transactions().size(), 3u);
    {
        // The order matters: the queue is blocked first, then the balance is queued, then the
        // window is destroyed, and the end of the scope lets the queue go. After that the test
        // looks at the disk alone, since the page went with its window.
        HeldWriteQueue writes;
        refresh(4444);
        main.reset();
    }
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    settings = load_config();
    EXPECT_EQ(settings.value("cloud_balance_cents", 0), 4444);
    EXPECT_EQ(_load_cached_cloud_balance_transactions().size(), 4u);
}

// The writes keep their order: a sign-out after a balance that is still
// waiting to be written leaves neither the balance nor its history behind.
TEST_F(BalancePage, ASignOutAfterABalanceStillToBeWrittenLeavesNoneOfIt) {
    // The first balance, 1111, is on disk before the queue is held, so the sign-out has to remove
    // a written balance as well as one still waiting.
    backend->add_account(kEmail, kPassword);
    signed_in();
    remember(kEmail, kPassword);
    backend->set_balance_body(balance_body(1111, 1));
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    // Read while still signed in, so that the last check looks under the key in use when the
    // history was cached.
    const std::string key = u8(_cloud_balance_cache_key());
    {
        HeldWriteQueue writes;
        backend->set_balance_body(balance_body(2222, 2));
        face(page).refresh_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page); }, 20000));
        ASSERT_EQ(face(page).amount_label()->text(), money(2222));
        // The sign-out is started while the write of 2222 is still queued. If its removal overtook
        // that write, the balance would be back in the settings afterwards.
        face(page).session_btn()->click();
        // The page finishes signing out although the queue is held; the check below confirms that
        // the writes are still outstanding.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); },
            20000));
        EXPECT_FALSE(settings_written());
    }
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    const Json settings = load_config();
    EXPECT_FALSE(settings.contains("cloud_balance_cents"));
    EXPECT_FALSE(settings.contains("cloud_balance_updated_at"));
    EXPECT_FALSE(settings::cloud_balance_transactions_cache.get().contains(key));
}

// Each case starts from a working session and breaks one thing. The balance shown, the balance on
// disk and the poll must all come through unchanged.
TEST_F(BalancePage, FailedLoadsKeepTheBalanceAndShowTheirText) {
    const QString deployed =
        QStringLiteral("Balance will appear here once the payment functions are deployed.");
    const QString again = QStringLiteral("Please sign in again to refresh your balance.");
    const QString could_not = QStringLiteral("Could not load your balance right now.");
    struct Case {
        const char* name;
        std::function<void(FakeAccountBackend&)> arrange;
        QString text;
    };
    // A 404 gives the same text from the balance as from the token endpoint, while a 401 from the
    // token endpoint asks for a new sign-in. The last case sets no reply of its own and leaves the
    // renewal to the backend's own answer.
    const Case cases[] = {
        {"balance 404",
         [](FakeAccountBackend& b) {
             b.set_balance_reply({404, "{}"});
         },
         deployed},
        {"balance 500",
         [](FakeAccountBackend& b) {
             b.set_balance_reply({500, "{}"});
         },
         could_not},
        {"not an object",
         [](FakeAccountBackend& b) {
             // Valid JSON with status 200 still counts as a failed load when it is not an object.
             b.set_balance_reply({200, "[1]"});
         },
         could_not},
        {"token endpoint 404",
         [](FakeAccountBackend& b) {
             // An expired access token forces the load to renew it first, so the reply of the
             // token endpoint decides the outcome.
             b.expire("good-access");
             b.set_refresh_reply({404, "{}"});
         },
         deployed},
        {"token endpoint 401",
         [](FakeAccountBackend& b) {
             b.expire("good-access");
             b.set_refresh_reply({401, "{}"});
         },
         again},
        {"renewal refused", [](FakeAccountBackend& b) { b.expire("good-access"); }, could_not},
    };
    signed_in();
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    ASSERT_EQ(face(page).display_cents(), 1250);
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty replies put the backend back to its own answers, and adding the session again
        // undoes an expiry, so nothing carries over from the case before.
        backend->set_balance_reply({});
        backend->set_refresh_reply({});
        // The backend gets no refresh token for this session while the store holds
        // "known-refresh", so a renewal that reaches the backend's own check is refused.
        backend->add_session("good-access", "");
        store("good-access", "known-refresh");
        c.arrange(*backend);
        const int before = face(page).poll_generation();
        std::optional<QString> error;
        CloudTab::LoadOptions options;
        // The error text doubles as the signal that the load has ended. A load that ended without
        // an error would leave it unset and let the wait below run out.
        options.completion = [&](const std::optional<Json>& reply, const std::optional<QString>& e) {
            EXPECT_FALSE(reply);
            error = e;
        };
        ASSERT_TRUE(face(page).load(false, options));
        ASSERT_TRUE(QTest::qWaitFor([&] { return error.has_value(); }, 20000));
        EXPECT_EQ(*error, c.text);
        EXPECT_EQ(face(page).status_label()->text(), c.text);
        EXPECT_TRUE(face(page).status_label()->property("error").toBool());
        EXPECT_EQ(face(page).display_cents(), 1250);
        EXPECT_EQ(load_config().value("cloud_balance_cents", 0), 1250);
        // A failed load neither starts nor restarts a checkout poll.
        EXPECT_EQ(face(page).poll_generation(), before);
    }
}

// The test moves the clock by hand, so each frame can be worked out exactly. Nobody is signed in,
// so no load interferes with the amount.
TEST_F(BalancePage, CountUpEasesAndEndsExactlyAtTheTarget) {
    qint64 now = 0;
    CloudTab::default_services().monotonic_ms = [&now] { return now; };
    // Set before the page is made; with 900 ms in all, a clock at 450 is exactly half way.
    CloudTab::default_timings().count_up_duration = std::chrono::milliseconds(900);
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    face(page).set_display(0);
    face(page).animate_to(1001);
    EXPECT_TRUE(face(page).animating());
    EXPECT_EQ(face(page).display_cents(), 0);  // the first frame at once
    now = 450;                                 // p = 0.5: 1 - 0.5^3 = 0.875 of the way
    // 0.875 of 1001 is 875.875, which rounds to 876. The timer runs in real time, so the test
    // waits for a frame that has seen the new clock.
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).display_cents() == 876; }, 5000));
    EXPECT_EQ(sidebar_balance(), money(876));
    // At 899 of 900 ms the missing part is (1/900)^3, far below half a cent, so the amount already
    // reads 1001 while the count-up is still running.
    now = 899;
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).display_cents() == 1001; },
                                5000));  // rounds to the target
    EXPECT_TRUE(face(page).animating());
    // Far beyond the duration: without a limit on p the curve would shoot past the target, since 1
    // - (1 - p)^3 grows beyond 1 once p does. The end has to be exactly 1001.
    now = 5000;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face(page).animating(); }, 5000));
    EXPECT_EQ(face(page).display_cents(), 1001);
    EXPECT_EQ(face(page).amount_label()->text(), money(1001));
    // Already there: no timer.
    face(page).animate_to(1001);
    EXPECT_FALSE(face(page).animating());
}

TEST_F(BalancePage, CheckoutPaysWithTheAccountAndThePollEndsOnAHigherBalance) {
    signed_in();
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    ASSERT_EQ(face(page).display_cents(), 1250);
    // The third button stands for the pack "medium", as the request body below shows.
    face(page).pack_buttons()[2]->click();
    EXPECT_EQ(face(page).status_label()->text(), QStringLiteral("Opening checkout…"));
    // The packs are disabled before the click returns, so a second click cannot open another
    // checkout.
    for (QPushButton* pack : face(page).pack_buttons()) EXPECT_FALSE(pack->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return face(page).status_override() == QStringLiteral("Waiting for payment confirmation…"); },
        20000));
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://pay.example.test/checkout/1")});
    const auto journal = backend->journal();
    // The journal also holds the balance loads, so the checkout is picked out by method and path.
    // The ASSERT below keeps the end iterator from being read.
    const auto checkout = std::find_if(journal.begin(), journal.end(), [](const auto& r) {
        return r.method == "POST" && r.path.find("checkout") != std::string::npos;
    });
    ASSERT_NE(checkout, journal.end());
    EXPECT_EQ(checkout->authorization, "Bearer good-access");
    EXPECT_EQ(checkout->apikey, "public-anon-key");
    // Compared as text, so the space after the colon counts too.
    EXPECT_EQ(checkout->body, R"({"packId": "medium"})");

    // Until now the backend has answered 1250, the balance the poll started from, so the poll goes
    // on. 3250 is higher and ends it.
    backend->set_balance_body(balance_body(3250));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return face(page).status_override().startsWith(QStringLiteral("Balance updated")); }, 20000));
    EXPECT_EQ(face(page).status_override(),
              QStringLiteral("Balance updated to ") + money(3250) + QStringLiteral("."));
    // The new balance may still be counting up when the poll reports it, so the final amount is
    // checked after the count-up has stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page) && !face(page).animating(); }, 20000));
    EXPECT_EQ(face(page).status_label()->text(), face(page).status_override());
    EXPECT_EQ(face(page).display_cents(), 3250);
}

TEST_F(BalancePage, PollGivesUpAfterTwentyEqualAnswers) {
    signed_in();
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    // make_main() has already loaded once, so the requests of the poll are counted as a
    // difference.
    const int first = loads();
    // Started without a checkout and with the current balance as the mark to beat. The backend
    // keeps answering that same balance, so no check can succeed.
    face(page).start_checkout_poll(face(page).ledger().balance_cents);
    EXPECT_EQ(face(page).status_label()->text(),
              QStringLiteral("Complete payment in your browser. We’ll update this balance automatically."));
    const QString gave_up =
        QStringLiteral("Payment may already be complete. Press Refresh if your balance has not updated yet.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).status_override() == gave_up; }, 30000));
    EXPECT_EQ(loads() - first, 20);
    EXPECT_EQ(face(page).poll_tries(), 20);
}

TEST_F(BalancePage, PollCheckThatMeetsARunningLoadWaitsWithoutSpendingATry) {
    signed_in();
    // With a single try allowed, a check that wrongly counted while the load was running would
    // make the poll give up at once.
    CloudTab::default_timings().poll_max_tries = 1;
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    // The held request keeps the load running for as long as the test needs, so each check of the
    // poll finds the page busy.
    backend->hold_balance_requests(true);
    face(page).refresh_btn()->click();
    ASSERT_FALSE(idle(page));
    face(page).start_checkout_poll(face(page).ledger().balance_cents);
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).poll_busy_waits() >= 3; }, 10000));
    EXPECT_EQ(face(page).poll_tries(), 0);
    EXPECT_EQ(face(page).status_override(),
              QStringLiteral("Complete payment in your browser. We’ll update this balance automatically."));
    // Once released, the load ends and the next check can send its own request. It gets the same
    // balance, spends the one try and gives up.
    backend->hold_balance_requests(false);
    const QString gave_up =
        QStringLiteral("Payment may already be complete. Press Refresh if your balance has not updated yet.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).status_override() == gave_up; }, 20000));
    EXPECT_EQ(face(page).poll_tries(), 1);
}

TEST_F(BalancePage, CheckoutFailuresShowTheirTextAndStartNoPoll) {
    struct Case {
        FakeAccountBackend::Reply reply;
        QString text;
    };
    // The error from the reply is shown when there is one, and an empty body falls back to the
    // status code. In the third case the request succeeds, but its plain http address is refused.
    const Case cases[] = {
        {{400, R"({"error": "Unknown pack"})"}, QStringLiteral("Unknown pack")},
        {{502, ""}, QStringLiteral("Checkout request failed (HTTP 502).")},
        {{200, R"({"checkoutUrl": "http://pay.example.test/plain"})"}, checkout_address_failure_text()},
    };
    signed_in();
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        backend->set_checkout_reply(c.reply);
        const int generation = face(page).poll_generation();
        face(page).start_pack_checkout(QStringLiteral("mini"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page); }, 20000));
        EXPECT_EQ(face(page).status_label()->text(), c.text);
        EXPECT_TRUE(face(page).status_label()->property("error").toBool());
        // An unchanged generation means that no poll was started.
        EXPECT_EQ(face(page).poll_generation(), generation);
    }
    // Checked after the loop, so it covers all the cases: none of them opened a browser, not even
    // the one with an address.
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(BalancePage, HistoryPagesThroughAndALoadReturnsToTheFirst) {
    signed_in();
    // 101 transactions at 50 a page make pages of 50, 50 and 1 rows, so the last page has a single
    // row.
    backend->set_balance_body(balance_body(100, 101));
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    struct Step {
        // Null for the first step, which checks the page as loaded.
        QPushButton* press;
        QString shown, page_label;
        bool prev, next;
        int rows;
    };
    // The steps build on each other, each starting from the page the one before left. The fourth
    // presses Next on the last page, where the button is disabled, and nothing may move.
    const Step steps[] = {
        {nullptr, QStringLiteral("Showing 1-50 of 101 • synced 09:41"), QStringLiteral("Page 1 of 3"), false,
         true, 50},
        {face(page).next_btn(), QStringLiteral("Showing 51-100 of 101 • synced 09:41"),
         QStringLiteral("Page 2 of 3"), true, true, 50},
        {face(page).next_btn(), QStringLiteral("Showing 101-101 of 101 • synced 09:41"),
         QStringLiteral("Page 3 of 3"), true, false, 1},
        {face(page).next_btn(), QStringLiteral("Showing 101-101 of 101 • synced 09:41"),
         QStringLiteral("Page 3 of 3"), true, false, 1},
        {face(page).prev_btn(), QStringLiteral("Showing 51-100 of 101 • synced 09:41"),
         QStringLiteral("Page 2 of 3"), true, true, 50},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.page_label.toStdString());
        if (s.press) s.press->click();
        EXPECT_EQ(face(page).history_status_label()->text(), s.shown);
        EXPECT_EQ(face(page).page_label()->text(), s.page_label);
        EXPECT_EQ(face(page).prev_btn()->isEnabled(), s.prev);
        EXPECT_EQ(face(page).next_btn()->isEnabled(), s.next);
        // The search goes through all the children of the list, so rows left over from the page
        // before would be counted as well.
        EXPECT_EQ(
            face(page).history_list()->findChildren<QFrame*>(QStringLiteral("cloud_history_row")).size(),
            s.rows);
    }
    // Pressed on page 2, so the return to page 1 below comes from the load.
    face(page).refresh_btn()->click();
    EXPECT_FALSE(face(page).next_btn()->isEnabled());  // no paging while loading
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page); }, 20000));
    EXPECT_EQ(face(page).page_label()->text(), QStringLiteral("Page 1 of 3"));
}

TEST_F(BalancePage, ExportWritesTheCsvWhereTheUserChose) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    // Called directly because the button is disabled while there is nothing to export; the method
    // has to cope with an empty history itself.
    face(page).export_history_csv();  // nothing to export yet
    EXPECT_EQ(boxes,
              QStringList{QStringLiteral("Billing history: No balance activity available to export yet.")});
    EXPECT_TRUE(dialogs.isEmpty());
    EXPECT_FALSE(face(page).export_btn()->isEnabled());

    // The window already exists, so the Refresh below is what takes up the stored session.
    signed_in();
    backend->set_balance_body(balance_body(1000, 2));
    face(page).refresh_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page) && face(page).export_btn()->isEnabled(); }, 20000));
    boxes.clear();
    save_answer.clear();  // cancelled
    face(page).export_btn()->click();
    ASSERT_EQ(dialogs.size(), 1);
    // Each dialog is recorded as title, suggested path and filter, joined by bars. The suggested
    // name carries the date as 20260314.
    EXPECT_EQ(dialogs[0], QStringLiteral("Export billing history|") + home.path() +
                              QStringLiteral("/Desktop/ostrevan-billing-history-default-20260314.csv") +
                              QStringLiteral("|CSV Files (*.csv)"));
    EXPECT_TRUE(boxes.isEmpty());

    save_answer = home.file(QStringLiteral("history.csv"));
    face(page).export_btn()->click();
    QFile file(save_answer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The file starts with the UTF-8 byte order mark. The literal is split because the "c" of
    // "created_at" is a hex digit and would otherwise be read as part of the last escape.
    EXPECT_TRUE(
        bytes.startsWith("\xEF\xBB\xBF"
                         "created_at,type,label"));
    // One line for the header and one for each of the two transactions, all ending in CRLF.
    EXPECT_EQ(bytes.count("\r\n"), 3);
    EXPECT_EQ(face(page).history_status_label()->text(), QStringLiteral("Exported CSV to ") + save_answer);

    save_answer = home.path();  // a folder: the write fails
    face(page).export_btn()->click();
    // One box in all since they were cleared, so neither the cancelled nor the successful export
    // showed one.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Billing history: Could not export CSV.\n\n")))
        << boxes[0].toStdString();
}

TEST_F(BalancePage, AccountAndInvoicesOpenTheirPages) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    face(page).account_btn()->click();
    // The setting is changed between two clicks on the same page, so it has to be read at the
    // click. Its surrounding spaces must not reach the address that is opened.
    ASSERT_TRUE(update_config([](Json& s) { s["account_portal_url"] = " https://portal.example.test/me "; }));
    face(page).account_btn()->click();
    face(page).invoices_btn()->click();
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(opened, (QStringList{home.context().env.account_portal_url,
                                   QStringLiteral("https://portal.example.test/me"),
                                   QString::fromLatin1(LEMON_ORDERS_URL)}));
}

// The sign-in dialog the Balance card opened.
SignInDialog* open_dialog(CloudTab* page) {
    // The button signs in or out depending on the state, so its text is checked before the click.
    // The checks are EXPECTs because an ASSERT cannot be used in a function that returns a value;
    // callers have to check the pointer for null.
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign in"));
    face(page).session_btn()->click();
    EXPECT_TRUE(face(page).sign_in_dialog());
    return face(page).sign_in_dialog();
}

// Returns while the sign-in is still running, so callers wait for the outcome. setChecked() also
// works on a disabled box, which lets a test ask for remembering where a user could not.
void submit(SignInDialog* dialog, const QString& email, const QString& password, bool remember) {
    dialog->email_edit->setText(email);
    dialog->password_edit->setText(password);
    dialog->remember_box->setChecked(remember);
    dialog->sign_in_btn->click();
}

TEST_F(BalancePage, SignInStoresTheSessionAndLoadsTheBalance) {
    backend->add_account(kEmail, kPassword);
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    SignInDialog* dialog = open_dialog(page);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->password_edit->echoMode(), QLineEdit::Password);
    // Offered once the store has shown that it keeps a write.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->remember_box->isEnabled(); }, 20000));

    // Refusals stay in the dialog.
    struct Case {
        FakeAccountBackend::Reply reply;
        const char* password;
        QString text;
    };
    // An empty reply leaves the decision to the backend, which then refuses the wrong password
    // itself. The other cases send the right password and force a status, so the text can come
    // from the status alone.
    const Case refusals[] = {
        {{}, "wrong", QStringLiteral("E-mail or password is incorrect.")},
        {{401, "{}"}, kPassword, QStringLiteral("E-mail or password is incorrect.")},
        {{500, "{}"},
         kPassword,
         QStringLiteral(
             "The Ostrevan account service could not sign you in right now. Please try again later.")},
        {{404, "{}"},
         kPassword,
         QStringLiteral(
             "The Ostrevan account service could not sign you in right now. Please try again later.")},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.text.toStdString());
        backend->set_password_reply(c.reply);
        submit(dialog, QString::fromLatin1(kEmail), QString::fromLatin1(c.password), true);
        EXPECT_TRUE(dialog->running());
        // A running sign-in cannot be cancelled: its session would be stored all the same.
        EXPECT_FALSE(dialog->cancel_btn->isEnabled());
        // Goes past the disabled button, as the Escape key does in a QDialog. The dialog has to
        // stay open here too.
        dialog->reject();
        EXPECT_TRUE(dialog->isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->running(); }, 20000));
        EXPECT_EQ(dialog->error_label->text(), c.text);
        EXPECT_TRUE(dialog->isVisible());
        // A refused sign-in must not leave a token behind.
        EXPECT_TRUE(_load_saved_session().access_token.isEmpty());
    }
    backend->set_password_reply({});
    // The space before the address is deliberate; the remembered e-mail below has to be without
    // it.
    submit(dialog, QStringLiteral(" ") + QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face(page).sign_in_dialog(); }, 20000));
    // No load ran before the sign-in, so a count of one shows that signing in started exactly one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads() == 1 && idle(page); }, 20000));
    EXPECT_FALSE(_load_saved_session().access_token.isEmpty());
    const RememberedLogin login = load_remembered_login();
    EXPECT_TRUE(login.complete());
    EXPECT_EQ(login.email, QString::fromLatin1(kEmail));
    EXPECT_EQ(login.password, QString::fromLatin1(kPassword));
    EXPECT_EQ(face(page).amount_label()->text(), money(1250));
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
    EXPECT_FALSE(read_settings_file().contains(kPassword));
}

TEST_F(BalancePage, SignOutLeavesNoTokenPasswordOrLegacyKey) {
    backend->add_account(kEmail, kPassword);
    signed_in();
    remember(kEmail, kPassword);
    // Put in before the page is made; the sign-out has to remove these older keys along with the
    // current session.
    ASSERT_TRUE(update_config([](Json& s) {
        s["account_access_token"] = "legacy-access";
        s["account_refresh_token"] = "legacy-refresh";
    }));
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return idle(page) && face(page).amount_label()->text() == money(1250); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    // Without this the later check that the balance is gone would pass even if it had never been
    // written.
    ASSERT_TRUE(load_config().contains("cloud_balance_cents"));
    ASSERT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
    face(page).session_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); }, 20000));
    const SessionTokens tokens = _load_saved_session();
    EXPECT_TRUE(tokens.access_token.isEmpty() && tokens.refresh_token.isEmpty());
    EXPECT_TRUE(load_remembered_login().password.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor(settings_written, 20000));
    const Json settings = load_config();
    for (const char* key : {"account_access_token", "account_refresh_token", "remembered_login_email",
                            "remembered_login_password"}) {
        EXPECT_FALSE(settings.contains(key)) << key;
    }
    // The default is true, so a missing key fails the check: the sign-out has to store an explicit
    // false.
    EXPECT_EQ(settings.value("remember_login_credentials", true), false);
    EXPECT_EQ(face(page).status_label()->text(), QString());
    // The signed-out account's balance is shown nowhere and kept nowhere.
    EXPECT_EQ(face(page).amount_label()->text(), money(0));
    EXPECT_FALSE(settings.contains("cloud_balance_cents"));
    EXPECT_FALSE(settings.contains("cloud_balance_updated_at"));
    // Counted after the sign-out, so that requests made up to then do not matter.
    const int sent = static_cast<int>(backend->journal().size());
    face(page).refresh_btn()->click();
    EXPECT_EQ(static_cast<int>(backend->journal().size()), sent);  // nothing left to sign in with
}

TEST_F(BalancePage, ALoneRefreshTokenCanBeSignedOut) {
    // What is left when a refused access token was dropped: no load starts,
    // yet the stored token must be removable.
    store("", "lone-refresh");
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    // Without an access token the page asks for a sign-in before a top-up, yet the session button
    // offers Sign out because a token is still stored.
    EXPECT_EQ(face(page).top_up_label()->text(), QStringLiteral("Sign in to top up"));
    ASSERT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
    face(page).session_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); }, 20000));
    EXPECT_TRUE(_load_saved_session().refresh_token.isEmpty());
}

TEST_F(BalancePage, WithoutACredentialStoreTheSessionLivesInMemoryOnly) {
    // Replaced before the window is built, so that the page and its dialog find a store that keeps
    // nothing.
    install_credential_store(make_memory_credential_store(false));
    backend->add_account(kEmail, kPassword);
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    SignInDialog* dialog = open_dialog(page);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->remember_box->isEnabled());
    EXPECT_FALSE(dialog->remember_box->toolTip().isEmpty());
    // Asks for remembering although the box is disabled; the checks below show that the wish is
    // not carried out.
    submit(dialog, QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads() == 1 && idle(page); }, 20000));
    EXPECT_EQ(face(page).error(), QString());
    EXPECT_EQ(face(page).amount_label()->text(), money(1250));
    // The session works for this run even though the store cannot hold it: the load succeeded and
    // the access token is still at hand.
    EXPECT_FALSE(account_access_token().isEmpty());
    EXPECT_FALSE(load_remembered_login().remember);
    // Told that the sign-in ends with the run.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("will not be remembered on this computer")))
        << boxes[0].toStdString();
    // The file is searched as raw bytes, so the result does not depend on the key a value might
    // have been stored under.
    const QByteArray settings = read_settings_file();
    EXPECT_FALSE(settings.contains(kPassword));
    EXPECT_FALSE(settings.contains("minted-"));
}

}  // namespace
}  // namespace ostrevan::test
