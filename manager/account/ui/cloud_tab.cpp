/*
 * Shows a prepaid balance with its history and runs the loads, checkouts, sign-ins and sign-outs
 * around it. One busy state admits a single request at a time: a method sets it, hands copies of
 * its inputs to a worker, and the callback clears it and redraws the cards from the page's state.
 * Saved values fill the page first; a delayed load then replaces them and queues a save. A
 * checkout is followed by a timed poll that reuses the balance load until the amount rises or the
 * tries run out, with a generation number that retires old timers.
 */
#include "manager/account/ui/cloud_tab.h"

#include "manager/account/credits_backend.h"
#include "manager/account/ui/balance_count_up.h"
#include "manager/account/ui/page_scroll.h"
#include "manager/account/ui/sign_in_dialog.h"
#include "manager/app/app_context.h"
#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/logging.h"
#include "manager/app/rich_text.h"
#include "manager/app/settings.h"
#include "manager/app/ui/page_host.h"
#include "manager/app/ui/plain_message_box.h"
#include "manager/app/ui/style_markers.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrevan {

namespace {

constexpr const char* kCloudLog = "ostrevan.manager.gui";

struct Pack {
    const char* id;
    const char* label;
};
// The order here is the order of the buttons. The id goes to create_pack_checkout and is read as
// Latin-1, while the label holds a euro sign and has to be read as UTF-8.
constexpr Pack kPacks[] = {{"mini", "€5"}, {"small", "€10"}, {"medium", "€20"}, {"large", "€50"}};

// The page's sizes; the theme gives its colours, by object name and the
// `error` and `gain` markers.
const QString kCardStyle = QStringLiteral("QFrame#cloud_card { border: none; border-radius: 8px; }");
const QString kSmallButton = QStringLiteral(
    "QPushButton { border-width: 1px; border-style: solid; border-radius: 6px; padding: 6px 12px; "
    "font-size: 11px; }");

// A label of the page with the object name its colour is chosen by.
QLabel* named(QLabel* l, const char* name) {
    l->setObjectName(QLatin1String(name));
    return l;
}

// Every text of the page is plain: much of it comes from the backend, and
// markup in it must show as the characters it is.
QLabel* label(const QString& text, const QString& style, QWidget* parent, bool wrap = true) {
    auto* l = new QLabel(parent);
    // Set before the text, so that no text is ever examined for markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setStyleSheet(style);
    l->setWordWrap(wrap);
    // A wrapping line never widens the page, not even with one long word
    // (a path, a received text without blanks); such a line is whole in its
    // tool tip.
    if (wrap) l->setMinimumWidth(1);
    return l;
}

// A line that shows a received or long text: plain, wrapping, whole in the tool tip.
QLabel* received_label(const QString& text, const QString& style, QWidget* parent) {
    QLabel* l = label(text, style, parent);
    l->setToolTip(plain_tool_tip(text));
    return l;
}

QPushButton* small_button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setObjectName(QStringLiteral("cloud_button"));
    b->setStyleSheet(kSmallButton);
    return b;
}

// Returns the frame for the outer layout and hands its inner layout out through the pointer; a
// caller gets the frame back as that layout's parentWidget().
QFrame* card(QWidget* parent, int spacing, QVBoxLayout** layout) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("cloud_card"));
    frame->setStyleSheet(kCardStyle);
    auto* l = new QVBoxLayout(frame);
    l->setContentsMargins(20, 20, 20, 20);
    l->setSpacing(spacing);
    *layout = l;
    return frame;
}

// The balance and its history as the page holds them now. Each write flushes
// a file and its folder, which a busy disk can make last a long moment, so a
// worker makes them, in order; a newer balance of the same account replaces
// one still waiting.
void queue_balance_save(const CloudLedgerState& state) {
    // Taken now, not in the worker: by the time the write runs another account may be the current
    // one, and this balance would land under its key. The state is captured by value for the same
    // reason.
    const QString key = _cloud_balance_cache_key();
    queue_config_write(QStringLiteral("cloud balance of ") + key, [state, key] {
        const Status saved = update_config([&state](Json& s) {
            settings::cloud_balance_currency.put(s, u8(state.currency));
            settings::cloud_balance_cents.put(s, state.balance_cents);
            settings::cloud_balance_updated_at.put(s, u8(state.last_updated));
        });
        // The two saves are independent: a balance that could not be written does not keep the
        // history from being tried. Both failures are logged here, which is why the job itself
        // reports success.
        if (!saved.ok) log_warning(kCloudLog, QStringLiteral("Could not save the balance: ") + saved.message);
        const Status cached = _save_cached_cloud_balance_transactions(state, key);
        if (!cached.ok)
            log_warning(kCloudLog, QStringLiteral("Could not save the balance history: ") + cached.message);
        return Status::success();
    });
}

}  // namespace

// Handed out by reference so that the values can be changed before a page is built. The
// constructor already uses the count-up and first-load times, so a later change does not reach
// those.
CloudTabTimings& CloudTab::default_timings() {
    static CloudTabTimings timings;
    return timings;
}

