// The Balance page and its sign-in against credential stores that misbehave
// as real ones do (a Secret Service that answers and refuses writes, a
// locked keyring that reports removals it did not make), the sign-out's
// traces, the session renewed by the other user, and backend texts shown
// as text.

#include "tests/window/balance_page_fixture.h"
#include "tests/window/page_area_test_face.h"

#include "manager/account/credential_store.h"
#include "manager/account/ui/sign_in_dialog.h"
#include "manager/app/config.h"

#include <QFrame>
#include <QLineEdit>
#include <QScrollArea>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace ostrevan::test {
namespace {

// A store standing in for the platform's, with its faults switched on demand.
class FaultyStore final : public CredentialStore {
public:
    // The flags are atomics outside mutex_, so a test can flip one while another thread is inside
    // read or write. They start off, so a new store behaves properly until a test asks otherwise.
    std::atomic<bool> refuse_writes{false};  // answers, keeps nothing
    std::atomic<bool> deaf_removes{false};   // says removed, removes nothing
    std::atomic<bool> failing_reads{false};  // every read fails
    // A locked keyring: removals say done and reads say missing, while the
    // entries stay for when it is unlocked.
    std::atomic<bool> locked{false};
    std::atomic<int> writes{0};

    // Stays true whatever faults are on, so a store that refuses writes still presents itself as a
    // lasting one, and the refusal shows only when a write is tried.
    bool persistent() const override { return true; }
    // The faults are checked before the map, and a failing read wins over a locked store. Failed
    // means the store could not say, Missing means it said there is no entry; a sign-out that
    // reads back its removals gets a different answer in each case.
    ReadResult read(const QString& name) override {
        if (failing_reads) return {ReadStatus::Failed, {}};
        if (locked) return {ReadStatus::Missing, {}};
        std::lock_guard lock(mutex_);
        const auto it = values_.find(name);
        if (it == values_.end()) return {ReadStatus::Missing, {}};
        return {ReadStatus::Found, it->second};
    }
    // A refused write leaves any earlier value under the name as it was. The locked flag plays no
    // part here, so a write to a locked store still lands in the map.
    bool write(const QString& name, const QString& value) override {
        ++writes;
        if (refuse_writes) return false;
        std::lock_guard lock(mutex_);
        values_[name] = value;
        return true;
    }
    // Every path returns true, also for a name that was never stored, so the result tells a caller
    // nothing. With deaf_removes a later read still finds the entry; with locked the read says
    // Missing too, and only entries() shows that it is still there.
    bool remove(const QString& name) override {
        if (deaf_removes || locked) return true;
        std::lock_guard lock(mutex_);
        values_.erase(name);
        return true;
    }
    // Counts the map itself, past every fault flag. This is how a test tells what the store really
    // holds from what it claims.
    std::size_t entries() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    // The same keyring seen by the next run, without this run's faults.
    std::shared_ptr<FaultyStore> next_run() {
        // The copy has its own map and its flags at their defaults, so what a later run removes
        // from it does not change this store. Only this store's mutex is taken, since nobody else
        // can reach the new one yet.
        auto next = std::make_shared<FaultyStore>();
        std::lock_guard lock(mutex_);
        next->values_ = values_;
        return next;
    }

private:
    std::mutex mutex_;
    std::map<QString, QString> values_;
};

// A reply with a refund for `reason`, a transaction of `type` and a top-up.
std::string history_body(const std::string& type, const std::string& reason,
                         const std::string& currency = "EUR") {
    // Amounts are in cents and the rows run from newest to oldest. The balances add up from the
    // bottom: 700 from the top-up, 700 - 100 = 600 after the middle row, 600 + 300 = 900 after the
    // refund, which is also balanceCents.
    Json reply = Json::object();
    reply["balanceCents"] = 900;
    reply["currency"] = currency;
    reply["transactions"] = Json::array({Json{{"id", "1"},
                                              {"type", "refund"},
                                              {"amount", 300},
                                              {"balance_after", 900},
                                              {"metadata", Json{{"reason", reason}}},
                                              {"created_at", "2026-03-14T08:00:00Z"}},
                                         Json{{"id", "2"},
                                              {"type", type},
                                              {"amount", -100},
                                              {"balance_after", 600},
                                              {"created_at", "2026-03-13T09:00:00Z"}},
                                         Json{{"id", "3"},
                                              {"type", "purchase"},
                                              {"amount", 700},
                                              {"balance_after", 700},
                                              {"created_at", "2026-03-13T08:00:00Z"}}});
    return dump_json(reply, kJsonCompact);
}

// Fixture for pages that run on a FaultyStore. A test switches faults through `faulty` while the
// application uses the same object, and goes from one run to the next with restart() and
// make_main(), the settings and the backend's journal staying in between.
class StoreFaults : public PageTest {
protected:
    // The faulty store is installed after the base set-up and before any page exists, so a page
    // made by a test starts on it.
    void SetUp() override {
        PageTest::SetUp();
        faulty = std::make_shared<FaultyStore>();
        install_credential_store(faulty);
        backend->add_account(kEmail, kPassword);
    }

