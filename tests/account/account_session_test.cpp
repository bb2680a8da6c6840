// The account session against the stand-in backend: each user's grant
// order, what the grants store, the lock between users, legacy keys, the
// sign-in and sign-out, and that no secret reaches a log or the settings.
#include "tests/account/account_fixture.h"

#include "manager/account/credential_store.h"
#include "manager/account/credits_backend.h"
#include "manager/account/desktop_backend.h"
#include "manager/app/logging.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <thread>

namespace ostrevan::test {
namespace {

// The password grant and the refresh grant share this one path, so a test tells them apart by the
// journal's grant type and not by the path.
constexpr const char* kTokenPath = "/auth/v1/token";
constexpr const char* kBalancePath = "/functions/v1/credits-balance";

// Keeps the token requests of the journal in the order they arrived and drops the balance and
// checkout calls between them. Comparing the result with a list therefore checks the number, the
// kind and the order of the grants at once; an empty list means that no grant was sent.
std::vector<std::string> grants(const FakeAccountBackend& backend) {
    std::vector<std::string> out;
    for (const auto& r : backend.journal()) {
        if (r.path == kTokenPath) out.push_back(r.grant_type);
    }
    return out;
}

// The stand-in knows alice's password and the good pair.
void add_known(FakeAccountBackend& b) {
    b.add_account(kEmail, kPassword);
    // The tests use "stale-access" and "unknown-refresh" as the refused counterparts of this pair;
    // adding either of them here would turn the refusals they expect into successes.
    b.add_session("good-access", "good-refresh");
}

class Session : public AccountTest {
protected:
    void SetUp() override {
        // The base makes the backend, so it has to run before add_known dereferences the pointer.
        AccountTest::SetUp();
        add_known(*backend);
    }
};

TEST_F(Session, BalanceOrderTakesTheTokenThenThePasswordThenTheRefreshGrant) {
    using Arrange = std::function<void(FakeAccountBackend&)>;
    // One row is one complete balance load: what is stored and remembered, how the backend
    // answers, and what must come out of it.
    struct Case {
        const char* name;
        std::string access, refresh;
        const char* password;  // remembered; null: no remembered sign-in
        Arrange arrange;
        // Whether begin_balance_load finds anything to load with. An access token or a remembered
        // sign-in is enough; a refresh token alone is not.
        bool starts;
        QString failure;  // empty: the load succeeds
        std::vector<std::string> grants;
        // Counts refused calls too: a 401 followed by a successful repeat makes 2, and a load that
        // gets no token makes 0.
        int balance_calls;
    };
    // The texts are written out here, so a change of wording fails the test. A 404 from either
    // endpoint gives this one, a 401 that no renewal can follow asks for a new sign-in, and the
    // remaining failures, a refused refresh token among them, give the general text.
    const QString deployed =
        QStringLiteral("Balance will appear here once the payment functions are deployed.");
    const QString sign_in_again = QStringLiteral("Please sign in again to refresh your balance.");
    const QString could_not = QStringLiteral("Could not load your balance right now.");
    // The first two rows fix the order by offering more than is needed: with a token, a refresh
    // token and a password at hand no grant is sent, and without the access token the password
    // goes out although a refresh token is stored.
    const Case cases[] = {
        {"stored token", "good-access", "good-refresh", kPassword, {}, true, {}, {}, 1},
        {"password before refresh", "", "good-refresh", kPassword, {}, true, {}, {"password"}, 1},
        {"password reply without a token falls through",
         "",
         "good-refresh",
         kPassword,
         [](FakeAccountBackend& b) {
             // The reply is a readable object that merely lacks a token, so the load goes on to
             // the refresh grant. The row with an empty body further down ends after the password
             // grant, although it has a refresh token as well.
             b.set_password_reply({200, "{}"});
         },
         true,
         {},
         {"password", "refresh_token"},
         1},
        {"a refresh token alone starts nothing", "", "good-refresh", nullptr, {}, false, {}, {}, 0},
        {"401 renews once and retries",
         "stale-access",
         "good-refresh",
         nullptr,
         {},
         true,
         {},
         {"refresh_token"},
         2},
        {"401 without a refresh token", "stale-access", "", nullptr, {}, true, sign_in_again, {}, 1},
        {"refused refresh token",
         "stale-access",
         "unknown-refresh",
         nullptr,
         {},
         true,
         could_not,
         {"refresh_token"},
         1},
        {"function not deployed",
         "good-access",
         "",
         nullptr,
         [](FakeAccountBackend& b) {
             // The access token is good, so the 404 comes from the balance function itself: one
             // balance call and no grant.
             b.set_balance_reply({404, R"({"error":"not found"})"});
         },
         true,
         deployed,
         {},
         1},
        {"token endpoint not deployed",
         "",
         "",
         kPassword,
         [](FakeAccountBackend& b) {
             // Here the token endpoint is the one that is absent. The load has no token to go on
             // with, so the balance function is not called, yet the user reads the same text.
             b.set_password_reply({404, ""});
         },
         true,
         deployed,
         {"password"},
         0},
        {"token endpoint refuses with 401",
         "",
         "",
         kPassword,
         [](FakeAccountBackend& b) {
             b.set_password_reply({401, "{}"});
         },
         true,
         sign_in_again,
         {"password"},
         0},
        {"token endpoint answers no JSON",
         "",
         "good-refresh",
         kPassword,
         [](FakeAccountBackend& b) {
             b.set_password_reply({200, ""});
         },
         true,
         could_not,
         {"password"},
         0},
        {"balance reply is no object",
         "good-access",
         "",
         nullptr,
         [](FakeAccountBackend& b) {
             // Valid JSON with status 200 is not enough; the load fails because the top level is
             // an array and not an object.
             b.set_balance_reply({200, "[1]"});
         },
         true,
         could_not,
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A home and a backend for each row, so that the tokens, the remembered sign-in and the
        // journal of one row cannot decide the next.
        TestHome case_home;
        FakeAccountBackend b(case_home.path());
        add_known(b);
        // Runs after add_known, so a row can replace the normal answers; rows with an empty
        // function keep them.
        if (c.arrange) c.arrange(b);
        store(c.access, c.refresh);
        if (c.password) remember(kEmail, c.password);

        const BalanceLoadStart start = begin_balance_load();
        ASSERT_EQ(start.can_load(), c.starts);
        if (!c.starts) {
            // Checks that the refusal to start was decided from the stored data alone, without a
            // request.
            EXPECT_TRUE(b.journal().empty());
            continue;
        }
        const BalanceLoadResult result = load_credits_balance(start);
        EXPECT_EQ(result.ok, c.failure.isEmpty()) << result.error.toStdString();
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(balance_load_failure_text(result), c.failure);
        }
        if (result.ok) {
            // The amount the backend reports when a row sets no balance reply. The fallback of 0
            // makes a missing field fail the check.
            EXPECT_EQ(result.reply.value("balanceCents", 0), 1250);
        }
        // Checked for failed loads as well: a failure must not bring extra grants or repeated
        // calls with it.
        EXPECT_EQ(grants(b), c.grants);
        EXPECT_EQ(b.count(kBalancePath), c.balance_calls);
    }
}

TEST_F(Session, BalanceCallSendsTheKeyAndTheAccountToken) {
    store("good-access", "good-refresh");
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    const auto journal = backend->journal();
    // One request in total: a stored token is tried as it is, with no grant sent ahead of it.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].path, kBalancePath);
    EXPECT_EQ(journal[0].apikey, "public-anon-key");
    // The bearer is the account's own token while the apikey header carries the public key. In the
    // grant requests the public key fills both places.
    EXPECT_EQ(journal[0].authorization, "Bearer good-access");
    EXPECT_EQ(journal[0].body, "");
}

// The reply's list is normalised and cut where the load runs: the page's
// GUI thread gets the 500 it keeps, never the whole received list.
TEST_F(Session, BalanceLoadKeepsTheFirstFiveHundredTransactionsOfALongReply) {
    store("good-access", "good-refresh");
    Json reply = Json::object();
    reply["balanceCents"] = 700;
    reply["currency"] = "EUR";
    Json list = Json::array();
    // An entry that is no object counts as received but takes none of the 500 places. That is why
    // 1201 are received (this one and 1200 objects) while the kept ones still run from id 1 to id
    // 500; if it used up a place, the last id would be 499.
    list.push_back("not an object");
    // The capital in "Capture" shows the normalising: the kept entries carry the type in lower
    // case.
    for (int i = 0; i < 1200; ++i) list.push_back(Json{{"id", i + 1}, {"type", "Capture"}, {"amount", -5}});
    reply["transactions"] = std::move(list);
    backend->set_balance_body(dump_json(reply, kJsonCompact));
    const BalanceLoadResult result = load_credits_balance(begin_balance_load());
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.received_transactions, 1201u);
    ASSERT_EQ(result.transactions.size(), 500u);
    EXPECT_EQ(json_string(result.transactions.front(), "id"), QStringLiteral("1"));
    EXPECT_EQ(json_string(result.transactions.back(), "id"), QStringLiteral("500"));
    EXPECT_EQ(json_string(result.transactions.back(), "type"), QStringLiteral("capture"));
    // The raw list is taken out of the reply, so the long list does not travel on beside the
    // shortened one; the other fields, such as the balance, stay.
    EXPECT_EQ(json_find(result.reply, "transactions"), nullptr);
    EXPECT_EQ(result.reply.value("balanceCents", 0), 700);
}

TEST_F(Session, GrantsSendTheKeyAndTheirBodies) {
    remember(kEmail, kPassword);
    store("", "good-refresh");
    // The password reply without a token makes the load go on to the refresh grant, so a single
    // load shows the bodies of both.
    backend->set_password_reply({200, "{}"});
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    const auto journal = backend->journal();
    // Guards the two index accesses below. The balance call follows the grants in the journal,
    // hence "at least" and not "exactly" two.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0].grant_type, "password");
    // The bodies are compared as parsed JSON, so spacing and key order do not matter. A body that
    // cannot be parsed becomes null and fails the comparison.
    EXPECT_EQ(parse_json(journal[0].body).value_or(Json()),
              parse_json(R"({"email":"alice@example.test","password":"pw-secret-1"})").value());
    EXPECT_EQ(journal[1].grant_type, "refresh_token");
    EXPECT_EQ(parse_json(journal[1].body).value_or(Json()),
              parse_json(R"({"refresh_token":"good-refresh"})").value());
    for (const auto& r : {journal[0], journal[1]}) {
        EXPECT_EQ(r.apikey, "public-anon-key");
        // No account token exists yet when a grant is sent, so the public key stands in the bearer
        // as well.
        EXPECT_EQ(r.authorization, "Bearer public-anon-key");
    }
}

// This user's order differs from the balance load in two ways: the refresh grant comes before the
// password, and a refresh token is enough on its own.
TEST_F(Session, SpotlightOrderTakesTheTokenThenTheRefreshThenThePasswordGrant) {
    struct Case {
        const char* name;
        std::string access, refresh;
        bool remembered;
        // Applied only when a sign-in is remembered. Switched off, it leaves a password in place
        // that must not be sent.
        bool remember_flag;
        QString token;
        std::vector<std::string> grants;
    };
    // In the third row both grants are sent, but the expected token is number 1: the refused
    // renewal uses up no number.
    const Case cases[] = {
        {"stored token", "good-access", "good-refresh", true, true, QStringLiteral("good-access"), {}},
        {"a refresh token alone renews",
         "",
         "good-refresh",
         false,
         false,
         QStringLiteral("minted-access-1"),
         {"refresh_token"}},
        {"refused renewal, then the password",
         "",
         "unknown-refresh",
         true,
         true,
         QStringLiteral("minted-access-1"),
         {"refresh_token", "password"}},
        {"refused renewal without a sign-in",
         "",
         "unknown-refresh",
         false,
         false,
         QString(),
         {"refresh_token"}},
        {"remembering off never sends the password", "", "", true, false, QString(), {}},
        {"nothing at all", "", "", false, false, QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome case_home;
        FakeAccountBackend b(case_home.path());
        add_known(b);
        store(c.access, c.refresh);
        if (c.remembered) {
            // remember() switches remembering on and checks that the password can be read back, so
            // the row's own flag can only be set afterwards.
            remember(kEmail, kPassword);
            ASSERT_TRUE(
                update_config([&](Json& s) { s["remember_login_credentials"] = c.remember_flag; }).ok);
        }
        EXPECT_EQ(_resolve_access_token(), c.token);
        EXPECT_EQ(grants(b), c.grants);
        if (!c.token.isEmpty()) {
            // The resolved token must also be the stored one, so that the next user finds it and
            // sends no grant of its own.
            EXPECT_EQ(_load_saved_session().access_token, c.token);
        }
    }
}

TEST_F(Session, WhatEachGrantStores) {
    // A password reply without a refresh token stores an empty one.
    remember(kEmail, kPassword);
    store("", "");
    // From here the token replies carry an access token only. The password grant and the refresh
    // grant treat that differently, as the next two steps show.
    backend->set_omit_refresh_token(true);
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    // The number in a minted token counts the tokens issued by this backend, so 1, 2 and 3 below
    // also show that each load made exactly one successful grant.
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-1"));
    EXPECT_EQ(_load_saved_session().refresh_token, QString());

    // A refresh reply without one keeps the old one.
    store("stale-access", "good-refresh");
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-2"));
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("good-refresh"));

    // A reply with a new pair rotates both.
    backend->set_omit_refresh_token(false);
    backend->add_session("", "good-refresh");  // the stand-in took it at the renewal above
    store("stale-access", "good-refresh");
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-3"));
    // The refresh token has number 3 although it is the first one handed out: both halves of a
    // pair share the number of their grant.
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("minted-refresh-3"));