// Built once, on the first call. The page checks open_url, save_file and the two message functions
// before it calls them, so those may be empty; monotonic_ms, local_time and local_date are called
// unchecked and must be set.
CloudTabServices& CloudTab::default_services() {
    static CloudTabServices services = [] {
        CloudTabServices s;
        s.monotonic_ms = [] {
            // Starts at the first call and is shared by later ones, so a single reading means
            // nothing and only differences count. Unlike the time of day it does not jump when the
            // system clock is set.
            static QElapsedTimer clock = [] {
                QElapsedTimer t;
                t.start();
                return t;
            }();
            return clock.elapsed();
        };
        s.local_time = [] { return QTime::currentTime(); };
        s.local_date = [] { return QDate::currentDate(); };
        s.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
        s.save_file = [](QWidget* parent, const QString& caption, const QString& proposed,
                         const QString& filter) {
            return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
        };
        // The texts may quote the file system (a path, its error).
        s.show_information = [](QWidget* parent, const QString& title, const QString& text) {
            plain_message_box(parent, QMessageBox::Information, title, text);
        };
        s.show_warning = [](QWidget* parent, const QString& title, const QString& text) {
            plain_message_box(parent, QMessageBox::Warning, title, text);
        };
        return s;
    }();
    return services;
}

CloudTab::CloudTab(PageHost* page_host)
    : QWidget(page_host ? page_host->page_parent() : nullptr),
      host(page_host),
      timings(default_timings()),
      services(default_services()) {
    // The saved balance and rows are read before anything is built, so the page has content at
    // once and does not wait for the network.
    ledger = stored_cloud_ledger(settings::Snapshot().object());
    ledger.transactions = _load_cached_cloud_balance_transactions();
    // The shown amount starts equal to the stored one, so the first paint has no count-up; only a
    // load that brings a different balance can start one.
    _cloud_balance_display_cents = ledger.balance_cents;
    read_session();
    // Created before build_ui and the first refresh. The clock is looked up through services at
    // each call, and each frame goes through the same display method as any other amount.
    count_up_ = new BalanceCountUp(
        this, [this] { return services.monotonic_ms(); }, timings.count_up_duration, timings.count_up_frame,
        [this](qint64 cents) { _set_cloud_balance_display(cents); });

    build_ui();
    _refresh_cloud_balance_card();
    // The page is the timer's context object, so a page destroyed before the delay ends gets no
    // load.
    QTimer::singleShot(timings.first_load, this, [this] { _load_cloud_balance(); });
    // A session renewed or stored elsewhere (the Spotlight client at start)
    // shows here at once, not only after the next Refresh.
    connect(&account_session_signals(), &AccountSessionSignals::session_changed, this,
            &CloudTab::follow_session, Qt::QueuedConnection);
}

CloudTab::~CloudTab() = default;

void CloudTab::read_session() {
    take_session(begin_balance_load());
}

// Takes a start that was already read, so a load or a checkout sets the flags from the very data
// it then sends with its request.
void CloudTab::take_session(const BalanceLoadStart& start) {
    // This says that a load can start, not that something is stored. With can_load() false and a
    // password remembered, the packs are disabled while the session button still reads "Sign out".
    _has_session = start.can_load();
    // Anything stored can be signed out: a session, a lone refresh token, a
    // remembered password (also one the backend refused).
    _can_sign_out = _has_session || !start.session.refresh_token.isEmpty() || !start.login.password.isEmpty();
}

void CloudTab::follow_session() {
    // A running request reads the session again when it ends.
    if (_cloud_balance_loading != Busy::None) return;
    // Kept before read_session overwrites it. Only the change from no session to a session starts
    // a load; a session that was merely renewed redraws the card, so a load that renews it does
    // not set off another load.
    const bool had_session = _has_session;
    read_session();
    if (!had_session && _has_session) {
        _load_cloud_balance();
        return;
    }
    _refresh_cloud_balance_card();
}