    // Needs a signed-out page: the same button signs out when a session is there, hence the check
    // of its text before the click. The checks are EXPECTs because ASSERT cannot be used in a
    // function that returns a value; callers assert the returned pointer instead.
    SignInDialog* open_dialog(CloudTab* page) {
        EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign in"));
        face(page).session_btn()->click();
        EXPECT_TRUE(face(page).sign_in_dialog());
        return face(page).sign_in_dialog();
    }
    // Signs in through the dialog and waits for the page's load.
    void sign_in(CloudTab* page, bool remember) {
        // A failed ASSERT in here leaves only this helper, not the test that called it. Tests that
        // build on the sign-in therefore check the button or the rows afterwards.
        SignInDialog* dialog = open_dialog(page);
        ASSERT_TRUE(dialog);
        if (remember) {
            // The dialog offers remembering only after it has seen the store keep a write, and
            // that answer comes some time after opening.
            ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->can_remember(); }, 20000));
        }
        // Taken before the click, so a load that finishes quickly is still counted as new.
        const int before = loads();
        dialog->email_edit->setText(QString::fromLatin1(kEmail));
        dialog->password_edit->setText(QString::fromLatin1(kPassword));
        dialog->remember_box->setChecked(remember);
        dialog->sign_in_btn->click();
        // All three conditions are needed. Between the dialog closing and the load starting the
        // page may be idle, and without the load count the wait could end there, before any
        // balance has arrived.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !face(page).sign_in_dialog() && loads() > before && idle(page); }, 20000));
    }
    // The history rows on the card, in order.
    static QList<QFrame*> rows(CloudTab* page) {
        // A row released with deleteLater() stays a child of the list until its DeferredDelete
        // event is handled, and findChildren would count it along with the new rows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return face(page).history_list()->findChildren<QFrame*>(QStringLiteral("cloud_history_row"));
    }
    // Looks in the saved settings, not in the page. A missing cache, or one that is not an object,
    // counts as not cached. Settings are written in the background, so callers wait for the writes
    // before asking.
    static bool cached(const QString& key) {
        const Json settings = load_config();
        const Json* cache = json_find(settings, "cloud_balance_transactions_cache");
        return cache && cache->is_object() && cache->contains(u8(key));
    }
    // Ends the run: the window goes, and with it the pages, so a CloudTab pointer from before must
    // not be used again. Pending deletions are carried out here rather than during the next run.
    void restart() {
        main.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Shared with the installed store, so flags set here take effect at once. Tests that install a
    // next_run() copy leave this pointing at the store of the earlier run.
    std::shared_ptr<FaultyStore> faulty;
};

