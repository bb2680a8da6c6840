#pragma once

// What the Engine page's tests read and trigger inside the page: its
// controls and log, the two ports, and the handlers a test calls without
// a click (the start-up step, a source switch, a log line).

#include "manager/engine/ui/engine_tab.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

namespace ostrevan {

class EngineTabTestFace {
public:
    explicit EngineTabTestFace(EngineTab* page) : page_(page) {}

    StatusLabel* conn_status() const { return page_->conn_status; }
    QPushButton* check_btn() const { return page_->check_btn; }
    QPushButton* toggle_btn() const { return page_->toggle_btn; }
    ComfySourceCard* ostrevan_card() const { return page_->ostrevan_card; }
    QCheckBox* autostart_chk() const { return page_->autostart_chk; }
    ComfySourceCard* local_card() const { return page_->local_card; }
    QSpinBox* local_port_spin() const { return page_->_local_port_spin; }
    QPlainTextEdit* log_output() const { return page_->log_output; }

    int ostrevan_port() const { return page_->_ostrevan_port; }
    int local_port() const { return page_->_local_port; }
    const LineBatch& log_feed() const { return page_->_log_feed(); }
    EngineLog& log() const { return *page_->log_; }

    void toggle_comfy() const { page_->_toggle_comfy(); }
    void set_comfy_source(const QString& source) const { page_->_set_comfy_source(source); }
    void on_startup() const { page_->_on_startup(); }
    void append_log(const QString& text) const { page_->_append_log(text); }

private:
    EngineTab* page_;
};

inline EngineTabTestFace face(EngineTab* page) {
    return EngineTabTestFace(page);
}

}  // namespace ostrevan
