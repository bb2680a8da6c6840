#pragma once

// The ComfyUI row of the Applications page: the managed ComfyUI's folder
// (Browse asks for the install folder), Install and Reinstall beside it,
// and under it the install area with its status, progress line, step and
// log, which the install on its worker feeds and the ComfyUI live-log
// window mirrors. The page reads and sets the folder for its validation
// runs and saves.

#include "manager/app/background.h"
#include "manager/app/ui/live_log_window.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QLabel;
class QLayout;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace ostrevan {

class LogView;
class PathPicker;
class StatusLabel;
struct SetupTabServices;

class ComfyUIRow : public QObject, public AsyncOwner {
public:
    // Adds the row's widgets to `layout` inside `page_body`; `page` is the
    // page (the parent of its questions and its live-log window).
    // `services` belongs to the page and outlives the row.
    ComfyUIRow(QWidget* page, QWidget* page_body, QLayout* layout, const SetupTabServices& services);

    // A button beside a folder row, as the host rows have them too.
    static QPushButton* make_row_button(const QString& text, bool primary, QWidget* parent);

    // Saves the folder and starts the install; `keep_log` keeps the lines
    // of a removal that came before it.
    void install(bool keep_log = false);
    // Asks, then removes the installation (models kept) and installs anew.
    void reinstall();
    void choose_folder();

    PathPicker* picker() const { return picker_; }
    QPushButton* install_button() const { return install_btn_; }
    QPushButton* reinstall_button() const { return reinstall_btn_; }
    QWidget* install_area() const { return install_area_; }
    StatusLabel* status() const { return status_; }
    QProgressBar* progress_bar() const { return progress_bar_; }
    QLabel* stage_label() const { return stage_label_; }
    QPlainTextEdit* log() const { return log_; }
    LogView* log_view() const { return log_view_; }
    const LiveLogWindow& live_log() const { return live_log_; }

private:
    void on_stage(int step, const QString& label, int total);
    void on_failed(const QString& text);
    void append(const QString& text);
    // A worker's batch, after a count of the lines dropped before it.
    void append_lines(const QStringList& lines, qint64 left_out);
    // The run's last line, shown at once after the lines before it.
    void append_last(const QString& text);

    QWidget* page_;
    const SetupTabServices& services_;
    PathPicker* picker_ = nullptr;
    QPushButton* reinstall_btn_ = nullptr;
    QPushButton* install_btn_ = nullptr;
    QWidget* install_area_ = nullptr;
    StatusLabel* status_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* stage_label_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    LogView* log_view_ = nullptr;  // over log_
    LiveLogWindow live_log_;
};

}  // namespace ostrevan