    // A refused renewal leaves the pair as it was.
    store("stale-access", "unknown-refresh");
    // The sign-in remembered at the top is still there, yet the load fails: after a 401 only the
    // refresh grant is tried, not the password.
    EXPECT_FALSE(load_credits_balance(begin_balance_load()).ok);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("stale-access"));
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("unknown-refresh"));
}

TEST_F(Session, RefusedPasswordIsNotSentAgainUntilANewSignIn) {
    for (const int status : {400, 401}) {
        SCOPED_TRACE(status);
        TestHome case_home;
        FakeAccountBackend b(case_home.path());
        b.add_account(kEmail, kPassword);
        // This reply overrides the backend's own check, so even the right password is refused.
        b.set_password_reply({status, R"({"error":"invalid_grant"})"});
        remember(kEmail, kPassword);
        EXPECT_FALSE(load_credits_balance(begin_balance_load()).ok);
        EXPECT_EQ(b.count(kTokenPath, "password"), 1);

        // The refusal is kept with the remembered sign-in. Both users read it from there: the
        // balance load does not start, and the other one resolves to an empty token.
        EXPECT_TRUE(load_remembered_login().rejected);
        EXPECT_FALSE(begin_balance_load().can_load());
        EXPECT_EQ(_resolve_access_token(), QString());
        // Still 1 after both users have asked again, so neither of them sent the refused password
        // a second time.
        EXPECT_EQ(b.count(kTokenPath, "password"), 1);

        // An empty reply removes the override, and the backend checks the password itself again.
        b.set_password_reply({});
        const GrantResult signed_in =
            account_sign_in(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true);
        ASSERT_TRUE(signed_in.ok) << signed_in.error.toStdString();
        EXPECT_FALSE(load_remembered_login().rejected);
        EXPECT_TRUE(load_remembered_login().complete());
    }
    // Other failures (the backend down) keep the sign-in for the next try.
    backend->set_password_reply({503, "{}"});
    remember(kEmail, kPassword);
    EXPECT_FALSE(load_credits_balance(begin_balance_load()).ok);
    // A 503 says nothing about the password, so the sign-in must not be marked as refused; the
    // mark would block later loads until the user signs in again.
    EXPECT_FALSE(load_remembered_login().rejected);
}

