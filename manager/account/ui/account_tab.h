#pragma once

// The Account page: the user's ComfyUI API key (settings and the shared
// state), the interface language for the next start, and the button that
// runs the set-up wizard again.

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ostrevan {

class PageHost;
namespace settings {
class Snapshot;
}

class AccountTab : public QWidget {
    Q_OBJECT
public:
    explicit AccountTab(PageHost* host);

    // Opens the status line's links; tests replace it before the build.
    static std::function<bool(const QUrl& url)>& default_open_url();

private:
    friend class AccountTabTestFace;

    void _build_header(QVBoxLayout* layout, QWidget* content);
    void _build_api_key_section(QWidget* card, QVBoxLayout* c);
    void _build_language(QWidget* card, QVBoxLayout* c);
    void _show_stored(const settings::Snapshot& settings);

    void _toggle_api_key_section();
    void _unlock_key_field(QLineEdit* field, QPushButton* button);
    void _save_api_key();
    void _refresh_api_key_status();
    void _save_language(int index);
    void _rerun_setup_wizard();

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    std::function<bool(const QUrl& url)> open_url;

    bool _api_key_collapsed = true;
    QPushButton* api_key_toggle = nullptr;
    QWidget* api_key_section = nullptr;
    QLineEdit* api_key_edit = nullptr;
    QPushButton* edit_key_btn = nullptr;
    QLabel* api_key_status = nullptr;
    QComboBox* language_combo = nullptr;
    QLabel* restart_note = nullptr;
    QPushButton* wizard_btn_ = nullptr;
};

}  // namespace ostrevan
