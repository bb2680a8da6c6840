#pragma once

// A window of its own that follows one run line by line: a status over the
// log, Copy Log and Close. It is made on first use and kept, hidden, between
// runs; Close hides it.
//
// Lines arrive one by one from a worker's queued signals and reach its
// view, a `LogView`, in batches as plain text, bounded. Its look is the
// theme's, by the object names of its `LiveLogLook`.

#include "manager/app/ui/log_view.h"

#include <QPointer>
#include <QString>

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace ostrevan {

// What differs between the windows of the pages that use one.
struct LiveLogLook {
    // The object names the theme's rules select on (none: nullptr).
    const char* window_name;
    const char* status_name;
    const char* view_name;
    // The status label's style marker and its value for each tone, in the
    // order of LiveLogWindow::Tone; nullptr leaves the marker unset.
    const char* tone_marker;
    const char* tone_values[4];
    // Parented to the owner's top-level window and kept above it, so that
    // it outlives an owner that its page rebuilds during the run.
    bool over_owner_window;
    // While Close is off, neither Escape nor the window's close button
    // closes it.
    bool close_follows_button;
};

// The Applications page's install logs (ComfyUI's, the plug-ins').
inline constexpr LiveLogLook INSTALL_LIVE_LOG{
    "setup_live_log", nullptr, nullptr, "liveLogTone", {nullptr, "run", "ok", "fail"}, false, true};

// The setup log of a local workflow card. Its frame's close button works
// during a run too: a run whose card is gone never enables Close again.
inline constexpr LiveLogLook WORKFLOW_SETUP_LOG{"local_setup_log",
                                                "local_setup_log_status",
                                                "local_setup_log_view",
                                                "log_tone",
                                                {"idle", "running", "ok", "failed"},
                                                true,
                                                false};

class LiveLogWindow {
public:
    // How the status line reads: before any run, a step under way, the
    // run's success, its failure.
    enum class Tone { Idle, Running, Success, Failure };

    // `owner` parents the window (or its top-level window, as `look` says)
    // when it is made; `first_title` is its title until the first show.
    LiveLogWindow(QWidget* owner, const LiveLogLook& look, QString first_title = {},
                  const LogViewLimits& limits = {});

    // Makes the window if it is not there yet.
    void ensure();
    // Shows it in front with `title`, emptied when `clear` (the lines still
    // waiting too), Close off and "Running...".
    void show(const QString& title, bool clear);
    void set_status(const QString& text, Tone tone);
    // The run's outcome as the status, after the lines still waiting; Close on.
    void finish(bool ok, const QString& message);
    void set_closable(bool closable);
    // Adds a line as plain text; nothing before the window was made.
    void append(const QString& line);
    // A worker's batch, after a count of the lines dropped before it.
    void append_lines(const QStringList& lines, qint64 left_out);
    // Puts the lines still waiting into the view now.
    void flush();

    // Out of line: the widgets are only declared here, and the files that
    // include this need not include them.
    QDialog* dialog() const;
    QPlainTextEdit* view() const;
    QLabel* status() const;
    QPushButton* close_button() const;

private:
    QWidget* owner_;
    const LiveLogLook look_;
    QString first_title_;
    const LogViewLimits limits_;
    QPointer<QDialog> dialog_;
    QPointer<QPlainTextEdit> view_;
    QPointer<QLabel> status_;
    QPointer<QPushButton> close_;
};

}  // namespace ostrevan