TEST_F(Session, TwoUsersRenewingAtOnceMakeOneRefreshGrant) {
    store("stale-access", "good-refresh");
    backend->hold_refused_balance_requests(2);  // both have been refused before either renews
    // Both threads start from the same state, taken before either runs, so both hold the stale
    // access token.
    const BalanceLoadStart start = begin_balance_load();
    BalanceLoadResult first, second;
    std::thread a([&] { first = load_credits_balance(start); });
    std::thread b([&] { second = load_credits_balance(start); });
    // Both threads must have ended before the results are read, since they write to these
    // variables through references.
    a.join();
    b.join();
    EXPECT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_TRUE(second.ok) << second.error.toStdString();
    // The backend takes a refresh token when it is used, so a second grant with the same one would
    // be refused. The thread that comes later has to use the pair the first one stored.
    EXPECT_EQ(backend->count(kTokenPath, "refresh_token"), 1);
    // Two refused calls and two repeats with the new token.
    EXPECT_EQ(backend->count(kBalancePath), 4);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-1"));
}

TEST_F(Session, SpotlightUserPicksUpTheBalanceUsersRenewal) {
    // With no access token stored, each thread on its own would have to renew, and the one refresh
    // token is good for a single grant. Whoever comes second must find the stored result of the
    // first.
    store("", "good-refresh");
    std::thread a([] { EXPECT_FALSE(_resolve_access_token().isEmpty()); });
    std::thread b([] { EXPECT_FALSE(_resolve_access_token().isEmpty()); });
    a.join();
    b.join();
    EXPECT_EQ(backend->count(kTokenPath, "refresh_token"), 1);
}

