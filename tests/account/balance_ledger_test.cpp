// The ledger's rules: money texts, cents, row titles, details and times,
// the shown rows and their pages, the history cache and the CSV export.
#include "manager/account/balance_ledger.h"

#include "manager/app/config.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>

#include <ctime>
#include <limits>

namespace ostrevan::test {
namespace {

// Parses a JSON literal and unwraps it with value(), so it is meant for texts known to parse.
// Inputs that the ledger should turn down must still be valid JSON of the wrong shape or type, as
// in the cents cases.
Json j(const char* text) {
    return parse_json(text).value();
}

// Times are shown in the computer's zone: UTC here.
class Ledger : public HomeTest {
protected:
    // Saves the caller's TZ before it overwrites it, since TearDown has nothing else to restore
    // from. The variable belongs to the whole process, so a change left behind would shift the
    // times in tests that run later.
    void SetUp() override {
        had_tz_ = qEnvironmentVariableIsSet("TZ");
        old_tz_ = qgetenv("TZ");
        qputenv("TZ", "UTC");
        // The C library keeps the zone it last worked out, so it has to be told to read TZ again
        // after each change. TearDown does the same once the old value is back.
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one give the same empty bytes from qgetenv, yet they mean
        // different zones. The flag keeps them apart: a variable that was set is written back,
        // even when empty, and one that was unset is removed.
        if (had_tz_) {
            qputenv("TZ", old_tz_);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }
    // Display names by workflow key, passed by address to the title and CSV functions. The
    // expected titles show how they are shortened: "Nova Image To Video" becomes "Nova" and "Lumen
    // Reference" becomes "Lumen", while "Plain Model" stays whole.
    const QHash<QString, QString> names = {
        {QStringLiteral("nova_i2v"), QStringLiteral("Nova Image To Video")},
        {QStringLiteral("lumen"), QStringLiteral("Lumen Reference")},
        {QStringLiteral("plain"), QStringLiteral("Plain Model")},
    };

private:
    bool had_tz_ = false;
    QByteArray old_tz_;
};

// Pins two texts for each amount. The delta differs from the amount only by a leading plus on
// values above zero, so 0 stays "0,00€" in both. The minus goes before the digits: in front of the
// whole text for euros ("-2,50€"), but after the sign or code elsewhere ("$-1.00", "CHF -0.50").
// Codes are trimmed and matched in any case, and an empty code means euros.
TEST_F(Ledger, MoneyTexts) {
    struct Case {
        qint64 cents;
        const char* currency;
        const char* amount;
        const char* delta;
    };
    const Case cases[] = {
        {123456, "EUR", "1.234,56€", "+1.234,56€"},
        {123456, "USD", "$1,234.56", "+$1,234.56"},
        {123456, "chf", "CHF 1,234.56", "+CHF 1,234.56"},
        {-100, "USD", "$-1.00", "$-1.00"},
        {-100, "GBP", "£-1.00", "£-1.00"},
        {50, "GBP", "£0.50", "+£0.50"},
        {0, "EUR", "0,00€", "0,00€"},
        {-250, "", "-2,50€", "-2,50€"},
        {-120, " eur ", "-1,20€", "-1,20€"},
        {500, "usd", "$5.00", "+$5.00"},
        {-50, "CHF", "CHF -0.50", "CHF -0.50"},
        {123456789012, "EUR", "1.234.567.890,12€", "+1.234.567.890,12€"},
        // Anything but three letters is no code: shown as the unknown currency.
        {200, "=2+5+", "XXX 2.00", "+XXX 2.00"},
        {200, "EU", "XXX 2.00", "+XXX 2.00"},
        {200, "EURO", "XXX 2.00", "+XXX 2.00"},
        {-200, "1AB", "XXX -2.00", "XXX -2.00"},
        {200, "<b>", "XXX 2.00", "+XXX 2.00"},
        {200, "ÄBC", "XXX 2.00", "+XXX 2.00"},
        {200, "€", "XXX 2.00", "+XXX 2.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        // The currency and both expected texts hold non-ASCII characters such as € and Ä, so they
        // are decoded as UTF-8 explicitly.
        EXPECT_EQ(_format_money_amount(c.cents, QString::fromUtf8(c.currency)), QString::fromUtf8(c.amount));
        EXPECT_EQ(_format_money_delta(c.cents, QString::fromUtf8(c.currency)), QString::fromUtf8(c.delta));
    }
    // The overload that takes a state reads balance and currency from it. The currency is left
    // untouched here, so a fresh state has to format as euros: 999 cents give "9,99€".
    CloudLedgerState state;
    state.balance_cents = 999;
    EXPECT_EQ(_format_money_amount(state), QStringLiteral("9,99€"));
}

// Numbers, numeric strings and booleans become whole cents; other input yields no value. Halves go
// to the even neighbour, so 12.5 gives 12 while 13.5 gives 14.
TEST_F(Ledger, CentsCoercion) {
    struct Case {
        const char* json;
        // An empty optional marks input that has no amount, which is different from an amount of
        // 0: false gives 0, null gives nothing.
        std::optional<qint64> cents;
    };
    // The largest value must come through exactly. A double cannot hold 9223372036854775807 and
    // would round it up to 2^63, which the next larger case rejects, so integers cannot take the
    // same route as fractions.
    const Case cases[] = {
        {"12", 12},
        {"-7", -7},
        {"12.5", 12},
        {"13.5", 14},
        {"2.5", 2},
        {"3.5", 4},
        {"\"12.5\"", 12},
        {"\"13.5\"", 14},
        {"\" 42 \"", 42},
        {"\"1e3\"", 1000},
        {"true", 1},
        {"false", 0},
        {"\"   \"", {}},
        {"\"ten\"", {}},
        {"null", {}},
        {"[1]", {}},
        {"{}", {}},
        {"\"nan\"", {}},
        {"\"inf\"", {}},
        {"1e300", {}},
        // The edges of whole cents: 2^63 and more are no amount, not a wrapped one.
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", {}},
        {"18446744073709551615", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Json value = j(c.json);
        EXPECT_EQ(_coerce_balance_cents(&value), c.cents);
        // The overload with a fallback must agree with the optional one on every case: the same
        // cents where there are some, otherwise the fallback. -1 is not the result of any case, so
        // a fallback can't be mistaken for a parsed amount.
        EXPECT_EQ(_coerce_balance_cents(&value, -1), c.cents.value_or(-1));
    }
    // A null pointer stands for an absent value and gives the fallback instead of being
    // dereferenced.
    EXPECT_EQ(_coerce_balance_cents(nullptr, 9), 9);
}

TEST_F(Ledger, ReadableNamesAndPrograms) {
    // Separators in a run count as one, and a blank slug gives an empty text. A letter is raised
    // when it follows a separator or a digit, which is why "3ds_max" becomes "3Ds Max"; the other
    // letters are lowered.
    const std::pair<const char*, const char*> slugs[] = {
        {"after_effects-2025", "After Effects 2025"},
        {"3ds_max", "3Ds Max"},
        {"  ", ""},
        {"a//b__c", "A B C"},
        {"HELLO-wORLD", "Hello World"},
    };
    for (const auto& [in, out] : slugs)
        EXPECT_EQ(_humanize_slug(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;

    // The program name can sit under several metadata keys. "program" wins over "dcc", but a blank
    // "program" is passed over and the search goes on to "app". Some names have a fixed spelling
    // ("C4D" becomes "Cinema 4D"); the rest go through the slug rules. Metadata that is not an
    // object gives an empty name.
    const std::pair<const char*, const char*> programs[] = {
        {R"({"metadata": {"program": "houdini"}})", "Houdini"},
        {R"({"metadata": {"dcc": " C4D "}})", "Cinema 4D"},
        {R"({"metadata": {"program": " ", "app": "after_effects"}})", "After Effects"},
        {R"({"metadata": {"host_app": "unreal"}})", "Unreal"},
        {R"({"metadata": {"source_app": "davinci_resolve"}})", "Davinci Resolve"},
        {R"({"metadata": {"program": "figma", "dcc": "maya"}})", "Figma"},
        {R"({"metadata": {}})", ""},
        {R"({"metadata": "houdini"})", ""},
    };
    for (const auto& [tx, out] : programs)
        EXPECT_EQ(_credit_transaction_program_name(j(tx)), QString::fromUtf8(out)) << tx;
}

TEST_F(Ledger, RowTitles) {
    // A title is built from a phrase for the type, then "with" the model and "in" the program
    // where they are known. A workflow key missing from the names is turned into words, so
    // "unknown_flow-x" reads "Unknown Flow X". A purchase ignores its workflow key, an unlisted
    // type is humanized, and an empty or absent type reads "Activity".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type": "capture", "workflow_key": "nova_i2v", "metadata": {"program": "houdini"}})",
         "Render finalized with Nova in Houdini"},
        {R"({"type": "reservation", "workflow_key": "lumen"})", "Reserved with Lumen"},
        {R"({"type": "release", "workflow_key": "plain", "metadata": {"dcc": "blender"}})",
         "Unused balance returned with Plain Model in Blender"},
        {R"({"type": "refund", "workflow_key": "unknown_flow-x"})", "Balance refunded with Unknown Flow X"},
        {R"({"type": "refund", "metadata": {"program": "nuke"}})", "Balance refunded in Nuke"},
        {R"({"type": "purchase", "workflow_key": "nova_i2v"})", "Balance top-up"},
        {R"({"type": "bonus"})", "Bonus balance"},
        {R"({"type": "adjustment"})", "Balance adjustment"},
        {R"({"type": "promo_credit"})", "Promo Credit"},
        {R"({"type": ""})", "Activity"},
        {R"({})", "Activity"},
    };
    for (const auto& [tx, title] : cases)
        EXPECT_EQ(_credit_transaction_label(j(tx), &names), QString::fromUtf8(title)) << tx;
    EXPECT_EQ(_credit_transaction_model_name(j(R"({"workflow_key": ""})"), &names), QString());
}

TEST_F(Ledger, AmountsAndDetails) {
    // One character over the limit of 120, so the refund case below must cut the reason to 120
    // characters and add "...". The limit applies to the reason, and the dots come on top of it.
    const std::string long_reason(121, 'r');
    struct Case {
        std::string tx;
        qint64 amount;
        QString detail;
    };
    // A capture shows what was really charged: with amount -200 and captured_credits 150 the
    // effective amount is -150. A captured value of 0 does not count, so -200 stays. The reserved
    // part is left out when it equals the captured one, and numbers given as strings work too. A
    // purchase ignores these fields.
    const Case cases[] = {
        {R"({"type": "capture", "amount": -200, "metadata": {"captured_credits": 150, "reserved_credits": 200}})",
         -150, QStringLiteral("final cost 150 credits • reserved 200 credits")},
        {R"({"type": "capture", "amount": -200, "metadata": {"captured_credits": "150", "reserved_credits": 150}})",
         -150, QStringLiteral("final cost 150 credits")},
        {R"({"type": "capture", "amount": -200, "metadata": {"captured_credits": 0, "reserved_credits": 200}})",
         -200, QStringLiteral("reserved 200 credits")},
        {R"({"type": "release", "amount": 50, "metadata": {"released_credits": 50}})", 50,
         QStringLiteral("released 50 credits")},
        {R"({"type": "reservation", "amount": -200, "metadata": {"reserved_credits": 200}})", -200,
         QStringLiteral("reserved 200 credits")},
        {R"({"type": "reservation", "amount": -200, "metadata": {"reserved_credits": "x"}})", -200,
         QString()},
        {R"({"type": "refund", "amount": 300, "metadata": {"reason": "  render failed  "}})", 300,
         QStringLiteral("render failed")},
        {R"({"type": "refund", "amount": 300, "metadata": {"reason": ")" + long_reason + R"("}})", 300,
         QString::fromStdString(std::string(120, 'r')) + QStringLiteral("...")},
        {R"({"type": "purchase", "amount": 1000, "metadata": {"captured_credits": 5}})", 1000, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tx);
        EXPECT_EQ(_credit_transaction_effective_amount(j(c.tx.c_str())), c.amount);
        EXPECT_EQ(_transaction_detail_text(j(c.tx.c_str())), c.detail);
    }
}

TEST_F(Ledger, RowTimesInTheLocalZone) {
    // Offsets are applied before the text is cut to minutes: 05:06 at +02:00 is 03:06, and 23:30
    // at -01:30 moves to 01:00 on the next day. A bare date counts as midnight. A text that is no
    // valid time is shown trimmed but otherwise unchanged, and a blank one reads "Unknown time".
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-04T05:06:07Z", "2025-03-04 05:06"},
        {"2025-03-04T05:06:07.123456+00:00", "2025-03-04 05:06"},
        {"2025-03-04T05:06:07+02:00", "2025-03-04 03:06"},
        {"2025-03-04T23:30:00-01:30", "2025-03-05 01:00"},
        {"2025-03-04 05:06:07", "2025-03-04 05:06"},
        {"2025-03-04", "2025-03-04 00:00"},
        {"  ", "Unknown time"},
        {" yesterday ", "yesterday"},
        {"2025-13-40T00:00:00Z", "2025-13-40T00:00:00Z"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(_format_credit_timestamp(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST_F(Ledger, NormalisedRecords) {
    // The third record holds the awkward values: id 0 and type false become empty texts rather
    // than "0" or "false", an unreadable amount becomes 0, and a metadata list becomes an empty
    // object. The entry that is not an object is dropped, as is the unknown key "extra".
    const Json received = j(R"([
        {"id": 7, "type": " CAPTURE ", "amount": "12.5", "balance_after": null, "job_id": " j1 ", "provider": "p",
         "model_key": "m", "workflow_key": "w", "metadata": {"a": 1}, "created_at": " 2025-01-01T00:00:00Z ", "extra": 1},
        "not an object",
        {"id": 0, "type": false, "amount": "x", "metadata": [1]}
    ])");
    const Json out = _normalize_cloud_balance_transactions(received);
    EXPECT_EQ(out, j(R"([
        {"id": "7", "type": "capture", "amount": 12, "balance_after": 0, "job_id": "j1", "provider": "p",
         "model_key": "m", "workflow_key": "w", "metadata": {"a": 1}, "created_at": "2025-01-01T00:00:00Z"},
        {"id": "", "type": "", "amount": 0, "balance_after": 0, "job_id": "", "provider": "",
         "model_key": "", "workflow_key": "", "metadata": {}, "created_at": ""}
    ])"));
    // Collects the keys in the order the record stores them, because the order of the fields is
    // part of what is pinned here, not just their presence.
    std::vector<std::string> keys;
    for (const auto& item : out[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "amount", "balance_after", "job_id", "provider",
                                              "model_key", "workflow_key", "metadata", "created_at"}));
    EXPECT_EQ(_normalize_cloud_balance_transactions(j(R"({"a": 1})")), Json::array());

    // More records than the cap of 500. The last one kept has id "499", which shows that the first
    // 500 survive and the tail is cut.
    Json many = Json::array();
    for (int i = 0; i < 620; ++i) many.push_back(Json{{"id", i}});
    const Json kept = _normalize_cloud_balance_transactions(many);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept[499]["id"], "499");
}

TEST_F(Ledger, FinishedJobsFoldIntoTheirFinalRow) {
    struct Case {
        const char* name;
        const char* transactions;
        std::vector<std::string> shown;  // ids
    };
    // Once a job has a capture, release or refund, its reservation is hidden, and a capture also
    // hides the release of the same job. The job id ties rows together, so a capture of job "b"
    // leaves the reservation of job "a" visible. Rows without a job normalise to an empty job id,
    // and that must not group them: otherwise the release would swallow the reservation.
    const Case cases[] = {
        {"reservation and capture",
         R"([{"id":"r","type":"reservation","job_id":"a"},{"id":"c","type":"capture","job_id":"a"}])",
         {"c"}},
        {"reservation and release",
         R"([{"id":"r","type":"reservation","job_id":"a"},{"id":"l","type":"release","job_id":"a"}])",
         {"l"}},
        {"reservation, capture, release",
         R"([{"id":"r","type":"reservation","job_id":"a"},{"id":"c","type":"capture","job_id":"a"},{"id":"l","type":"release","job_id":"a"}])",
         {"c"}},
        {"refund finishes a job",
         R"([{"id":"r","type":"reservation","job_id":"a"},{"id":"f","type":"refund","job_id":"a"}])",
         {"f"}},
        {"open reservation stays",
         R"([{"id":"r","type":"reservation","job_id":"a"},{"id":"c","type":"capture","job_id":"b"}])",
         {"r", "c"}},
        {"no job ids stay",
         R"([{"id":"r","type":"reservation"},{"id":"l","type":"release"},{"id":"p","type":"purchase"}])",
         {"r", "l", "p"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        // Rows are normalised first, as the cases leave out most fields; afterwards each row has
        // the id and job_id keys as strings.
        for (const Json& t : _displayable_cloud_balance_transactions(
                 _normalize_cloud_balance_transactions(j(c.transactions)))) {
            ids.push_back(t["id"].get<std::string>());
        }
        EXPECT_EQ(ids, c.shown);
    }
}

TEST_F(Ledger, Pages) {
    CloudLedgerState state;
    // Purchases without a job are not folded away, so all 101 rows stay visible and the expected
    // page sizes follow from the count alone.
    for (int i = 0; i < 101; ++i)
        state.transactions.push_back(Json{{"id", std::to_string(i)}, {"type", "purchase"}});
    std::vector<std::size_t> sizes;
    // Reads the page before trying to advance, so the last, single-row page is recorded before the
    // step forward is refused. The offsets visited are 0, 50 and 100.
    for (;;) {
        const auto [page, total] = _cloud_history_page_transactions(state);
        EXPECT_EQ(total, 101);
        sizes.push_back(page.size());
        if (!_cloud_history_next_page(state)) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 1}));
    EXPECT_EQ(state.offset, 100);
    EXPECT_FALSE(_cloud_history_next_page(state));  // Next on the last page does nothing
    EXPECT_EQ(state.offset, 100);
    EXPECT_TRUE(_cloud_history_prev_page(state));
    EXPECT_EQ(state.offset, 50);

    // Reading a page also corrects the state: the offset is pulled back to the start of the last
    // page, which is 100 for 101 rows in pages of 50.
    state.offset = 400;  // beyond the end: the last page
    EXPECT_EQ(_cloud_history_page_transactions(state).first.size(), 1u);
    EXPECT_EQ(state.offset, 100);
    state.offset = 0;
    EXPECT_FALSE(_cloud_history_prev_page(state));

    // With no rows there is no last page to fall back to, so a leftover offset of 50 has to return
    // to 0.
    CloudLedgerState empty;
    empty.offset = 50;
    EXPECT_EQ(_cloud_history_page_transactions(empty).second, 0);
    EXPECT_EQ(empty.offset, 0);
}

TEST_F(Ledger, HistoryCacheIsKeptPerAccount) {
    // Writes the remembered email to the configuration, or removes the key when given null. The
    // ASSERT macro returns only from this lambda, so a failed write is reported but does not stop
    // the test body.
    const auto set_email = [](const char* email) {
        ASSERT_TRUE(update_config([&](Json& s) {
                        if (email) {
                            s["remembered_login_email"] = email;
                        } else {
                            s.erase("remembered_login_email");
                        }
                    }).ok);
    };
    // Needs a configuration without a remembered email at this point. Later the key is the
    // trimmed, lower-cased address, so different spellings of one address share an entry.
    EXPECT_EQ(_cloud_balance_cache_key(), QStringLiteral("default"));
    set_email(" Alice@Example.TEST ");
    EXPECT_EQ(_cloud_balance_cache_key(), QStringLiteral("alice@example.test"));

    CloudLedgerState state;
    state.currency = QStringLiteral("usd");
    state.last_updated = QStringLiteral("10:42");
    state.transactions =
        _normalize_cloud_balance_transactions(j(R"([{"id": "a1", "type": "purchase", "amount": 500}])"));
    // The account key is taken from the configuration at the moment of saving, not from the state,
    // so the email has to be set before this call.
    ASSERT_TRUE(_save_cached_cloud_balance_transactions(state).ok);
    const Json entry = load_config()["cloud_balance_transactions_cache"]["alice@example.test"];
    EXPECT_EQ(entry["currency"], "usd");
    EXPECT_EQ(entry["updated_at"], "10:42");
    // Loading gives back exactly the normalised rows that were saved, so normalising them once
    // more, if done, must change nothing.
    EXPECT_EQ(_load_cached_cloud_balance_transactions(), state.transactions);

    set_email("bob@example.test");
    EXPECT_EQ(_load_cached_cloud_balance_transactions(), Json::array());
    set_email(nullptr);
    EXPECT_EQ(_load_cached_cloud_balance_transactions(), Json::array());

    // Other entries stay; a bare list is an entry's transactions; wrong types read as none.
    ASSERT_TRUE(_save_cached_cloud_balance_transactions(state).ok);
    // Saving under "default" must update the shared cache object and not replace it, or switching
    // accounts would wipe the other histories.
    EXPECT_TRUE(load_config()["cloud_balance_transactions_cache"].contains("alice@example.test"));
    ASSERT_TRUE(update_config([](Json& s) {
                    s["cloud_balance_transactions_cache"]["default"] = j(R"([{"id": 5}])");
                }).ok);
    // Rows read from the cache are normalised like received ones, so the number 5 comes back as
    // the text "5".
    EXPECT_EQ(_load_cached_cloud_balance_transactions().at(0)["id"], "5");
    ASSERT_TRUE(update_config([](Json& s) { s["cloud_balance_transactions_cache"]["default"] = "x"; }).ok);
    EXPECT_EQ(_load_cached_cloud_balance_transactions(), Json::array());
    // Here the whole cache has the wrong type, not just one entry. Loading yields no rows, and the
    // next save puts an object in its place instead of failing on the list.
    ASSERT_TRUE(update_config([](Json& s) { s["cloud_balance_transactions_cache"] = j("[1]"); }).ok);
    EXPECT_EQ(_load_cached_cloud_balance_transactions(), Json::array());
    ASSERT_TRUE(_save_cached_cloud_balance_transactions(state).ok);
    EXPECT_TRUE(load_config()["cloud_balance_transactions_cache"].is_object());
}

TEST_F(Ledger, CsvFileNames) {
    const QDate day(2025, 3, 4);
    // The key is lower-cased and everything other than ASCII letters and digits turns into dashes,
    // with none left at the ends. "Émile" therefore starts at "mile", and a key that leaves
    // nothing, such as "--@@--", falls back to "account". The date is written as year, month and
    // day without separators.
    const std::pair<const char*, const char*> cases[] = {
        {"alice.smith+work@example.test",
         "ostrevan-billing-history-alice-smith-work-example-test-20250304.csv"},
        {"default", "ostrevan-billing-history-default-20250304.csv"},
        {"--@@--", "ostrevan-billing-history-account-20250304.csv"},
        {"Émile@Example.fr", "ostrevan-billing-history-mile-example-fr-20250304.csv"},
    };
    for (const auto& [key, name] : cases)
        EXPECT_EQ(billing_history_csv_file_name(QString::fromUtf8(key), day), QString::fromUtf8(name));
    EXPECT_EQ(billing_history_csv_proposed_path(QStringLiteral("default"), day),
              home.file(QStringLiteral("Desktop/ostrevan-billing-history-default-20250304.csv")));
}

// The cells of a CSV text as a spreadsheet reads them (quotes undone).
std::vector<QStringList> read_csv(const QString& text) {
    // Rows are stored only when a line break outside quotes ends them, so a text whose last line
    // lacks one loses that row and the row counts checked by the tests would fail.
    std::vector<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character, and the second is
            // skipped. This has to be tested before the single quote, which would otherwise end
            // the cell too early.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                cell += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                // Commas and line breaks inside quotes belong to the cell, so a reason of two
                // lines stays in one row.
                cell += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << cell;
            cell.clear();
        } else if (c == QLatin1Char('\r')) {
        } else if (c == QLatin1Char('\n')) {
            row << cell;
            cell.clear();
            rows.push_back(row);
            row.clear();
        } else {
            cell += c;
        }
    }
    return rows;
}

TEST_F(Ledger, CsvCellsNeverStartAFormula) {
    // Every cell, whatever the backend sends as currency, type, label, time,
    // job or reason. Only the amounts of a currency with a sign may start
    // with one: CsvAmountsStayNumbers has their exact cells.
    const auto signed_amount_allowed = [](const char* currency, qsizetype column) {
        return (QLatin1String(currency) == QLatin1String("EUR") ||
                QLatin1String(currency) == QLatin1String("usd")) &&
               column >= 4 && column <= 6;
    };
    for (const char* currency : {"=2+5+", "+1+1", "-1-1", "@SUM", "EUR", "usd", "CHF"}) {
        SCOPED_TRACE(currency);
        CloudLedgerState state;
        state.currency = QString::fromUtf8(currency);
        state.transactions = _normalize_cloud_balance_transactions(j(R"json([
            {"id": "a", "type": "purchase", "amount": 200, "balance_after": -700, "created_at": "+1"},
            {"id": "b", "type": "=1+1", "amount": -350, "balance_after": 100, "job_id": "-2", "workflow_key": "@w",
             "metadata": {"reason": "=x", "captured_credits": "-1"}, "created_at": "@now"},
            {"id": "c", "type": "capture", "amount": -150, "balance_after": 0, "job_id": "j",
             "metadata": {"captured_credits": 150, "program": "=evil"}, "created_at": "2025-03-04T05:06:07Z"}
        ])json"));
        const std::vector<QStringList> rows =
            read_csv(QString::fromUtf8(billing_history_csv(state, &names).mid(3)));
        ASSERT_EQ(rows.size(), 4u);
        // The header row is checked along with the three data rows, which is why four rows are
        // expected.
        for (const QStringList& row : rows) {
            ASSERT_EQ(row.size(), 13);
            for (qsizetype column = 0; column < row.size(); ++column) {
                const QString& cell = row[column];
                if (signed_amount_allowed(currency, column)) continue;
                // A guarded cell begins with an apostrophe and passes. An empty cell has no first
                // character, so it is tested for emptiness before front() is called.
                EXPECT_FALSE(!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front()))
                    << cell.toStdString();
            }
        }
    }
}

// The cells display_amount, raw_amount and balance_after, and reason, of a
// one-row export.
QStringList csv_money_and_reason(const QHash<QString, QString>& names, const char* currency,
                                 const Json& transaction) {
    CloudLedgerState state;
    state.currency = QString::fromUtf8(currency);
    state.transactions = _normalize_cloud_balance_transactions(Json::array({transaction}));
    const std::vector<QStringList> rows =
        read_csv(QString::fromUtf8(billing_history_csv(state, &names).mid(3)));
    // ASSERT macros need a function that returns void, so a wrong shape is reported as an empty
    // list instead. Callers must check for four cells before they index the result.
    if (rows.size() != 2 || rows[1].size() != 13) return {};
    return {rows[1][4], rows[1][5], rows[1][6], rows[1][12]};
}

TEST_F(Ledger, CsvAmountsStayNumbers) {
    // The amounts as the program writes them with a currency sign are left
    // as they are, so a spreadsheet can sum them; an amount that starts
    // with a currency code would be read as a formula and keeps its guard.
    struct Case {
        const char* currency;
        long long amount;
        long long balance_after;
        QStringList cells;  // display, raw, balance after
    };
    // Deltas carry a plus while the balance does not, so 100 cents in CHF give "'+CHF 1.00" twice
    // but a plain "CHF -1.00" for a balance of -100: that text starts with a letter and needs no
    // guard. The invalid code "=1+" appears as XXX and follows the same rule.
    const Case cases[] = {
        {"EUR", 100, 100, {"+1,00€", "+1,00€", "1,00€"}},
        {"EUR", -123456789, -700, {"-1.234.567,89€", "-1.234.567,89€", "-7,00€"}},
        {"EUR", 0, 0, {"0,00€", "0,00€", "0,00€"}},
        {"usd", 250, -5, {"+$2.50", "+$2.50", "$-0.05"}},
        {"USD", -100000, 100000, {"$-1,000.00", "$-1,000.00", "$1,000.00"}},
        {"GBP", 99, -99, {"+£0.99", "+£0.99", "£-0.99"}},
        {"CHF", 100, -100, {"'+CHF 1.00", "'+CHF 1.00", "CHF -1.00"}},
        {"=1+", 100, 100, {"'+XXX 1.00", "'+XXX 1.00", "XXX 1.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(QString::fromUtf8(c.currency)).arg(c.amount).toStdString());
        Json t = Json::object();
        t["id"] = "t";
        // An adjustment has no captured amount that could override "amount", so the display and
        // raw cells are expected to be equal.
        t["type"] = "adjustment";
        t["amount"] = c.amount;
        t["balance_after"] = c.balance_after;
        const QStringList cells = csv_money_and_reason(names, c.currency, t);
        ASSERT_EQ(cells.size(), 4);
        EXPECT_EQ(cells.mid(0, 3), c.cells);
    }
}

TEST_F(Ledger, CsvGuardsEveryCellThatIsNotExactlyAnAmount) {
    // A received text is left alone only when it is exactly an amount in
    // the program's own form; anything more, less or else is guarded.
    struct Case {
        const char* reason;
        const char* cell;
    };
    // The near misses each break one part of the form: missing thousands dots ("+1234,00€"), one
    // decimal digit, a sign on the wrong side, two signs, other digits than ASCII ones, or a
    // trailing space or line break. The guarded cells keep those trailing characters, so the
    // reason is exported without trimming.
    const Case cases[] = {
        {"+1,00€", "+1,00€"},
        {"-1.234,56€", "-1.234,56€"},
        {"+$1.00", "+$1.00"},
        {"+1,00€=1", "'+1,00€=1"},
        {"+1,00€+A1", "'+1,00€+A1"},
        {"+1,00€ ", "'+1,00€ "},
        {"+1,00€\n", "'+1,00€\n"},
        {"+1,0€", "'+1,0€"},
        {"+1234,00€", "'+1234,00€"},
        {"+1,00", "'+1,00"},
        {"-1,00$", "'-1,00$"},
        {"+$-1.00", "'+$-1.00"},
        {"+ 1,00€", "'+ 1,00€"},
        {"++1,00€", "'++1,00€"},
        {"+١,٠٠€", "'+١,٠٠€"},
        {"+CHF 1.00", "'+CHF 1.00"},
        {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
        {"@1,00€", "'@1,00€"},
    };
    for (const Case& c : cases) {
        Json t = j(
            R"json({"id": "t", "type": "adjustment", "amount": 1, "balance_after": 1, "metadata": {}})json");
        // Assigned as a value instead of being spliced into the JSON text, so a reason with a line
        // break needs no escaping.
        t["metadata"]["reason"] = c.reason;
        const QStringList cells = csv_money_and_reason(names, "EUR", t);
        ASSERT_EQ(cells.size(), 4) << c.reason;
        EXPECT_EQ(cells[3], QString::fromUtf8(c.cell)) << c.reason;
    }
}

TEST_F(Ledger, CsvExportMatchesTheGoldenFile) {
    CloudLedgerState state;
    state.currency = QStringLiteral("EUR");
    // The raw string needs its own delimiter because the job id of t4 contains a closing
    // parenthesis followed by a quote, which would end a plain one. The rows cover folding (t2
    // disappears behind t3), quotes and a line break inside a cell, and texts that begin like
    // formulas or with a tab.
    state.transactions = _normalize_cloud_balance_transactions(j(R"json([
        {"id": "t1", "type": "purchase", "amount": 2000, "balance_after": 2000, "created_at": "2025-03-04T05:06:07Z"},
        {"id": "t2", "type": "reservation", "amount": -200, "balance_after": 1800, "job_id": "job-1",
         "workflow_key": "nova_i2v", "metadata": {"reserved_credits": 200}, "created_at": "2025-03-04T06:00:00Z"},
        {"id": "t3", "type": "capture", "amount": -200, "balance_after": 1850, "job_id": "job-1", "workflow_key": "nova_i2v",
         "metadata": {"captured_credits": 150, "reserved_credits": 200, "program": "houdini"}, "created_at": "2025-03-04T06:01:00+01:00"},
        {"id": "t4", "type": "refund", "amount": 300, "balance_after": 2150, "job_id": "=HYPERLINK(\"x\")",
         "metadata": {"reason": "Render failed, \"sorry\"\nsecond line"}, "created_at": ""},
        {"id": "t5", "type": "@sum", "amount": -5, "balance_after": 123456, "metadata": {"reason": "+1", "released_credits": "-3"},
         "created_at": "=cmd|' /C calc'!A0"},
        {"id": "t6", "type": "adjustment", "amount": 0, "balance_after": 0, "metadata": {"reason": "\ttabbed"}, "created_at": "soon"}
    ])json"));
    const QString path = home.file(QStringLiteral("Desktop/export.csv"));
    // The folder is created first because the export does not create it; the last check relies on
    // the same rule, with a folder that does not exist.
    ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("Desktop"))));
    ASSERT_TRUE(write_billing_history_csv(path, state, &names).ok);
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    // The source directory is joined to the path as adjacent string literals, so the build has to
    // define the macro as a quoted string.
    QFile golden(QStringLiteral(OSTREVAN_SOURCE_DIR "/tests/account/golden/billing_history.csv"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    // Both files are read without text translation, so line endings count too. A deliberate change
    // to columns, wording or guards has to be made in the golden file as well.
    EXPECT_EQ(bytes.toStdString(), golden.readAll().toStdString());
    // Checks the UTF-8 mark separately, since the other CSV tests drop exactly these three bytes
    // without looking at them.
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));

    // A folder that cannot be written fails with the reason.
    EXPECT_FALSE(write_billing_history_csv(home.file(QStringLiteral("missing/dir/x.csv")), state, &names).ok);
}

}  // namespace
}  // namespace ostrevan::test
