#pragma once

// The Balance page's remote calls: one balance load (a token in the page's
// order, the credits-balance function, one renewal and retry on HTTP 401)
// and the credit-pack checkout, paid by the same account. Both block: call them from a worker.

#include "manager/account/account_session.h"
#include "manager/app/json.h"

#include <QString>

#include <cstddef>

namespace ostrevan {

// What the load read on the GUI thread before it started.
struct BalanceLoadStart {
    SessionTokens session;
    RememberedLogin login;
    // Without an access token or a complete remembered sign-in no load starts.
    bool can_load() const { return !session.access_token.isEmpty() || login.complete(); }
};
BalanceLoadStart begin_balance_load();

struct BalanceLoadResult {
    bool ok = false;
    Json reply;  // the credits-balance reply, a JSON object, without its `transactions`
    // The reply's transactions normalised, at most the page's 500, taken on
    // the worker: the GUI thread never holds (nor frees) a long received list.
    Json transactions = Json::array();
    std::size_t received_transactions = 0;  // how many the reply listed
    int http_status = 0;                    // the failing request's HTTP status; 0: none
    QString error;                          // for the log; no secret in it
};
BalanceLoadResult load_credits_balance(const BalanceLoadStart& start, const AccountTimings& timings = {});
// Moves the reply's `transactions` out into `transactions`, normalised and
// cut (load_credits_balance does it on its worker).
void take_balance_transactions(BalanceLoadResult& result);

// The page's text for a failed load.
QString balance_load_failure_text(const BalanceLoadResult& result);

struct CheckoutResult {
    bool ok = false;
    QString checkout_url;
    QString error;
};
// The checkout of `pack_id` paid by the account of `start` (which can_load):
// its token, got in the balance load's order, goes as the bearer; the
// answer's address is taken only when it is https.
CheckoutResult create_pack_checkout(const QString& pack_id, const BalanceLoadStart& start,
                                    const AccountTimings& timings = {});
// The failure texts of a checkout whose account gave no token, and of an
// answer whose address is not https.
QString checkout_session_failure_text();
QString checkout_address_failure_text();

}  // namespace ostrevan