// A store that finds nothing and takes nothing. It calls itself persistent, so only the refused
// write tells the caller that a value was not kept.
class FailingStore final : public CredentialStore {
public:
    bool persistent() const override { return true; }
    ReadResult read(const QString&) override { return {ReadStatus::Missing, {}}; }
    bool write(const QString&, const QString&) override { return false; }
    bool remove(const QString&) override { return false; }
};

// A keyring that is locked: it holds on to every entry, and records
// whether the settings already said "signed out" when it was asked.
class LockedStore final : public CredentialStore {
public:
    bool persistent() const override { return true; }
    // Failed and not Missing: the entry may well exist but cannot be read now.
    ReadResult read(const QString&) override { return {ReadStatus::Failed, {}}; }
    bool write(const QString&, const QString&) override { return false; }
    bool remove(const QString&) override {
        // Looks at the settings at the moment of each removal, which is what makes the order
        // visible. An absent mark counts as false.
        marked_when_asked.push_back(load_config().value("account_signed_out", false));
        return false;
    }
    std::vector<bool> marked_when_asked;
};

// A sign-out that a kill cuts while the keyring holds its removals back
// must come back signed out: the mark is down before the store is asked.
TEST_F(Session, ASignOutMarksTheSettingsBeforeItAsksALockedKeyring) {
    // The test keeps its own pointer, so it can read the record after the store has been handed
    // over.
    auto locked = std::make_shared<LockedStore>();
    install_credential_store(locked);
    // The sign-out reports a failure because the store kept its entries, even though the mark has
    // been set by then.
    EXPECT_FALSE(account_sign_out().ok);
    // Without this check the loop below would pass on an empty record, that is, when the store was
    // not asked at all.
    ASSERT_FALSE(locked->marked_when_asked.empty());
    for (const bool marked : locked->marked_when_asked) EXPECT_TRUE(marked);
}

