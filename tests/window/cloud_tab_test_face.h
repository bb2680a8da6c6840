/*
 * Gives a test a small by-value handle on a CloudTab, whose accessors and handlers go straight
 * through one stored page pointer. Nothing is cached, so a read shows what the page holds at that
 * moment. A write through a returned reference is a plain assignment that redraws nothing; a test
 * sets the fields first and then calls refresh_balance_card().
 */
#pragma once

// What the Balance page's tests read and trigger inside the page: its
// widgets, its load and poll state, and the handlers that no button reaches
// in a test (a checkout of a given pack, a poll from a given balance).

#include "manager/account/ui/cloud_tab.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVector>

namespace ostrevan {

class CloudTabTestFace {
public:
    explicit CloudTabTestFace(CloudTab* page) : page_(page) {}

    // Widgets.
    QLabel* amount_label() const { return page_->amount_label; }
    QLabel* status_label() const { return page_->status_label; }
    QLabel* top_up_label() const { return page_->top_up_label; }
    // A reference to the page's own vector, not a copy: it follows later changes to the list and
    // must not be used after the page is gone.
    const QVector<QPushButton*>& pack_buttons() const { return page_->pack_buttons; }
    QPushButton* refresh_btn() const { return page_->refresh_btn; }
    QPushButton* account_btn() const { return page_->account_btn; }
    QPushButton* session_btn() const { return page_->session_btn; }
    QLabel* history_status_label() const { return page_->history_status_label; }
    QLabel* history_empty_label() const { return page_->history_empty_label; }
    QWidget* history_list() const { return page_->history_list; }
    QPushButton* export_btn() const { return page_->export_btn; }
    QPushButton* invoices_btn() const { return page_->invoices_btn; }
    QPushButton* prev_btn() const { return page_->prev_btn; }
    QPushButton* next_btn() const { return page_->next_btn; }
    QLabel* page_label() const { return page_->page_label; }
    // Hands out the QPointer itself, which turns null once the dialog is destroyed, so a test can
    // see that it has gone.
    const QPointer<SignInDialog>& sign_in_dialog() const { return page_->sign_in_dialog; }

    // State; the card tests set it and redraw.
    CloudLedgerState& ledger() const { return page_->ledger; }
    // The method is const yet gives write access, because const here covers the pointer and not
    // the page behind it.
    qint64& display_cents() const { return page_->_cloud_balance_display_cents; }
    CloudTab::Busy& loading() const { return page_->_cloud_balance_loading; }
    QString& error() const { return page_->_cloud_balance_error; }
    bool& requires_saved_login() const { return page_->_cloud_balance_requires_saved_login; }
    QString& status_override() const { return page_->_cloud_balance_status_override; }
    // The poll counters come back by value: a test keeps the number from before a step and
    // compares it with a fresh read.
    int poll_generation() const { return page_->_checkout_poll_generation; }
    int poll_tries() const { return page_->_checkout_poll_tries; }
    int poll_busy_waits() const { return page_->_checkout_poll_busy_waits; }
    bool animating() const { return page_->_cloud_balance_animating(); }

    // Handlers.
    bool load(bool checked = false, CloudTab::LoadOptions options = {}) const {
        return page_->_load_cloud_balance(checked, std::move(options));
    }
    void apply_result(const BalanceLoadResult& result, bool animate) const {
        page_->_apply_cloud_balance_result(result, animate);
    }
    void refresh_balance_card() const { page_->_refresh_cloud_balance_card(); }
    void set_display(qint64 cents) const { page_->_set_cloud_balance_display(cents); }
    void animate_to(qint64 cents) const { page_->_animate_cloud_balance_to(cents); }
    void start_pack_checkout(const QString& pack_id) const { page_->_start_pack_checkout(pack_id); }
    void start_checkout_poll(qint64 starting_cents) const {
        page_->_start_checkout_balance_poll(starting_cents);
    }
    void export_history_csv() const { page_->_export_cloud_balance_history_csv(); }

private:
    // Not owned and not checked for null; the page must outlive each use of the face.
    CloudTab* page_;
};

// The temporary face may die at the end of the expression: references it returned point into the
// page and stay valid.
inline CloudTabTestFace face(CloudTab* page) {
    return CloudTabTestFace(page);
}

}  // namespace ostrevan