// Builds the widgets once. Texts that depend on the state are left empty here, so
// _refresh_cloud_balance_card has to run afterwards, as the constructor does.
void CloudTab::build_ui() {
    QVBoxLayout* layout = detail::scrolled_page_layout(this);
    QWidget* content = layout->parentWidget();

    auto* column = new QVBoxLayout;
    column->setSpacing(18);
    layout->addLayout(column);
    column->addWidget(named(label(QStringLiteral("Balance"),
                                  QStringLiteral("font-size: 26px; font-weight: bold;"), content, false),
                            "cloud_title"));
    column->addWidget(named(
        label(QStringLiteral("Use your Ostrevan balance for hosted workflows. Top up here, then spend it "
                             "across supported image and video models."),
              QStringLiteral("font-size: 11px;"), content),
        "cloud_intro"));

    // Balance card.
    QVBoxLayout* b = nullptr;
    column->addWidget(card(content, 16, &b));
    // The card's frame, wanted as the parent of the widgets in it.
    QWidget* bc = b->parentWidget();
    b->addWidget(named(
        label(QStringLiteral("Current balance"), QStringLiteral("font-size: 11px; font-weight: 600;"), bc),
        "cloud_caption"));
    amount_label = named(label(QString(), QStringLiteral("font-size: 34px; font-weight: bold;"), bc, false),
                         "cloud_amount");
    b->addWidget(amount_label);
    status_label = named(received_label(QString(), QString(), bc), "cloud_status");
    b->addWidget(status_label);
    top_up_label =
        named(label(QStringLiteral("Top up"), QStringLiteral("font-size: 11px; font-weight: 600;"), bc),
              "cloud_caption");
    b->addWidget(top_up_label);
    auto* packs = new QHBoxLayout;
    packs->setSpacing(10);
    for (const Pack& pack : kPacks) {
        auto* button = new QPushButton(QString::fromUtf8(pack.label), bc);
        button->setCursor(Qt::PointingHandCursor);
        button->setMinimumHeight(74);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setObjectName(QStringLiteral("cloud_pack"));
        button->setStyleSheet(QStringLiteral(
            "QPushButton { border: none; border-radius: 10px; padding: 14px 16px; text-align: left; "
            "font-size: 15px; font-weight: bold; }"));
        // Captured by value, because the slot runs long after this loop has ended.
        const QString id = QString::fromLatin1(pack.id);
        connect(button, &QPushButton::clicked, this, [this, id] { _start_pack_checkout(id); });
        packs->addWidget(button, 1);
        pack_buttons.push_back(button);
    }
    b->addLayout(packs);
    b->addWidget(named(
        label(QStringLiteral("Balance top-ups are non-refundable."), QStringLiteral("font-size: 10px;"), bc),
        "cloud_note"));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    account_btn = small_button(QStringLiteral("Account"), bc);
    refresh_btn = small_button(QStringLiteral("Refresh"), bc);
    session_btn = small_button(QString(), bc);
    actions->addWidget(account_btn);
    actions->addWidget(refresh_btn);
    actions->addWidget(session_btn);
    actions->addStretch(1);
    b->addLayout(actions);
    connect(account_btn, &QPushButton::clicked, this, &CloudTab::_open_account_portal);
    connect(refresh_btn, &QPushButton::clicked, this, [this](bool checked) { _load_cloud_balance(checked); });
    // One button serves both actions. The choice is made at the click, from the same flag that
    // _refresh_cloud_balance_card uses for the caption, so the caption and the action agree.
    connect(session_btn, &QPushButton::clicked, this, [this] {
        if (_can_sign_out) {
            _sign_out();
        } else {
            _open_sign_in();
        }
    });

    // History card.
    QVBoxLayout* h = nullptr;
    column->addWidget(card(content, 14, &h));
    QWidget* hc = h->parentWidget();
    auto* head = new QHBoxLayout;
    auto* head_text = new QVBoxLayout;
    head_text->setSpacing(4);
    head_text->addWidget(named(
        label(QStringLiteral("Billing history"), QStringLiteral("font-size: 16px; font-weight: bold;"), hc),
        "cloud_heading"));
    head_text->addWidget(
        named(label(QStringLiteral("Recent balance activity for the current Ostrevan account, including "
                                   "reservations, final charges, and releases."),
                    QStringLiteral("font-size: 10px;"), hc),
              "cloud_quiet"));
    head->addLayout(head_text, 1);
    export_btn = small_button(QStringLiteral("Export CSV"), hc);
    invoices_btn = small_button(QStringLiteral("Invoices"), hc);
    head->addWidget(export_btn, 0, Qt::AlignTop);
    head->addWidget(invoices_btn, 0, Qt::AlignTop);
    h->addLayout(head);
    connect(export_btn, &QPushButton::clicked, this, &CloudTab::_export_cloud_balance_history_csv);
    connect(invoices_btn, &QPushButton::clicked, this, &CloudTab::_open_invoice_orders);
    history_status_label =
        named(received_label(QString(), QStringLiteral("font-size: 10px;"), hc), "cloud_quiet");
    h->addWidget(history_status_label);
    history_empty_label =
        named(label(QStringLiteral("No balance activity yet."), QStringLiteral("font-size: 11px;"), hc),
              "cloud_note");
    h->addWidget(history_empty_label);
    // A widget of its own for the rows: a refresh can empty its whole layout without touching the
    // rest of the card, and can hide it when there are no rows.
    history_list = new QWidget(hc);
    history_rows_ = new QVBoxLayout(history_list);
    history_rows_->setContentsMargins(0, 0, 0, 0);
    history_rows_->setSpacing(8);
    h->addWidget(history_list);
    auto* paging = new QHBoxLayout;
    prev_btn = small_button(QStringLiteral("Previous"), hc);
    page_label = named(label(QString(), QStringLiteral("font-size: 10px;"), hc, false), "cloud_quiet");
    next_btn = small_button(QStringLiteral("Next"), hc);
    paging->addWidget(prev_btn);
    paging->addWidget(page_label);
    paging->addStretch(1);
    paging->addWidget(next_btn);
    h->addLayout(paging);
    connect(prev_btn, &QPushButton::clicked, this, &CloudTab::_cloud_history_prev_page);
    connect(next_btn, &QPushButton::clicked, this, &CloudTab::_cloud_history_next_page);
    h->addWidget(
        named(label(QStringLiteral("Invoices and receipts for top-ups open in Lemon Squeezy. Sign in "
                                   "there with the same checkout email if needed."),
                    QStringLiteral("font-size: 10px;"), hc),
              "cloud_footnote"));

    // Takes the spare height, so the cards stay at the top of a tall window.
    layout->addStretch(1);
}