TEST_F(Session, LegacyKeysMoveIntoTheStoreAndLeaveTheSettings) {
    ASSERT_TRUE(update_config([](Json& s) {
                    // The blanks around the value must be gone when it is read back.
                    s["account_access_token"] = " legacy-access ";
                    s["account_refresh_token"] = "legacy-refresh";
                }).ok);
    // The first read is what moves the keys, so the settings are loaded only after it.
    const SessionTokens first = _load_saved_session();
    EXPECT_EQ(first.access_token, QStringLiteral("legacy-access"));
    EXPECT_EQ(first.refresh_token, QStringLiteral("legacy-refresh"));
    const Json settings = load_config();
    EXPECT_FALSE(settings.contains("account_access_token"));
    EXPECT_FALSE(settings.contains("account_refresh_token"));
    // The settings no longer hold the token, so this second read can only be served by the store.
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("legacy-access"));

    // Writes the password under its legacy key and reads it back once, which moves it; the checks
    // below look at what is left.
    remember(kEmail, kPassword);
    EXPECT_FALSE(load_config().contains("remembered_login_password"));
    EXPECT_EQ(load_remembered_login().password, QString::fromLatin1(kPassword));
}

TEST_F(Session, LegacyKeysStayWhereNoStoreKeepsThem) {
    const auto seed = [] {
        ASSERT_TRUE(update_config([](Json& s) {
                        s["account_access_token"] = "legacy-access";
                        s["remembered_login_password"] = "legacy-password";
                    }).ok);
    };
    // Two ways for a value not to last: the store refuses the write, or it takes the value but
    // calls itself not persistent. In both the settings hold the only lasting copy, and removing
    // it would lose the login at the end of the run.
    for (const bool refusing : {true, false}) {
        SCOPED_TRACE(refusing ? "store refuses" : "memory of the run only");
        seed();
        install_credential_store(refusing ? std::shared_ptr<CredentialStore>(std::make_shared<FailingStore>())
                                          : make_memory_credential_store(false));
        EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("legacy-access"));
        EXPECT_EQ(load_remembered_login().password, QStringLiteral("legacy-password"));
        const Json settings = load_config();
        EXPECT_EQ(settings.value("account_access_token", ""), "legacy-access");
        EXPECT_EQ(settings.value("remembered_login_password", ""), "legacy-password");
    }
}