TEST_F(StoreFaults, ASignInTheStoreRefusesIsASignInForThisRun) {
    faulty->refuse_writes = true;
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    SignInDialog* dialog = open_dialog(page);
    ASSERT_TRUE(dialog);
    // The store answers but keeps nothing: remembering is not offered.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !dialog->remember_box->toolTip().startsWith(QStringLiteral("Checking")); }, 20000));
    // can_remember() is also false before the probe has answered. Only after the wait above, when
    // the tool tip no longer says it is checking, does false mean that the store was tried and
    // found wanting.
    EXPECT_FALSE(dialog->can_remember());
    EXPECT_FALSE(dialog->remember_box->isEnabled());
    dialog->email_edit->setText(QString::fromLatin1(kEmail));
    dialog->password_edit->setText(QString::fromLatin1(kPassword));
    dialog->sign_in_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face(page).sign_in_dialog(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads() == 1 && idle(page); }, 20000));

    EXPECT_EQ(backend->count("/auth/v1/token", "password"), 1);  // one backend session, no retries
    // The store holds nothing, as the entry count below confirms, so this token can only come from
    // what the running process keeps.
    EXPECT_EQ(account_access_token(), QStringLiteral("minted-access-1"));
    EXPECT_EQ(face(page).error(), QString());
    EXPECT_EQ(face(page).amount_label()->text(), _format_money_amount(1250, QStringLiteral("EUR")));
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
    EXPECT_EQ(face(page).top_up_label()->text(), QStringLiteral("Top up"));
    // Told once that it is not remembered.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Sign in: "))) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("will not be remembered on this computer")))
        << boxes[0].toStdString();
    // Covers the dialog's probe as well as the sign-in: neither left an entry behind.
    EXPECT_EQ(faulty->entries(), 0u);
    EXPECT_FALSE(load_remembered_login().remember);
}

TEST_F(StoreFaults, RememberMeWaitsForAStoreThatKeepsAWrite) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    SignInDialog* dialog = open_dialog(page);
    ASSERT_TRUE(dialog);
    // The probe has not answered yet when the dialog opens.
    EXPECT_FALSE(dialog->remember_box->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->can_remember(); }, 20000));
    EXPECT_TRUE(dialog->remember_box->isEnabled());
    EXPECT_EQ(faulty->entries(), 0u);  // the probe left nothing
    // Closing without a sign-in is enough to keep the probe's answer. The wait that follows lets
    // the page let go of this dialog, since open_dialog() would otherwise not be sure to return a
    // new one.
    dialog->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !face(page).sign_in_dialog(); }, 20000));

    // A store that kept a write in this run is offered at once.
    SignInDialog* again = open_dialog(page);
    ASSERT_TRUE(again);
    // Read without a wait, unlike for the first dialog: the answer has to be there when the dialog
    // opens.
    EXPECT_TRUE(again->remember_box->isEnabled());
}

TEST_F(StoreFaults, ASignOutTheStoreDidNotCompleteSaysSoAndTheNextStartIsSignedOut) {
    struct Case {
        const char* name;
        bool deaf_removes;
        bool failing_reads;
    };
    // In the first case the entries stay and a read still finds them. In the second the removals
    // are really made, but the read that should confirm them fails. Both must end as an incomplete
    // sign-out, so the store's own "removed" cannot be what decides it.
    const Case cases[] = {{"removal reported but not made", true, false}, {"read-back fails", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an empty store, so entries the first one could not remove do not reach
        // the second.
        faulty = std::make_shared<FaultyStore>();
        install_credential_store(faulty);
        // The settings outlive restart(), and with them the sign-out mark of the case before. In
        // the first round there is nothing to erase.
        ASSERT_TRUE(update_config([](Json& s) { s.erase("account_signed_out"); }).ok);
        CloudTab* page = make_main();
        ASSERT_TRUE(page);
        sign_in(page, true);
        ASSERT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));

        // Switched on only after the sign-in, which needs a working store to probe and to put its
        // entries in.
        faulty->deaf_removes = c.deaf_removes;
        faulty->failing_reads = c.failing_reads;
        face(page).session_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); },
            20000));
        EXPECT_TRUE(face(page).status_label()->text().startsWith(QStringLiteral("Sign-out incomplete: ")))
            << face(page).status_label()->text().toStdString();
        EXPECT_EQ(face(page).status_label()->toolTip(), face(page).status_label()->text());
        EXPECT_EQ(face(page).top_up_label()->text(), QStringLiteral("Sign in to top up"));
        // Reads work again for the next start, so in the first case the old pair could be found.
        // The page has to stay signed out although the entries are readable.
        faulty->failing_reads = false;

        // The next start: what is left in the store is never used.
        restart();
        // The size of the journal before the start. If it is the same afterwards, the start sent
        // the backend no request at all, not even one that was refused.
        const int sent = static_cast<int>(backend->journal().size());
        page = make_main();
        ASSERT_TRUE(page);
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).requires_saved_login(); }, 20000));
        EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign in"));
        EXPECT_EQ(static_cast<int>(backend->journal().size()), sent);
        // The loaders have to report nothing as well, not just the page: in the first case the
        // store still holds what they would read.
        EXPECT_TRUE(_load_saved_session().access_token.isEmpty());
        EXPECT_FALSE(load_remembered_login().complete());
        restart();
    }
}

