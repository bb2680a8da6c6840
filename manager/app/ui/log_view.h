#pragma once

// A read-only text view that follows a run: a process's or a server's
// lines, shown as plain text (the terminal's escape codes left out) and
// bounded. A line with the redraw mark (a progress bar's state) is shown
// until the next line takes its place, so a bar shows as one line with its
// latest state. Lines appended on the GUI thread
// wait and reach the view together after a short interval; the view keeps
// only the newest lines (and, when asked, characters), and the lines it
// left out are counted in a line of their own. A flood of output thus
// costs the GUI thread one append now and then and bounded memory,
// whatever the run prints.
//
// It lives as a child of its view, so that lines still waiting arrive
// while the view is there, whoever made it.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtGlobal>

#include <chrono>

class QAbstractScrollArea;
class QPlainTextEdit;
class QTextEdit;

namespace ostrevan {

struct LogViewLimits {
    // The view keeps this many of the newest lines; the waiting ones are
    // held to the same number, the oldest left out and counted.
    int view_lines = 10'000;
    // A longer line is cut and marked where it was cut (0: not cut).
    qsizetype line_chars = 4'000;
    // The oldest lines go once the view holds more characters (0: no limit
    // but the lines').
    qsizetype view_chars = 0;
    // The lines that arrive meanwhile reach the view at once, after this.
    std::chrono::milliseconds batch_interval{50};
};

class LogView : public QObject {
public:
    // Bounds `view` to the limits and becomes its child.
    LogView(QPlainTextEdit* view, const LogViewLimits& limits);
    LogView(QTextEdit* view, const LogViewLimits& limits);

    // Adds a line as plain text; it reaches the view with the next batch.
    void append(const QString& line);
    // Adds lines that waited elsewhere (a worker's batch), after a count of
    // `left_out` lines dropped there before them.
    void append_lines(QStringList lines, qint64 left_out = 0);
    // Puts `lines` into the view now, after those still waiting, with a
    // count of `left_out` lines dropped before them.
    void put(QStringList lines, qint64 left_out = 0);
    // Puts the lines still waiting into the view now.
    void flush();
    // Empties the view, the lines still waiting too.
    void clear();
    // Everything held, the lines still waiting included (put into the view
    // first), as Copy Log copies it.
    QString text();

    bool waiting() const { return !waiting_.isEmpty() || left_out_ > 0; }

private:
    LogView(QAbstractScrollArea* view, const LogViewLimits& limits);
    int most_lines() const;
    // The line as it is held: without escape codes, cut, its mark kept.
    QString prepared(const QString& line) const;
    // Into the waiting lines, in the place of a redrawn last one.
    void queue(QString line);
    void show_lines(QStringList lines, qint64 left_out);
    void drop_oldest(qsizetype count, bool counted);
    QString count_line() const;

    QAbstractScrollArea* view_;
    QPlainTextEdit* plain_ = nullptr;
    QTextEdit* rich_ = nullptr;
    const LogViewLimits limits_;
    QTimer batch_timer_;
    QStringList waiting_;
    qint64 left_out_ = 0;
    // Left out of what the view shows since it was last emptied.
    qint64 left_out_shown_ = 0;
    // The view's last line is a redrawn state: the next line replaces it.
    bool last_redrawn_ = false;
};

}  // namespace ostrevan