TEST_F(Session, RenewedPairTheStoreRefusesIsKeptForTheRunOnly) {
    ASSERT_TRUE(update_config([](Json& s) {
                    s["account_access_token"] = "stale-access";
                    s["account_refresh_token"] = "good-refresh";
                }).ok);
    install_credential_store(std::make_shared<FailingStore>());
    // The stale token brings a 401, the renewal succeeds and the balance call is repeated. The
    // load must succeed although the store refuses the new pair.
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-1"));
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("minted-refresh-1"));
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    // The second load ran on the pair kept in memory. Going back to the keys in the settings would
    // have meant a second renewal, with a refresh token that is already used up.
    EXPECT_EQ(backend->count(kTokenPath, "refresh_token"), 1);
    QFile config(get_config_path());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // Searches the raw bytes of the file, so a renewed token would be found under whatever key it
    // was written.
    EXPECT_FALSE(config.readAll().contains("minted-"));

    // Another store (the next run's) knows nothing of it.
    install_credential_store(make_memory_credential_store(true));
    // The pair kept in memory does not outlive the change of store, so the read falls back to the
    // legacy key that is still in the settings.
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("stale-access"));
}

TEST_F(Session, LegacyTokensStillWorkAndARenewalGoesToTheStore) {
    ASSERT_TRUE(update_config([](Json& s) {
                    s["account_access_token"] = "stale-access";
                    s["account_refresh_token"] = "good-refresh";
                }).ok);
    install_credential_store(make_memory_credential_store(false));  // the keys stay until the renewal
    ASSERT_TRUE(load_credits_balance(begin_balance_load()).ok);
    // Two tokens exist now, the renewed one in the store and the stale one in the settings; the
    // one in the store wins.
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-1"));
    EXPECT_EQ(load_config().value("account_access_token", ""), "stale-access");  // never rewritten
}

TEST_F(Session, TokenEndpointIsReachedOverHttpsOnly) {
    AppContext context = AppContext::current();
    // Only the scheme changes. Host and port still point at the backend.
    context.env.supabase_url = backend->url().replace(QStringLiteral("https://"), QStringLiteral("http://"));
    AppContext::install(context);
    store("", "good-refresh");
    remember(kEmail, kPassword);
    const BalanceLoadResult result = load_credits_balance(begin_balance_load());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(_resolve_access_token(), QString());
    // A refresh token and a password were both at hand, and neither left the machine over plain
    // HTTP.
    EXPECT_TRUE(backend->journal().empty());
}

// An answer longer than its call's limit is not read on: the grant and the
// function call fail, and nothing of the answer is taken or stored.
TEST_F(Session, AnswersLongerThanTheLimitFailTheirCall) {
    // Blanks are legal JSON white space, so both answers below stay valid JSON with status 200.
    // Only their length, more than 4096 bytes against a limit of 1024, can make the calls fail.
    const std::string padding(4096, ' ');
    backend->set_refresh_reply(
        {200, R"({"access_token": "long-access", "refresh_token": "long-refresh")" + padding + "}"});
    store("", "good-refresh");
    AccountEndpoint endpoint = balance_account_endpoint();
    endpoint.max_answer_bytes = 1024;
    const GrantResult grant = _refresh_access_token(QStringLiteral("good-refresh"), QString(), endpoint);
    EXPECT_FALSE(grant.ok);
    // The failure counts as one of the request, although the backend answered with status 200.
    EXPECT_TRUE(grant.request_failed);
    EXPECT_EQ(
        grant.error,
        QStringLiteral("the token endpoint's answer is too long: The answer is larger than 1024 bytes"));
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("good-refresh"));

    store("good-access", "good-refresh");
    backend->set_balance_body(R"({"balanceCents": 1200})" + padding);
    DesktopBackendRequest call;
    call.method = QStringLiteral("GET");
    call.function = QStringLiteral("credits-balance");
    call.bearer_token = QStringLiteral("good-access");
    call.max_answer_bytes = 1024;
    const DesktopBackendResult result = call_desktop_backend_function(call);
    EXPECT_EQ(result.kind, DesktopBackendResult::Kind::Failure);
    EXPECT_EQ(
        result.error,
        QStringLiteral("unexpected answer from the Ostrevan backend: The answer is larger than 1024 bytes"));
    // Not even the part read before the limit is handed on, so a caller cannot mistake it for a
    // complete answer.
    EXPECT_TRUE(result.body.isEmpty());
}