// The store claims the sign-out worked (a locked keyring) and shows the pair
// again in the next run: that run is signed out all the same, and stays so
// until a new sign-in stores a new pair.
TEST_F(StoreFaults, ASignOutTheStoreClaimsButDidNotMakeLeavesTheNextStartSignedOut) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    sign_in(page, true);
    ASSERT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));

    // Worse than a removal that is merely not made: removals report success and the read-back says
    // Missing, so the sign-out has no sign that anything went wrong. Only the mark in the settings
    // can protect the next run.
    faulty->locked = true;
    face(page).session_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); }, 20000));
    ASSERT_GT(faulty->entries(), 0u) << "the stand-in should keep what it claims to have removed";
    restart();

    // The next runs, the keyring unlocked and still holding the pair.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Copied from the first run's store in each round, not from the copy before. Whatever the
        // first round removes is therefore back in the second, which shows that the mark outlasts
        // one start and one clean-up.
        std::shared_ptr<FaultyStore> unlocked = faulty->next_run();
        install_credential_store(unlocked);
        const int sent = static_cast<int>(backend->journal().size());
        page = make_main();
        ASSERT_TRUE(page);
        ASSERT_TRUE(QTest::qWaitFor([&] { return face(page).requires_saved_login(); }, 20000));
        EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign in"));
        EXPECT_EQ(static_cast<int>(backend->journal().size()), sent)
            << "the signed-out tokens reached the backend";
        EXPECT_TRUE(_load_saved_session().access_token.isEmpty());
        EXPECT_FALSE(load_remembered_login().complete());
        // Still set after a whole start, although this store answers and removes as it should.
        EXPECT_TRUE(json_bool(load_config(), "account_signed_out", false));
        restart();
    }

    // A new sign-in stores a new pair and ends the mark.
    install_credential_store(faulty->next_run());
    page = make_main();
    ASSERT_TRUE(page);
    // Signing in without "remember me" is enough to end the mark. It still stores the session
    // pair, as the load below shows; what it leaves out is the remembered login.
    sign_in(page, false);
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
    EXPECT_FALSE(load_config().contains("account_signed_out"));
    EXPECT_FALSE(_load_saved_session().access_token.isEmpty());
    restart();
}

TEST_F(StoreFaults, LeftoversOfAnIncompleteSignOutGoAtTheNextChance) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    sign_in(page, true);
    // Set after the sign-in, so that there are stored entries which the sign-out then fails to
    // remove.
    faulty->deaf_removes = true;
    face(page).session_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); }, 20000));
    ASSERT_GT(faulty->entries(), 0u);
    ASSERT_TRUE(json_bool(load_config(), "account_signed_out", false));
    restart();

    // The next run, with the keyring unlocked: the entries go; the mark
    // stays until a new sign-in, whatever the store says.
    std::shared_ptr<FaultyStore> unlocked = faulty->next_run();
    install_credential_store(unlocked);
    // No page is made in this run. Loading the saved session is the one step between installing
    // the store and counting its entries, so the load itself both refuses the leftovers and clears
    // them.
    EXPECT_TRUE(_load_saved_session().access_token.isEmpty());
    EXPECT_EQ(unlocked->entries(), 0u);
    EXPECT_TRUE(json_bool(load_config(), "account_signed_out", false));
}