void CloudTab::set_status(QLabel* target, const QString& text, bool error) {
    target->setText(text);
    target->setToolTip(plain_tool_tip(text));
    target->setStyleSheet(QStringLiteral("font-size: 10px;"));
    // Set on each call, with false as well; otherwise the error colour would stay on the next
    // ordinary message.
    set_style_marker(target, "error", error);
}

// The one place that writes the amount, so the page and the window's own balance label stay in
// step, also during each frame of a count-up. It changes only the shown amount: while a count-up
// runs, ledger.balance_cents already holds the target. A page built without a host skips the
// second label.
void CloudTab::_set_cloud_balance_display(qint64 cents) {
    _cloud_balance_display_cents = cents;
    const QString text = _format_money_amount(cents, ledger.currency);
    amount_label->setText(text);
    if (host) host->set_balance_label(text);
}

// Redraws the balance card from the page's fields, so a method changes its fields first and calls
// this last. The status line shows the first case that applies: a running request, an error, a
// missing sign-in, a message set by the poll, the last sync, and then a general hint. An error
// therefore hides a poll message until the next load clears it.
void CloudTab::_refresh_cloud_balance_card() {
    _set_cloud_balance_display(_cloud_balance_display_cents);
    if (_cloud_balance_loading == Busy::Load) {
        set_status(status_label, QStringLiteral("Loading your latest balance…"), false);
    } else if (_cloud_balance_loading == Busy::Checkout) {
        set_status(status_label, QStringLiteral("Opening checkout…"), false);
    } else if (_cloud_balance_loading == Busy::SignOut) {
        set_status(status_label, QStringLiteral("Signing out…"), false);
    } else if (!_cloud_balance_error.isEmpty()) {
        set_status(status_label, _cloud_balance_error, true);
    } else if (_cloud_balance_requires_saved_login) {
        // Left blank on purpose: the caption above the packs already asks for the sign-in.
        set_status(status_label, QString(), false);
    } else if (!_cloud_balance_status_override.isEmpty()) {
        set_status(status_label, _cloud_balance_status_override, false);
    } else if (!ledger.last_updated.isEmpty()) {
        set_status(status_label, QStringLiteral("Last sync: ") + ledger.last_updated, false);
    } else {
        set_status(status_label, QStringLiteral("Top up or refresh your balance here."), false);
    }
    // Buttons that start a request wait for the running one. The Account button is left out, since
    // it only opens a page in the browser.
    const bool idle = _cloud_balance_loading == Busy::None;
    refresh_btn->setEnabled(idle);
    // A top-up without an account would pay into nobody's balance.
    top_up_label->setText(_has_session ? QStringLiteral("Top up") : QStringLiteral("Sign in to top up"));
    for (QPushButton* pack : pack_buttons) {
        pack->setEnabled(idle && _has_session);
        pack->setToolTip(_has_session ? QString() : QStringLiteral("Sign in to top up"));
    }
    session_btn->setText(_can_sign_out ? QStringLiteral("Sign out") : QStringLiteral("Sign in"));
    session_btn->setEnabled(idle);
    // The history depends on the same busy state and ledger, so the two cards are redrawn
    // together.
    _refresh_cloud_history_card();
}