TEST_F(Session, SignInAndSignOut) {
    // A key from before the sign-in, to be cleared by it further down.
    ASSERT_TRUE(update_config([](Json& s) { s["account_refresh_token"] = "legacy-refresh"; }).ok);
    const GrantResult wrong = account_sign_in(QString::fromLatin1(kEmail), QStringLiteral("nope"), true);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.http_status, 400);

    // The blanks around the address are trimmed before it is sent and before it is remembered. The
    // token that follows has number 1, since the wrong password minted none.
    ASSERT_TRUE(
        account_sign_in(QStringLiteral(" alice@example.test "), QString::fromLatin1(kPassword), true).ok);
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("minted-access-1"));
    RememberedLogin login = load_remembered_login();
    EXPECT_TRUE(login.complete());
    EXPECT_EQ(login.email, QString::fromLatin1(kEmail));
    // The sign-in has to clear the legacy key as well, because such keys are still read when the
    // store has no value.
    EXPECT_FALSE(load_config().contains("account_refresh_token"));

    // Not remembered: the e-mail and the password go.
    ASSERT_TRUE(account_sign_in(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), false).ok);
    login = load_remembered_login();
    EXPECT_FALSE(login.remember);
    EXPECT_EQ(login.email, QString());
    EXPECT_EQ(login.password, QString());

    // Remembering turned off: the tokens stay, the sign-in goes.
    ASSERT_TRUE(account_sign_in(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true).ok);
    ASSERT_TRUE(forget_remembered_login().ok);
    login = load_remembered_login();
    EXPECT_FALSE(login.remember);
    EXPECT_EQ(login.email, QString());
    EXPECT_EQ(login.password, QString());
    EXPECT_FALSE(_load_saved_session().access_token.isEmpty());

    ASSERT_TRUE(account_sign_in(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true).ok);
    // Plants a legacy token beside the stored one. If the sign-out emptied only the store, the
    // next read would return this one.
    ASSERT_TRUE(update_config([](Json& s) { s["account_access_token"] = "legacy-access"; }).ok);
    ASSERT_TRUE(account_sign_out().ok);
    const SessionTokens after = _load_saved_session();
    EXPECT_EQ(after.access_token, QString());
    EXPECT_EQ(after.refresh_token, QString());
    EXPECT_FALSE(load_remembered_login().complete());
    EXPECT_EQ(load_remembered_login().password, QString());
    EXPECT_FALSE(begin_balance_load().can_load());
}

TEST_F(Session, RejectedAccessTokenIsDroppedWhileStillStored) {
    store("good-access", "good-refresh");
    // A rejection can arrive late, when the stored token has already been renewed. It must drop
    // only the token it names, otherwise it would throw away the new one.
    mark_access_token_rejected(QStringLiteral("someone-elses"));
    EXPECT_EQ(_load_saved_session().access_token, QStringLiteral("good-access"));
    mark_access_token_rejected(QStringLiteral("good-access"));
    EXPECT_EQ(_load_saved_session().access_token, QString());
    EXPECT_EQ(_load_saved_session().refresh_token, QStringLiteral("good-refresh"));
    // The refresh token outlived the rejection, so the next user can renew without a sign-in.
    EXPECT_EQ(_resolve_access_token(), QStringLiteral("minted-access-1"));
}

TEST_F(Session, NoSecretReachesTheLogOrTheSettings) {
    const QString log_path = home.file(QStringLiteral(".ostrevan/manager.log"));
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral(".ostrevan"))));
    ASSERT_TRUE(init_logging(log_path));
    remember(kEmail, kPassword);  // from the legacy key into the store
    store("stale-access", "good-refresh");
    EXPECT_TRUE(load_credits_balance(begin_balance_load()).ok);  // 401, renewal, retry
    store("stale-access", "unknown-refresh");
    EXPECT_FALSE(load_credits_balance(begin_balance_load()).ok);  // refused renewal
    // Takes the tokens away, so that the load below has only the remembered password to try.
    store("", "");
    backend->set_password_reply({400, R"({"error":"invalid_grant"})"});
    EXPECT_FALSE(load_credits_balance(begin_balance_load()).ok);  // refused password
    // Restores the normal check; the sign-in below then succeeds and lifts the refusal recorded by
    // the load above.
    backend->set_password_reply({});
    EXPECT_TRUE(account_sign_in(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true).ok);
    EXPECT_FALSE(_resolve_access_token().isEmpty());
    // Logging ends before the file is read, so that the search below covers the whole run.
    shutdown_logging();

    QFile log(log_path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // Shows that the log did record the failures. The search for secrets would prove nothing on an
    // empty log.
    EXPECT_TRUE(logged.contains("HTTP 400")) << logged.toStdString();  // the failures were logged
    QFile config(get_config_path());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray config_bytes = config.readAll();
    // The two minted entries are prefixes and so cover the tokens of each number this run issued.
    for (const char* secret : {kPassword, "minted-access-", "minted-refresh-", "good-refresh", "stale-access",
                               "unknown-refresh"}) {
        EXPECT_FALSE(logged.contains(secret)) << secret;
        EXPECT_FALSE(config_bytes.contains(secret)) << secret;
    }
    EXPECT_TRUE(config_bytes.contains(kEmail));  // the e-mail is no secret and stays
}