TEST_F(StoreFaults, ASignOutTakesTheAccountsHistoryWithIt) {
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembered" : "not remembered");
        backend->set_balance_body(history_body("refund", "late"));
        CloudTab* page = make_main();
        ASSERT_TRUE(page);
        sign_in(page, remember);
        ASSERT_EQ(rows(page).size(), 3);
        // The history is filed under the account's e-mail when the login is remembered, and under
        // "default" when it is not. The sign-out has to clear the right one in both cases.
        const QString key = remember ? QString::fromLatin1(kEmail) : QStringLiteral("default");
        // The history is written behind the page, on the settings' writer.
        ASSERT_TRUE(QTest::qWaitFor([] { return wait_for_config_writes(0); }));
        ASSERT_TRUE(cached(key));

        face(page).session_btn()->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return idle(page) && face(page).session_btn()->text() == QStringLiteral("Sign in"); },
            20000));
        EXPECT_EQ(rows(page).size(), 0);
        EXPECT_TRUE(face(page).ledger().transactions.empty());
        EXPECT_FALSE(face(page).export_btn()->isEnabled());
        EXPECT_TRUE(face(page).history_empty_label()->isVisibleTo(page));
        // The removal goes through the same background writer as the history did. Asking before it
        // is done could still find the old entry.
        ASSERT_TRUE(QTest::qWaitFor([] { return wait_for_config_writes(0); }));
        EXPECT_FALSE(cached(key));

        // Nor does the next start show it.
        restart();
        page = make_main();
        ASSERT_TRUE(page);
        // Checked right after the start, when rows could come only from something kept on this
        // computer.
        EXPECT_EQ(rows(page).size(), 0);
        restart();
    }
}