// Rebuilds the rows from nothing each time. The ledger's offset picks the page; rows holds that
// page alone, while total counts the rows of all pages.
void CloudTab::_refresh_cloud_history_card() {
    auto [rows, total] = _cloud_history_page_transactions(ledger);
    while (QLayoutItem* item = history_rows_->takeAt(0)) {
        // Later, not at once: a row may be inside its own event handling.
        if (QWidget* w = item->widget()) {
            // Hidden and detached now because the deletion waits for the event loop; until then
            // the old rows would otherwise still belong to the list beside the new ones.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt gives the item to the caller. The closing stretch is an item without a widget, so
        // this is all there is to free for it.
        delete item;
    }
    const bool idle = _cloud_balance_loading == Busy::None;
    const int count = static_cast<int>(rows.size());
    if (!idle) {
        history_status_label->setText(QStringLiteral("Refreshing recent activity…"));
        history_status_label->setToolTip(plain_tool_tip(history_status_label->text()));
    } else {
        // With an offset of 20, 20 rows and a total of 45 this reads "Showing 21-40 of 45". An
        // empty history starts at 0, not at 1.
        QString text = QStringLiteral("Showing %1-%2 of %3")
                           .arg(total == 0 ? 0 : ledger.offset + 1)
                           .arg(ledger.offset + count)
                           .arg(total);
        if (!ledger.last_updated.isEmpty()) text += QStringLiteral(" • synced ") + ledger.last_updated;
        history_status_label->setText(text);
        history_status_label->setToolTip(plain_tool_tip(text));
    }
    // Needs rows but not an idle page, because the export works on the ledger already in memory.
    export_btn->setEnabled(count > 0);
    prev_btn->setEnabled(idle && ledger.offset > 0);
    next_btn->setEnabled(idle && ledger.offset + count < total);
    // The fallback keeps a ledger without a page size from dividing by zero below.
    const int size = ledger.page_size > 0 ? ledger.page_size : CLOUD_HISTORY_PAGE_SIZE;
    if (total == 0) {
        page_label->setText(QStringLiteral("Page 0 of 0"));
    } else {
        // Pages are counted from 1 and a partly filled last page counts: offset 20, size 20 and
        // total 45 give page 20 / 20 + 1 = 2 of (45 + 19) / 20 = 3.
        page_label->setText(QStringLiteral("Page %1 of %2")
                                .arg(ledger.offset / size + 1)
                                .arg(std::max(1, (total + size - 1) / size)));
    }
    history_empty_label->setVisible(count == 0);
    history_list->setVisible(count > 0);

    for (const Json& t : rows) {
        auto* row = new QFrame(history_list);
        row->setObjectName(QStringLiteral("cloud_history_row"));
        row->setStyleSheet(QStringLiteral("QFrame#cloud_history_row { border-radius: 8px; }"));
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(12, 10, 12, 10);
        rl->setSpacing(12);
        auto* left = new QVBoxLayout;
        left->setSpacing(2);
        QLabel* title = received_label(_credit_transaction_label(t),
                                       QStringLiteral("font-size: 11px; font-weight: bold;"), row);
        title->setObjectName(QStringLiteral("cloud_history_title"));
        left->addWidget(title);
        QLabel* time = received_label(_format_credit_timestamp(json_string(t, "created_at")),
                                      QStringLiteral("font-size: 10px;"), row);
        time->setObjectName(QStringLiteral("cloud_history_time"));
        left->addWidget(time);
        const QString detail = _transaction_detail_text(t);
        if (!detail.isEmpty()) {
            QLabel* detail_label = received_label(detail, QStringLiteral("font-size: 10px;"), row);
            detail_label->setObjectName(QStringLiteral("cloud_history_detail"));
            left->addWidget(detail_label);
        }
        rl->addLayout(left, 1);
        auto* right = new QVBoxLayout;
        right->setSpacing(2);
        const qint64 amount = _credit_transaction_effective_amount(t);
        QLabel* delta = label(_format_money_delta(amount, ledger.currency),
                              QStringLiteral("font-size: 11px; font-weight: bold;"), row, false);
        delta->setObjectName(QStringLiteral("cloud_history_amount"));
        // Only amounts above zero are marked; a zero amount keeps the ordinary colour.
        set_style_marker(delta, "gain", amount > 0);
        delta->setAlignment(Qt::AlignRight);
        right->addWidget(delta);
        QLabel* after =
            label(QStringLiteral("Balance ") +
                      _format_money_amount(_coerce_balance_cents(json_find(t, "balance_after"), 0),
                                           ledger.currency),
                  QStringLiteral("font-size: 10px;"), row, false);
        after->setObjectName(QStringLiteral("cloud_history_balance"));
        after->setAlignment(Qt::AlignRight);
        right->addWidget(after);
        right->addStretch(1);  // a three-line row keeps the balance under its amount
        rl->addLayout(right);
        history_rows_->addWidget(row);
    }
    // Keeps a short list at its natural height. It is an item of the layout like the rows, so the
    // next refresh removes it with them.
    history_rows_->addStretch(1);
}

// Returns true when a request was started, and the completion then follows with either the reply
// or an error text. On false the completion is never called, so a caller that waits for it has to
// act on the result, as the poll does.
bool CloudTab::_load_cloud_balance(bool checked, LoadOptions options) {
    (void)checked;
    // The busy state is shared with checkout and sign-out, so none of them can run beside another
    // or change the session under a running request.
    if (_cloud_balance_loading != Busy::None) return false;
    const BalanceLoadStart start = begin_balance_load();
    take_session(start);
    if (!_has_session) {
        // A missing sign-in is a state, not a failure: an older error is cleared as well and the
        // status line stays blank.
        _cloud_balance_requires_saved_login = true;
        _cloud_balance_error.clear();
        _refresh_cloud_balance_card();
        return false;
    }
    _cloud_balance_loading = Busy::Load;
    _cloud_balance_requires_saved_login = false;
    _cloud_balance_error.clear();
    // A load asked for by the user drops the poll's message; the poll itself keeps it, so that it
    // is back once the loading text goes.
    if (!options.preserve_status) _cloud_balance_status_override.clear();
    _refresh_cloud_balance_card();

    // The worker gets copies of the timings and the start, so it never reads the page's members
    // from another thread.
    const AccountTimings account = timings.account;
    const bool animate = options.animate;
    Completion completion = std::move(options.completion);
    run_in_thread(
        [start, account] { return load_credits_balance(start, account); },
        [this, animate, completion](const BalanceLoadResult& result) {
            // Cleared before anything else: the redraws below have to see an idle page to enable
            // the buttons, and a completion may start the next request.
            _cloud_balance_loading = Busy::None;
            if (result.ok) {
                _cloud_balance_error.clear();
                _cloud_balance_requires_saved_login = false;
                const qint64 received = _coerce_balance_cents(json_find(result.reply, "balanceCents"), 0);
                log_info(kCloudLog, QStringLiteral("Cloud balance refreshed: %1 transactions, balance=%2 %3")
                                        .arg(result.received_transactions)
                                        .arg(received)
                                        .arg(json_string(result.reply, "currency")));
                // follow_session ignores changes while a request runs, so the session is read
                // again here, and likewise after a failure.
                read_session();
                _apply_cloud_balance_result(result, animate);
                // Called after the ledger is updated, because poll_answer formats its message with
                // the ledger's currency.
                if (completion) completion(result.reply, std::nullopt);
                return;
            }
            log_warning(kCloudLog,
                        QStringLiteral("Cloud balance refresh failed: ") +
                            (result.error.isEmpty() ? QStringLiteral("unknown error") : result.error));
            // A failed load touches only the status line; the last known balance and rows stay on
            // the page.
            _cloud_balance_error = balance_load_failure_text(result);
            read_session();
            _refresh_cloud_balance_card();
            if (completion) completion(std::nullopt, _cloud_balance_error);
        },
        [this, completion](const QString& error) {
            // This callback gets a bare error text instead of a result. The text goes to the log,
            // and the page shows a fixed sentence.
            _cloud_balance_loading = Busy::None;
            log_warning(kCloudLog, QStringLiteral("Cloud balance refresh failed: ") + error);
            _cloud_balance_error = QStringLiteral("Could not load your balance right now.");
            _refresh_cloud_balance_card();
            if (completion) completion(std::nullopt, _cloud_balance_error);
        },
        this);
    return true;
}

void CloudTab::_apply_cloud_balance_result(const BalanceLoadResult& result, bool animate) {
    // Kept before the ledger is overwritten; it decides below whether there is a change to
    // animate.
    const qint64 previous = ledger.balance_cents;
    ledger.currency = _accepted_currency_code(json_string(result.reply, "currency"));
    ledger.balance_cents = _coerce_balance_cents(json_find(result.reply, "balanceCents"), 0);
    ledger.transactions = result.transactions;
    // The rows are new, so the old page position no longer fits them and the view returns to the
    // first page.
    ledger.offset = 0;
    ledger.last_updated = services.local_time().toString(QStringLiteral("HH:mm"));

    // Saves the received balance, not the amount on show, so closing the manager during a count-up
    // loses nothing.
    queue_balance_save(ledger);

    // The refresh comes first and paints the amount still on show; the count-up then leaves from
    // there. With 500 shown and 1500 received, the card is redrawn at 500 and runs up to 1500.
    if (animate && ledger.balance_cents != previous) {
        _refresh_cloud_balance_card();
        _animate_cloud_balance_to(ledger.balance_cents);
    } else {
        _stop_cloud_balance_animation();
        _cloud_balance_display_cents = ledger.balance_cents;
        _refresh_cloud_balance_card();
    }
}

void CloudTab::_animate_cloud_balance_to(qint64 target_cents) {
    // A count-up leaves from the amount on show, so a change during a run causes no jump: at 1200
    // on the way to 1500, a new target of 2000 runs on from 1200. If the amount on show happens to
    // be the new target, the running count-up must still be stopped, or it would go on to its old
    // one.
    if (_cloud_balance_display_cents == target_cents) {
        _stop_cloud_balance_animation();
        _set_cloud_balance_display(target_cents);
        return;
    }
    count_up_->run(_cloud_balance_display_cents, target_cents);
}

void CloudTab::_stop_cloud_balance_animation() {
    count_up_->stop();
}

bool CloudTab::_cloud_balance_animating() const {
    return count_up_->running();
}

void CloudTab::_start_pack_checkout(const QString& pack_id) {
    if (_cloud_balance_loading != Busy::None) return;
    // Read again at the click, since the session may have gone after the packs were enabled.
    // Without one the redraw disables them and no checkout starts.
    const BalanceLoadStart start = begin_balance_load();
    take_session(start);
    if (!_has_session) {
        _refresh_cloud_balance_card();
        return;
    }
    _cloud_balance_loading = Busy::Checkout;
    _cloud_balance_error.clear();
    _cloud_balance_requires_saved_login = false;
    _refresh_cloud_balance_card();
    const AccountTimings account = timings.account;
    // Used for a refused checkout and for a failed worker alike, so both clear the busy state;
    // without that no further request could start. A blank error gets a general sentence, because
    // an empty one would show as no error at all.
    const auto failed = [this](const QString& error) {
        _cloud_balance_loading = Busy::None;
        _cloud_balance_error =
            error.trimmed().isEmpty() ? QStringLiteral("Could not open checkout right now.") : error;
        _refresh_cloud_balance_card();
    };
    run_in_thread([pack_id, start, account] { return create_pack_checkout(pack_id, start, account); },
                  [this, failed](const CheckoutResult& result) {
                      if (!result.ok) return failed(result.error);
                      _cloud_balance_loading = Busy::None;
                      _cloud_balance_error.clear();
                      open_in_browser(result.checkout_url);
                      // The balance before the payment is what the poll compares against. The busy
                      // state is cleared by now, so the redraw in there shows the poll's message
                      // and not "Opening checkout…".
                      _start_checkout_balance_poll(ledger.balance_cents);
                  },
                  failed, this);
}

void CloudTab::open_in_browser(const QString& url) {
    // An empty or relative address has no scheme, so it is turned away below as well.
    const QUrl address(url);
    // Only web pages reach the browser; anything else could start a program.
    if (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http")) {
        log_warning(kCloudLog, QStringLiteral("Not opening a link that is not a web address"));
        return;
    }
    if (services.open_url && !services.open_url(address))
        log_warning(kCloudLog, QStringLiteral("The browser did not open ") + url);
}

void CloudTab::_start_checkout_balance_poll(qint64 starting_cents) {
    // Timers of an earlier poll carry the old number and end at their next tick. After a second
    // checkout the number goes from 1 to 2, and a tick still holding 1 does nothing, so two polls
    // never run side by side.
    const int generation = ++_checkout_poll_generation;
    _checkout_poll_tries = 0;
    _checkout_poll_busy_waits = 0;
    _cloud_balance_status_override =
        QStringLiteral("Complete payment in your browser. We’ll update this balance automatically.");
    _refresh_cloud_balance_card();
    QTimer::singleShot(timings.poll_first_check, this,
                       [this, generation, starting_cents] { poll_tick(generation, starting_cents); });
}

// Cancels no timer: a waiting one still fires, but poll_tick finds another number and returns. The
// status message is left alone, so a caller that wants it gone clears it.
void CloudTab::_stop_checkout_balance_poll() {
    ++_checkout_poll_generation;
}

// One step of the poll: the tick starts a load, the load's completion goes to poll_answer, and
// that sets the timer for the next tick. A running request is ruled out before the load is
// started, so a load that does not start can only mean a missing session.
void CloudTab::poll_tick(int generation, qint64 starting_cents) {
    if (generation != _checkout_poll_generation) return;
    if (_cloud_balance_loading != Busy::None) {
        // Another request runs (a Refresh, say): check again after it instead
        // of losing the poll or spending one of its tries.
        ++_checkout_poll_busy_waits;
        QTimer::singleShot(timings.poll_busy_retry, this,
                           [this, generation, starting_cents] { poll_tick(generation, starting_cents); });
        return;
    }
    LoadOptions options;
    // The credited amount counts up on the card, and the poll's own message outlives the load.
    options.animate = true;
    options.preserve_status = true;
    options.completion = [this, generation, starting_cents](const std::optional<Json>& reply,
                                                            const std::optional<QString>&) {
        poll_answer(generation, starting_cents, reply);
    };
    // Without a session the load does not start: the poll ends here.
    if (!_load_cloud_balance(false, std::move(options))) _stop_checkout_balance_poll();
}

// Judges one answer of the poll. An empty reply means that the load failed; it uses up a try like
// an unchanged balance, so a lost connection cannot keep the poll going for ever.
void CloudTab::poll_answer(int generation, qint64 starting_cents, const std::optional<Json>& reply) {
    if (generation != _checkout_poll_generation) return;
    if (reply) {
        // The starting amount is the fallback, so a reply without a usable balance does not pass
        // for a payment.
        const qint64 balance = _coerce_balance_cents(json_find(*reply, "balanceCents"), starting_cents);
        // Only a rise ends the wait: starting at 500, an answer of 1000 is taken as the payment,
        // while 500 or less uses up a try.
        if (balance > starting_cents) {
            _cloud_balance_status_override = QStringLiteral("Balance updated to ") +
                                             _format_money_amount(balance, ledger.currency) +
                                             QStringLiteral(".");
            _refresh_cloud_balance_card();
            _stop_checkout_balance_poll();
            return;
        }
    }
    // Counted before the comparison: with poll_max_tries at 3, the third answer without a rise
    // ends the poll.
    ++_checkout_poll_tries;
    if (_checkout_poll_tries >= timings.poll_max_tries) {
        _cloud_balance_status_override = QStringLiteral(
            "Payment may already be complete. Press Refresh if your balance has not updated yet.");
        _refresh_cloud_balance_card();
        _stop_checkout_balance_poll();
        return;
    }
    _cloud_balance_status_override = QStringLiteral("Waiting for payment confirmation…");
    _refresh_cloud_balance_card();
    // Set only after an answer has come, so the requests of a poll do not overlap however slow the
    // backend is.
    QTimer::singleShot(timings.poll_next_check, this,
                       [this, generation, starting_cents] { poll_tick(generation, starting_cents); });
}

void CloudTab::_open_account_portal() {
    // The user's setting goes before the environment's address. If both are empty, open_in_browser
    // finds no scheme and opens nothing.
    QString url = settings::account_portal_url.get();
    if (url.isEmpty()) url = app_context().env.account_portal_url;
    open_in_browser(url);
}

void CloudTab::_open_invoice_orders() {
    open_in_browser(QString::fromLatin1(LEMON_ORDERS_URL));
}

void CloudTab::_cloud_history_prev_page() {
    // The qualifier is needed because this method's own name hides the free function, which moves
    // the ledger's offset. A false result saves rebuilding the rows.
    if (::ostrevan::_cloud_history_prev_page(ledger)) _refresh_cloud_history_card();
}

void CloudTab::_cloud_history_next_page() {
    if (::ostrevan::_cloud_history_next_page(ledger)) _refresh_cloud_history_card();
}

void CloudTab::_export_cloud_balance_history_csv() {
    const QString title = QStringLiteral("Billing history");
    // Asks for rows that can be shown, not for any rows, so that the user is not sent to choose a
    // file for an empty export.
    if (_displayable_cloud_balance_transactions(ledger.transactions).empty()) {
        if (services.show_information)
            services.show_information(this, title,
                                      QStringLiteral("No balance activity available to export yet."));
        return;
    }
    const QString proposed =
        billing_history_csv_proposed_path(_cloud_balance_cache_key(), services.local_date());
    const QString path = services.save_file
                             ? services.save_file(this, QStringLiteral("Export billing history"), proposed,
                                                  QStringLiteral("CSV Files (*.csv)"))
                             : QString();
    // Empty when the user cancels the dialog, and when there is no file service; neither needs a
    // message.
    if (path.isEmpty()) return;
    // Gets the whole ledger and not just the rows of the page on show.
    const Status written = write_billing_history_csv(path, ledger);
    if (!written.ok) {
        if (services.show_warning)
            services.show_warning(this, title, QStringLiteral("Could not export CSV.\n\n") + written.message);
        return;
    }
    // Stands only until the next redraw of the history card, which writes its own text here.
    history_status_label->setText(QStringLiteral("Exported CSV to ") + path);
    history_status_label->setToolTip(plain_tool_tip(history_status_label->text()));
}

void CloudTab::_open_sign_in() {
    if (_cloud_balance_loading != Busy::None) return;
    // A second click brings the open dialog forward. This relies on the pointer being null again
    // once the dialog has closed and deleted itself.
    if (sign_in_dialog) {
        sign_in_dialog->raise();
        sign_in_dialog->activateWindow();
        return;
    }
    sign_in_dialog = new SignInDialog(this, timings.account);
    sign_in_dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Only the warning hangs on this signal; the page itself is brought up to date by accepted
    // below.
    connect(sign_in_dialog, &SignInDialog::signed_in, this, [this](bool kept_in_memory) {
        if (!kept_in_memory || !services.show_information) return;
        services.show_information(
            this, QStringLiteral("Sign in"),
            QStringLiteral("You are signed in, but this computer's credential store did not keep the "
                           "sign-in, so it will not be remembered on this computer. You will need to "
                           "sign in again after the manager restarts."));
    });
    connect(sign_in_dialog, &QDialog::accepted, this, [this] {
        // The remembered e-mail may have changed: its own history cache.
        ledger.transactions = _load_cached_cloud_balance_transactions();
        // The rows may be another account's, so the page position starts over with them.
        ledger.offset = 0;
        read_session();
        _refresh_cloud_balance_card();
        // Comes after the redraw, so the cached rows of the new account are on the page while its
        // balance is being fetched.
        _load_cloud_balance();
    });
    // Returns at once, unlike exec(), so the outcome arrives only through the two connections
    // above.
    sign_in_dialog->open();
}

// The signed-out account's balance is nobody's to show, here, in the
// sidebar or at the next start.
void CloudTab::forget_balance() {
    // Has to come first: a frame still to come would write the old amount back over the zero set
    // below. The amount on the labels changes with the caller's next redraw.
    _stop_cloud_balance_animation();
    ledger.balance_cents = 0;
    ledger.last_updated.clear();
    _cloud_balance_display_cents = 0;
    // Queued behind any balance still being written, so that it cannot come back.
    queue_config_write(
        {},
        [] {
            return update_config([](Json& s) {
                // Only the amount and its time are dropped; the stored currency stays.
                settings::cloud_balance_cents.drop(s);
                settings::cloud_balance_updated_at.drop(s);
            });
        },
        [](const Status& failed) {
            log_warning(kCloudLog, QStringLiteral("Could not forget the balance: ") + failed.message);
        });
}

void CloudTab::_sign_out() {
    if (_cloud_balance_loading != Busy::None) return;
    // A poll waiting for a payment belongs to the account that is leaving, and its next tick must
    // not load or report anything for it.
    _stop_checkout_balance_poll();
    _cloud_balance_loading = Busy::SignOut;
    _refresh_cloud_balance_card();
    // The history of the account that signs out: its rows go with it, from
    // the card and from the settings, whatever key the next account uses.
    const QString signed_out_key = _cloud_balance_cache_key();
    // Handles both endings, with an empty text for success. The key is captured by value because
    // it was read before the sign-out, which can change what the current key is.
    const auto done = [this, signed_out_key](const QString& error) {
        _cloud_balance_loading = Busy::None;
        // What is still stored decides, not the reported outcome: an incomplete sign-out may leave
        // a session behind, and then the balance stays and no sign-in is asked for.
        read_session();
        if (!_has_session) forget_balance();
        queue_config_write(
            {}, [signed_out_key] { return remove_cached_cloud_balance_transactions(signed_out_key); },
            [](const Status& failed) {
                log_warning(kCloudLog, QStringLiteral("Could not remove the signed-out account's history: ") +
                                           failed.message);
            });
        _cloud_balance_requires_saved_login = !_has_session;
        // An error ranks above the blank line for a missing sign-in, so an incomplete sign-out is
        // shown even when no session is left.
        _cloud_balance_error = error.isEmpty() ? QString() : QStringLiteral("Sign-out incomplete: ") + error;
        _cloud_balance_status_override.clear();
        // Emptied before the redraw, which would otherwise build the old account's rows once more.
        ledger.transactions = Json::array();
        ledger.offset = 0;
        _refresh_cloud_balance_card();
    };
    // The same handler takes the returned status and a failure of the worker itself, so the page
    // leaves its busy state either way.
    run_in_thread([] { return account_sign_out(); },
                  [done](const Status& status) { done(status.ok ? QString() : status.message); }, done, this);
}

}  // namespace ostrevan