TEST_F(Session, CheckoutAnswers) {
    struct Case {
        FakeAccountBackend::Reply reply;
        QString url;
        QString error;
    };
    // The first row keeps the backend's normal answer. The failures show where the error text
    // comes from: the "error" field, trimmed; the "details" field; a plain body, without its
    // invalid last byte; and for an empty body a text with the status. A 200 still fails when it
    // has no address, or one that is not https.
    const Case cases[] = {
        {{}, QStringLiteral("https://pay.example.test/checkout/1"), {}},
        {{400, R"({"error": " Unknown pack "})"}, {}, QStringLiteral("Unknown pack")},
        {{422, R"({"details": "pack is sold out"})"}, {}, QStringLiteral("pack is sold out")},
        {{500, "upstream down\xff"}, {}, QStringLiteral("upstream down")},
        {{502, ""}, {}, QStringLiteral("Checkout request failed (HTTP 502).")},
        {{200, "{}"}, {}, QStringLiteral("Checkout URL missing from desktop checkout response.")},
        {{200, "not json"}, {}, QStringLiteral("Checkout URL missing from desktop checkout response.")},
        {{200, R"({"checkoutUrl": "http://pay.example.test/plain"})"}, {}, checkout_address_failure_text()},
        {{200, R"x({"checkoutUrl": "javascript:alert(1)"})x"}, {}, checkout_address_failure_text()},
    };
    // A separate pair, so that the bearer checked at the end can only come from this test.
    backend->add_session("pay-access", "pay-refresh");
    store("pay-access", "pay-refresh");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        backend->set_checkout_reply(c.reply);
        const CheckoutResult result = create_pack_checkout(QStringLiteral(" Starter "), begin_balance_load());
        EXPECT_EQ(result.ok, c.error.isEmpty());
        // The url stays empty when the address was refused, so a caller that ignores the result's
        // flag has nothing to open.
        EXPECT_EQ(result.checkout_url, c.url);
        EXPECT_EQ(result.error, c.error);
    }
    const auto journal = backend->journal();
    ASSERT_FALSE(journal.empty());
    // The first entry is already the checkout, because the stored token is good and needs no
    // grant.
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].path, "/functions/v1/desktop-credits-create-checkout");
    // The account pays: its token is the bearer; the public key stays the apikey.
    EXPECT_EQ(journal[0].authorization, "Bearer pay-access");
    EXPECT_EQ(journal[0].apikey, "public-anon-key");
    // The pack was passed as " Starter "; it is sent trimmed and in lower case. This body is
    // compared as text, so the blank after the colon counts.
    EXPECT_EQ(journal[0].body, R"({"packId": "starter"})");
}

TEST_F(Session, CheckoutGetsItsTokenInTheBalanceOrder) {
    const std::string checkout = "/functions/v1/desktop-credits-create-checkout";
    // A refused access token: one renewal, then the checkout again with the new one.
    backend->add_session("", "good-refresh");
    store("stale-access", "good-refresh");
    CheckoutResult result = create_pack_checkout(QStringLiteral("mini"), begin_balance_load());
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    // The refused checkout and its repeat; the grant between them goes to another path and is not
    // counted here.
    EXPECT_EQ(backend->count(checkout), 2);
    EXPECT_EQ(backend->journal().back().authorization, "Bearer minted-access-1");

    // No access token, a remembered sign-in: the password grant first.
    ASSERT_TRUE(account_sign_out().ok);
    backend->add_account(kEmail, kPassword);
    // Also erases the mark the sign-out left in the settings.
    remember(kEmail, kPassword);
    result = create_pack_checkout(QStringLiteral("mini"), begin_balance_load());
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(backend->count("/auth/v1/token", "password"), 1);
    // Number 2, because the renewal in the first part used number 1.
    EXPECT_EQ(backend->journal().back().authorization, "Bearer minted-access-2");

    // A remembered sign-in the backend refuses: no checkout is sent.
    ASSERT_TRUE(account_sign_out().ok);
    remember(kEmail, "wrong");
    result = create_pack_checkout(QStringLiteral("mini"), begin_balance_load());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, checkout_session_failure_text());
    // Two checkouts from the first part and one from the second; a fourth would mean that a
    // checkout went out without an account token.
    EXPECT_EQ(backend->count(checkout), 3);
}

}  // namespace
}  // namespace ostrevan::test