TEST_F(StoreFaults, BackendTextsShowAsText) {
    const std::string type = "<h1>big</h1>";
    const std::string reason =
        R"(<b>bold</b> <font color=red size=6>red</font> <a href="https://evil.example">link</a>)";
    // The third argument is a currency that is really a tag. The page shows XXX in its place, so a
    // balance of 900 cents reads "XXX 9.00".
    backend->set_balance_body(history_body(type, reason, "<b>"));
    backend->add_session("good-access", "good-refresh");
    // Puts a pair the backend knows into the store, so the page starts signed in and loads without
    // the dialog.
    store("good-access", "good-refresh");
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    const QList<QFrame*> shown = rows(page);
    ASSERT_EQ(shown.size(), 3);
    struct Case {
        int row;
        const char* object_name;
        QString text;
    };
    // Rows follow the order in history_body(): row 0 is the refund, which carries the reason, and
    // row 1 has the unknown type. The refund's 300 cents become "+XXX 3.00".
    const Case cases[] = {
        {0, "cloud_history_title", QStringLiteral("Balance refunded")},
        {0, "cloud_history_detail", QString::fromStdString(reason)},
        {0, "cloud_history_amount", QStringLiteral("+XXX 3.00")},
        {0, "cloud_history_balance", QStringLiteral("Balance XXX 9.00")},
        // An unknown type is titled by its own name: title case, tags and all.
        {1, "cloud_history_title", QStringLiteral("<H1>Big</H1>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.object_name) + " of row " + std::to_string(c.row));
        QLabel* label = shown[c.row]->findChild<QLabel*>(QString::fromLatin1(c.object_name));
        ASSERT_TRUE(label);
        // The text alone proves little: QLabel::text() returns the source string even when the
        // label draws it as rich text. Only the format tells that the tags are shown and not
        // obeyed.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), c.text);
    }
    EXPECT_EQ(face(page).amount_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(face(page).amount_label()->text(), QStringLiteral("XXX 9.00"));

    // A checkout refusal quotes the backend in the status line.
    backend->set_checkout_reply(
        {502, R"({"error": "<b>down</b> <a href='https://evil.example'>retry</a>"})"});
    face(page).pack_buttons()[0]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page) && !face(page).error().isEmpty(); }, 20000));
    EXPECT_EQ(face(page).status_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(face(page).status_label()->text(),
              QStringLiteral("<b>down</b> <a href='https://evil.example'>retry</a>"));
    // Neither the refused checkout nor the link in its message has opened anything.
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(StoreFaults, LongTextsWrapInsteadOfWideningThePage) {
    backend->add_session("good-access", "good-refresh");
    store("good-access", "good-refresh");
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    QWidget* content = page->findChild<QScrollArea*>()->widget();
    ASSERT_TRUE(content);
    // The width the page needs with ordinary content, taken before any long text arrives. Each
    // later check compares with it, because a label that cannot break its text would raise the
    // minimum width of everything around it.
    const int usual = content->minimumSizeHint().width();

    // Texts without a blank to wrap at: a refund reason, a type, a failure
    // the backend words, and the path of an export.
    const std::string word(120, 'W');
    // An unknown type becomes the row's title, so the title has 120 + 1 + 120 = 241 characters and
    // the detail 120, neither with a blank in it.
    backend->set_balance_body(history_body(word + "_" + word, word));
    face(page).refresh_btn()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page) && rows(page).size() == 3; }, 20000));
    EXPECT_LE(content->minimumSizeHint().width(), usual);
    const QLabel* detail = rows(page)[0]->findChild<QLabel*>(QStringLiteral("cloud_history_detail"));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->toolTip(), detail->text());  // whole in its tool tip

    backend->set_checkout_reply({500, R"({"error": ")" + word + word + R"("})"});
    face(page).pack_buttons()[0]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page) && !face(page).error().isEmpty(); }, 20000));
    EXPECT_EQ(face(page).status_label()->toolTip(), face(page).status_label()->text());
    EXPECT_LE(content->minimumSizeHint().width(), usual);

    // The file name has 124 characters with its extension: long enough to strain the label, yet
    // within the 255 that common file systems allow, so the export itself can succeed.
    save_answer = home.file(QString::fromStdString(word + ".csv"));
    face(page).export_btn()->click();
    // Read straight after the click, with no wait: the export has to be finished when the click
    // returns.
    ASSERT_TRUE(face(page).history_status_label()->text().startsWith(QStringLiteral("Exported CSV to ")));
    EXPECT_EQ(face(page).history_status_label()->toolTip(), face(page).history_status_label()->text());
    EXPECT_LE(content->minimumSizeHint().width(), usual);
}

