#pragma once

// The Balance page's ledger, free of widgets and of the network: amounts in
// cents per currency, the transactions of the credits-balance reply
// normalised, titled, described and dated, the shown rows and their pages,
// the history cache per account in the settings, and the CSV export.

#include "manager/app/json.h"
#include "manager/app/status.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QString>

#include <optional>
#include <utility>

namespace ostrevan {

inline constexpr int CLOUD_HISTORY_PAGE_SIZE = 50;
inline constexpr int CLOUD_BALANCE_TRANSACTIONS_LIMIT = 500;

// The page's state that the ledger reads and pages through.
struct CloudLedgerState {
    qint64 balance_cents = 0;           // _cloud_balance_cents
    QString currency;                   // _cloud_balance_currency, as received, trimmed
    QString last_updated;               // _cloud_balance_last_updated, "%H:%M" or empty
    Json transactions = Json::array();  // _cloud_balance_transactions, normalised
    int page_size = CLOUD_HISTORY_PAGE_SIZE;
    int offset = 0;  // _cloud_history_offset
};

// Whole cents, or nothing for a missing value, blank text, no number or a
// value that is not finite; halves round to the even neighbour.
std::optional<qint64> _coerce_balance_cents(const Json* value);
qint64 _coerce_balance_cents(const Json* value, qint64 fallback);

// The code used for `currency`: trimmed, EUR when empty, the unknown code
// when it is not three letters (a code is three capitals, any case read).
inline constexpr const char* UNKNOWN_CURRENCY_CODE = "XXX";
QString _accepted_currency_code(const QString& currency);

// Money text of `cents` in `currency` (the accepted code, upper-cased).
QString _format_money_amount(qint64 cents, const QString& currency);
// The same with "+" before amounts above zero.
QString _format_money_delta(qint64 cents, const QString& currency);
// The page's balance in its currency.
QString _format_money_amount(const CloudLedgerState& state);
// The balance, currency and sync time the last load stored in `settings`
// (no transactions: the history has its own cache).
CloudLedgerState stored_cloud_ledger(const Json& settings);

// The remembered e-mail, trimmed and lower-cased, else "default".
QString _cloud_balance_cache_key();

Json _normalize_cloud_balance_transactions(const Json& transactions);
Json _load_cached_cloud_balance_transactions();
Status _save_cached_cloud_balance_transactions(const CloudLedgerState& state);
// The same under the history cache key taken when the balance came (the
// account signed in may have changed before the write is made).
Status _save_cached_cloud_balance_transactions(const CloudLedgerState& state, const QString& cache_key);
// Drops the history cache entry of `cache_key` (a signed-out account's).
Status remove_cached_cloud_balance_transactions(const QString& cache_key);

QString _humanize_slug(const QString& text);
QString _credit_transaction_program_name(const Json& transaction);
// `names`: workflow id to name; null uses _load_workflow_name_cache().
QString _credit_transaction_model_name(const Json& transaction,
                                       const QHash<QString, QString>* names = nullptr);
QString _credit_transaction_label(const Json& transaction, const QHash<QString, QString>* names = nullptr);
qint64 _credit_transaction_effective_amount(const Json& transaction);
// In the computer's time zone.
QString _format_credit_timestamp(const QString& text);
QString _transaction_detail_text(const Json& transaction);

Json _displayable_cloud_balance_transactions(const Json& transactions);
// The records of the current page and the number of shown transactions;
// moves an offset beyond the end to the last page.
std::pair<Json, int> _cloud_history_page_transactions(CloudLedgerState& state);
// True when the page moved (the caller redraws the history card).
bool _cloud_history_prev_page(CloudLedgerState& state);
bool _cloud_history_next_page(CloudLedgerState& state);

// The CSV export of every shown transaction.
QString billing_history_csv_file_name(const QString& cache_key, const QDate& local_date);
QString billing_history_csv_proposed_path(const QString& cache_key, const QDate& local_date);
QByteArray billing_history_csv(const CloudLedgerState& state, const QHash<QString, QString>* names = nullptr);
Status write_billing_history_csv(const QString& path, const CloudLedgerState& state,
                                 const QHash<QString, QString>* names = nullptr);

}  // namespace ostrevan
