#pragma once

// The Updates page. This build shows the manager's own update check and a
// log; the package, plug-in and workflow updates come with the update
// client.

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QTextEdit;

namespace ostrevan {

class PageHost;

class UpdateTab : public QWidget {
    Q_OBJECT
public:
    explicit UpdateTab(PageHost* host);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    // Read-only, at most 100 px high, hidden until the page shows it.
    QTextEdit* update_output = nullptr;

    // Checks the update server for a newer manager on a worker.
    void _check_manager_update();

    QPushButton* check_btn() const { return check_btn_; }
    QPushButton* update_btn() const { return update_btn_; }
    QLabel* status_label() const { return status_; }

private:
    QPushButton* check_btn_ = nullptr;
    QPushButton* update_btn_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace ostrevan