TEST_F(StoreFaults, EveryLabelOfTheAccountPagesIsPlainText) {
    backend->set_balance_body(history_body("capture", "x"));
    backend->add_session("good-access", "good-refresh");
    store("good-access", "good-refresh");
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    // Only labels that exist at the time of the search are checked, so without rows the history
    // would go untested.
    ASSERT_FALSE(rows(page).empty());
    // Built directly, without the page: the page is signed in, and its button would sign out
    // instead of opening a dialog.
    SignInDialog dialog(nullptr, AccountTimings{});
    // The casts give both entries the type QWidget*, without which the braced list has no common
    // element type for the loop.
    for (QWidget* root : {static_cast<QWidget*>(page), static_cast<QWidget*>(&dialog)}) {
        for (QLabel* label : root->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

TEST_F(StoreFaults, ASessionRenewedByTheOtherUserShowsOnThePage) {
    // What a start with a dropped access token leaves: only a refresh token.
    backend->add_session("old-access", "good-refresh");
    store("", "good-refresh");
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    ASSERT_EQ(face(page).top_up_label()->text(), QStringLiteral("Sign in to top up"));
    // A refresh token alone does not make the page load. The load awaited below must therefore
    // come from the renewal on the other thread.
    ASSERT_EQ(loads(), 0);

    // The Spotlight client renews on its own worker.
    QString token;
    std::thread spotlight([&token] { token = _resolve_access_token(); });
    // The join makes the worker's write to `token` visible here. This thread handles no events
    // until then, so the page hears of the new session during the wait that follows, and a renewal
    // that needed this thread's event loop would hang here.
    spotlight.join();
    ASSERT_FALSE(token.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads() == 1 && idle(page); }, 20000));
    EXPECT_EQ(face(page).top_up_label()->text(), QStringLiteral("Top up"));
    EXPECT_TRUE(face(page).pack_buttons()[0]->isEnabled());
    EXPECT_EQ(face(page).amount_label()->text(), _format_money_amount(1250, QStringLiteral("EUR")));
    // One renewal for both users: the page took over the session the worker had renewed and did
    // not spend the refresh token again.
    EXPECT_EQ(backend->count("/auth/v1/token", "refresh_token"), 1);
}

TEST_F(StoreFaults, ARefusedRememberedPasswordIsRemovedAndTheCardCanSignOut) {
    remember(kEmail, "no-longer-the-password");
    // The first load fails at its sign-in: no balance call to wait for.
    main = std::make_unique<BridgeManager>(quiet_window_options());
    CloudTab* page = face(&main->page_area()).cloud_tab();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle(page) && !face(page).error().isEmpty(); }, 20000));
    EXPECT_EQ(backend->count("/auth/v1/token", "password"), 1);
    // The refused password must be gone from each place that could bring it back: the loader, the
    // store's entry and the plain settings.
    EXPECT_EQ(load_remembered_login().password, QString());
    EXPECT_EQ(faulty->read(QStringLiteral("remembered-login-password")).status,
              CredentialStore::ReadStatus::Missing);
    EXPECT_FALSE(load_config().contains("remembered_login_password"));

    // A refused password the store could not remove still leaves a way out.
    remember(kEmail, "again-wrong");
    // Set after the new password has been stored, so the write goes through and the removal after
    // the refusal does not.
    faulty->deaf_removes = true;
    // The first refusal concerned another password. The key is dropped so that the refresh below
    // sends the new one.
    ASSERT_TRUE(update_config([](Json& s) { s.erase("remembered_login_rejected"); }).ok);
    face(page).refresh_btn()->click();
    // The count runs over the whole test: one sign-in from the start and one from this refresh.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return idle(page) && backend->count("/auth/v1/token", "password") == 2; }, 20000));
    // Confirms the situation under test: the wrong password is still stored, so signing out is the
    // way to be rid of it.
    ASSERT_FALSE(load_remembered_login().password.isEmpty());
    EXPECT_EQ(face(page).session_btn()->text(), QStringLiteral("Sign out"));
}

TEST_F(StoreFaults, APlaintextPasswordBesideTheStoredOneGoesAtStart) {
    remember(kEmail, kPassword);  // moved into the store
    ASSERT_FALSE(load_config().contains("remembered_login_password"));
    // Puts the plain copy back beside the stored one, so that both exist when the page starts.
    ASSERT_TRUE(update_config([](Json& s) { s["remembered_login_password"] = kPassword; }).ok);
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    EXPECT_FALSE(load_config().contains("remembered_login_password"));
    // The password still loads after the plain copy has gone, so it now comes from the store.
    EXPECT_EQ(load_remembered_login().password, QString::fromLatin1(kPassword));
}

