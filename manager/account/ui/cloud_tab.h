#pragma once

// The Balance page: the prepaid balance with its count-up, the credit packs
// and their checkout in the browser, the balance poll after a checkout, the
// billing history with its pages and CSV export, and the account's sign-in
// and sign-out.

#include "manager/account/account_session.h"
#include "manager/account/balance_ledger.h"
#include "manager/account/credits_backend.h"
#include "manager/app/json.h"

#include <QDate>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QUrl>
#include <QVector>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ostrevan {

struct BalanceLoadStart;

class BalanceCountUp;
class PageHost;
class SignInDialog;

struct CloudTabTimings {
    std::chrono::milliseconds first_load{0};           // after the build
    std::chrono::milliseconds poll_first_check{2500};  // after the browser opened the checkout
    std::chrono::milliseconds poll_next_check{3000};   // after each answer that did not show the payment
    std::chrono::milliseconds poll_busy_retry{3000};   // a check that meets a running request waits this long
    int poll_max_tries = 20;
    std::chrono::milliseconds count_up_duration{900};
    std::chrono::milliseconds count_up_frame{33};
    AccountTimings account;  // time-outs of the remote calls
};

// What the page asks of the desktop; tests replace them.
struct CloudTabServices {
    std::function<qint64()> monotonic_ms;  // the count-up's clock
    std::function<QTime()> local_time;     // "Last sync" time
    std::function<QDate()> local_date;     // the export's file name
    std::function<bool(const QUrl& url)> open_url;
    // The chosen path, empty when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& proposed,
                          const QString& filter)>
        save_file;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_information;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_warning;
};

// A balance load's options; `completion` gets (reply, none) or (none, error
// text) and is not called when the load does not start.
struct CloudBalanceLoadOptions {
    using Completion =
        std::function<void(const std::optional<Json>& reply, const std::optional<QString>& error)>;
    bool animate = false;
    Completion completion;
    bool preserve_status = false;
};

// The payment provider's page of the customer's orders.
inline constexpr const char* LEMON_ORDERS_URL = "https://app.lemonsqueezy.com/my-orders";

class CloudTab : public QWidget {
    Q_OBJECT
public:
    explicit CloudTab(PageHost* host);
    ~CloudTab() override;

    // What a page built from now on uses; tests change them before the build.
    static CloudTabTimings& default_timings();
    static CloudTabServices& default_services();

    enum class Busy { None, Load, Checkout, SignOut };
    using Completion = CloudBalanceLoadOptions::Completion;
    using LoadOptions = CloudBalanceLoadOptions;

private:
    friend class CloudTabTestFace;

    // True when the load started.
    bool _load_cloud_balance(bool checked = false, LoadOptions options = {});
    // `result`: a successful load, its transactions already taken on the worker.
    void _apply_cloud_balance_result(const BalanceLoadResult& result, bool animate);
    void _refresh_cloud_balance_card();
    void _refresh_cloud_history_card();
    void _set_cloud_balance_display(qint64 cents);
    void _animate_cloud_balance_to(qint64 target_cents);
    void _stop_cloud_balance_animation();
    bool _cloud_balance_animating() const;
    void _start_pack_checkout(const QString& pack_id);
    void _start_checkout_balance_poll(qint64 starting_cents);
    void _stop_checkout_balance_poll();
    void _open_account_portal();
    void _open_invoice_orders();
    void _export_cloud_balance_history_csv();
    void _cloud_history_prev_page();
    void _cloud_history_next_page();
    // The Balance card's session button: the sign-in dialog, or the sign-out.
    void _open_sign_in();
    void _sign_out();

    void build_ui();
    void read_session();
    void follow_session();
    void take_session(const BalanceLoadStart& start);
    void forget_balance();
    void poll_tick(int generation, qint64 starting_cents);
    void poll_answer(int generation, qint64 starting_cents, const std::optional<Json>& reply);
    void set_status(QLabel* label, const QString& text, bool error);
    void open_in_browser(const QString& url);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    CloudTabTimings timings;
    CloudTabServices services;

    // Page state (the ledger holds the balance, currency, sync time,
    // transactions and history offset).
    CloudLedgerState ledger;
    qint64 _cloud_balance_display_cents = 0;
    Busy _cloud_balance_loading = Busy::None;
    QString _cloud_balance_error;
    bool _cloud_balance_requires_saved_login = false;
    QString _cloud_balance_status_override;
    int _checkout_poll_generation = 0;
    int _checkout_poll_tries = 0;
    int _checkout_poll_busy_waits = 0;  // checks of this poll put off while another request ran
    // A session the page can use: an access token or a complete remembered sign-in.
    bool _has_session = false;
    bool _can_sign_out = false;  // something to sign out: a session, or a lone refresh token

    QLabel* amount_label = nullptr;
    QLabel* status_label = nullptr;
    QLabel* top_up_label = nullptr;
    QVector<QPushButton*> pack_buttons;
    QPushButton* refresh_btn = nullptr;
    QPushButton* account_btn = nullptr;
    QPushButton* session_btn = nullptr;
    QLabel* history_status_label = nullptr;
    QLabel* history_empty_label = nullptr;
    QWidget* history_list = nullptr;
    QPushButton* export_btn = nullptr;
    QPushButton* invoices_btn = nullptr;
    QPushButton* prev_btn = nullptr;
    QPushButton* next_btn = nullptr;
    QLabel* page_label = nullptr;
    QPointer<SignInDialog> sign_in_dialog;

    QVBoxLayout* history_rows_ = nullptr;
    BalanceCountUp* count_up_ = nullptr;
};

}  // namespace ostrevan