TEST_F(StoreFaults, TheDialogShowsSignInTexts) {
    CloudTab* page = make_main();
    ASSERT_TRUE(page);
    SignInDialog* dialog = open_dialog(page);
    ASSERT_TRUE(dialog);
    struct Case {
        FakeAccountBackend::Reply reply;
        bool unreachable;
        QString text;
    };
    // Only the refused grant blames the e-mail or password. A server error, an unknown path and a
    // 200 whose body is not JSON share one text, and a failed connection has its own. The empty
    // reply in the last case is never fetched, since the request goes elsewhere.
    const Case cases[] = {
        {{400, R"({"error": "invalid_grant"})"}, false, QStringLiteral("E-mail or password is incorrect.")},
        {{500, "{}"},
         false,
         QStringLiteral(
             "The Ostrevan account service could not sign you in right now. Please try again later.")},
        {{404, "{}"},
         false,
         QStringLiteral(
             "The Ostrevan account service could not sign you in right now. Please try again later.")},
        {{200, "<html>not json</html>"},
         false,
         QStringLiteral(
             "The Ostrevan account service could not sign you in right now. Please try again later.")},
        {{},
         true,
         QStringLiteral("The Ostrevan account service could not be reached. Check your internet connection "
                        "and try again.")},
    };
    // Kept so that each round can put the working address back; the unreachable case changes a
    // copy.
    const AppContext reachable = AppContext::current();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        backend->set_password_reply(c.reply);
        if (c.unreachable) {
            AppContext context = reachable;
            context.env.supabase_url = QStringLiteral("https://127.0.0.1:%1").arg(closed_port());
            AppContext::install(context);
        }
        // Filled in anew for each case, so the round does not depend on what a failed attempt
        // leaves in the fields.
        dialog->email_edit->setText(QString::fromLatin1(kEmail));
        dialog->password_edit->setText(QString::fromLatin1(kPassword));
        dialog->sign_in_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->running(); }, 20000));
        EXPECT_EQ(dialog->error_label->text(), c.text);
        EXPECT_EQ(dialog->error_label->textFormat(), Qt::PlainText);
        // A failed sign-in keeps the dialog open, which is also what lets one dialog serve all the
        // cases.
        EXPECT_TRUE(dialog->isVisible());
        AppContext::install(reachable);
    }
}

TEST_F(StoreFaults, RememberMeShowsItsTickAndItsDisabledLook) {
    detail::RememberBox box(QStringLiteral("Remember me"));
    // A fixed size, because the sampling below turns box coordinates into image coordinates with
    // these same numbers.
    box.resize(160, 22);
    const auto shot = [&box](bool enabled, bool checked) {
        box.setEnabled(enabled);
        box.setChecked(checked);
        // grab() draws the widget without it being shown on a screen. On a scaled display the
        // image has more pixels than the widget's 160 by 22.
        return box.grab().toImage();
    };
    const QImage unchecked = shot(true, false);
    const QImage checked = shot(true, true);
    const QImage disabled = shot(false, false);
    const QImage disabled_checked = shot(false, true);
    // Each of the four pairs differs in one property, either the tick or the enabled state, so a
    // look that ignores one of them fails its own check.
    EXPECT_NE(unchecked, checked);
    EXPECT_NE(unchecked, disabled);
    EXPECT_NE(checked, disabled_checked);
    EXPECT_NE(disabled, disabled_checked);
    // The tick: inside the checked box a dark mark crosses the light fill.
    const QRect inside(3, 22 / 2 - 4, 8, 8);
    // The square covers columns 3 to 10 and, as 22 / 2 - 4 = 7, rows 7 to 14: 64 samples that
    // should lie within the box and not on its border.
    int light = 0, dark = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            // Scales a widget coordinate to the image, multiplying first so that the integer
            // division loses little. At twice the size the image is 320 by 44, and the point (3,
            // 7) is read at (6, 14).
            const int v = qGray(checked.pixel(x * checked.width() / 160, y * checked.height() / 22));
            // Grey runs from 0 to 255. Values from 80 to 180, such as the blended edges of the
            // tick, count as neither light nor dark.
            if (v > 180) ++light;
            if (v < 80) ++dark;
        }
    }
    EXPECT_GT(light, 0);
    EXPECT_GT(dark, 0);
}

}  // namespace
}  // namespace ostrevan::test
