#include "manager/app/ui/log_view.h"

#include "manager/app/output_lines.h"
#include "manager/app/rich_text.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <utility>

namespace ostrevan {

namespace {

QTextDocument* document_of(QPlainTextEdit* plain, QTextEdit* rich) {
    return plain ? plain->document() : rich->document();
}

}  // namespace

LogView::LogView(QAbstractScrollArea* view, const LogViewLimits& limits)
    : QObject(view), view_(view), limits_(limits) {
    batch_timer_.setSingleShot(true);
    batch_timer_.setInterval(limits_.batch_interval);
    connect(&batch_timer_, &QTimer::timeout, this, &LogView::flush);
}

// A document keeps every insertion and removal for its undo: a log that
// runs for hours, its oldest lines dropped as new ones come, kept all of
// them behind the bounded view.
LogView::LogView(QPlainTextEdit* view, const LogViewLimits& limits)
    : LogView(static_cast<QAbstractScrollArea*>(view), limits) {
    plain_ = view;
    view->setUndoRedoEnabled(false);
}

LogView::LogView(QTextEdit* view, const LogViewLimits& limits)
    : LogView(static_cast<QAbstractScrollArea*>(view), limits) {
    rich_ = view;
    view->setUndoRedoEnabled(false);
}

int LogView::most_lines() const {
    return std::max(1, limits_.view_lines);
}

QString LogView::prepared(const QString& line) const {
    const bool redrawn = is_redrawn_line(line);
    QString text = strip_terminal_codes(redrawn ? line.chopped(1) : line);
    if (limits_.line_chars > 0) text = cut_text(text, limits_.line_chars, most_lines());
    if (redrawn) text += QChar(kRedrawMark);
    return text;
}

void LogView::queue(QString line) {
    if (!waiting_.isEmpty() && is_redrawn_line(waiting_.back()))
        waiting_.back() = std::move(line);
    else
        waiting_.push_back(std::move(line));
}

void LogView::append(const QString& line) {
    const int most = most_lines();
    queue(prepared(line));
    if (waiting_.size() > most) {
        left_out_ += waiting_.size() - most;
        waiting_.remove(0, waiting_.size() - most);
    }
    if (!batch_timer_.isActive()) batch_timer_.start();
}

void LogView::append_lines(QStringList lines, qint64 left_out) {
    const int most = most_lines();
    left_out_ += left_out;
    // Lines that the bound would drop at once are not cut either.
    if (lines.size() > most) {
        left_out_ += lines.size() - most;
        lines.remove(0, lines.size() - most);
    }
    for (const QString& line : lines) queue(prepared(line));
    if (waiting_.size() > most) {
        left_out_ += waiting_.size() - most;
        waiting_.remove(0, waiting_.size() - most);
    }
    if (waiting() && !batch_timer_.isActive()) batch_timer_.start();
}

void LogView::put(QStringList lines, qint64 left_out) {
    flush();
    QStringList held;
    held.reserve(lines.size());
    for (const QString& line : lines) {
        if (!held.isEmpty() && is_redrawn_line(held.back()))
            held.back() = prepared(line);
        else
            held.push_back(prepared(line));
    }
    show_lines(std::move(held), left_out);
}

void LogView::flush() {
    batch_timer_.stop();
    if (!waiting()) return;
    show_lines(std::exchange(waiting_, {}), std::exchange(left_out_, 0));
}

void LogView::clear() {
    batch_timer_.stop();
    waiting_.clear();
    left_out_ = 0;
    left_out_shown_ = 0;
    last_redrawn_ = false;
    plain_ ? plain_->clear() : rich_->clear();
}

QString LogView::text() {
    flush();
    return plain_ ? plain_->toPlainText() : rich_->toPlainText();
}

QString LogView::count_line() const {
    return QStringLiteral("[\u2026 %1 lines left out]").arg(left_out_shown_);
}

void LogView::show_lines(QStringList lines, qint64 left_out) {
    if (lines.isEmpty() && left_out == 0) return;
    const int most = most_lines();
    QTextDocument* document = document_of(plain_, rich_);
    // Emptied from outside: the count went with the lines.
    if (document->isEmpty()) {
        left_out_shown_ = 0;
        last_redrawn_ = false;
    }
    if (!lines.isEmpty()) {
        const bool ends_redrawn = is_redrawn_line(lines.back());
        if (last_redrawn_ && document->blockCount() > (left_out_shown_ > 0 ? 1 : 0)) {
            // The next state of the bar the view ends with takes its place.
            QTextCursor cursor(document->lastBlock());
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            cursor.insertText(without_redraw_mark(lines.takeFirst()));
        }
        for (QString& line : lines)
            if (is_redrawn_line(line)) line.chop(1);
        last_redrawn_ = ends_redrawn;
    }
    if (lines.isEmpty() && left_out == 0) {
        view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
        return;
    }
    const qint64 counted_before = left_out_shown_;
    const bool had_count = left_out_shown_ > 0;
    const qsizetype held = document->isEmpty() ? 0 : document->blockCount() - (had_count ? 1 : 0);
    left_out_shown_ += left_out;
    // Once lines were left out, the first line of the view counts them.
    const qsizetype room = most - (left_out_shown_ > 0 || held + lines.size() > most ? 1 : 0);
    // Lines the view would drop at once are not laid out at all.
    if (lines.size() > room) {
        left_out_shown_ += lines.size() - room;
        lines.remove(0, lines.size() - room);
    }
    const qsizetype old_out = std::max<qsizetype>(0, held + lines.size() - room);
    left_out_shown_ += old_out;
    if (old_out > most / 8) {
        // Dropping lines one block at a time costs several times what
        // laying out a line does: a batch that pushes out many is faster
        // put in with what stays, as a new text.
        QStringList text;
        text.reserve(most);
        text << count_line();
        const int first_kept = int((had_count ? 1 : 0) + old_out);
        for (QTextBlock block = document->findBlockByNumber(first_kept); held > old_out && block.isValid();
             block = block.next())
            text << block.text();
        text << lines;
        plain_ ? plain_->setPlainText(text.join(QLatin1Char('\n')))
               : rich_->setPlainText(text.join(QLatin1Char('\n')));
    } else {
        QTextCursor cursor(document);
        if (!lines.isEmpty()) {
            if (plain_) {
                plain_->appendPlainText(lines.join(QLatin1Char('\n')));
            } else {
                cursor.movePosition(QTextCursor::End);
                if (!document->isEmpty()) cursor.insertBlock();
                cursor.insertText(lines.join(QLatin1Char('\n')));
            }
        }
        if (old_out > 0 || left_out_shown_ != counted_before) drop_oldest(old_out, had_count);
    }
    // The lines bound the view; this bounds what long ones hold.
    if (limits_.view_chars > 0) {
        qsizetype out = 0;
        qsizetype chars = document->characterCount();
        for (QTextBlock block = document->findBlockByNumber(left_out_shown_ > 0 ? 1 : 0);
             chars > limits_.view_chars && block.isValid() && block.next().isValid(); block = block.next()) {
            chars -= block.length();
            ++out;
        }
        if (out > 0) {
            const bool counted = left_out_shown_ > 0;
            left_out_shown_ += out;
            drop_oldest(out, counted);
        }
    }
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

// Removes the oldest `count` lines after the count line (when `counted`),
// and puts the count of all lines left out first.
void LogView::drop_oldest(qsizetype count, bool counted) {
    QTextDocument* document = document_of(plain_, rich_);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (count > 0) {
        const QTextBlock first = document->findBlockByNumber(counted ? 1 : 0);
        const QTextBlock after = document->findBlockByNumber(int((counted ? 1 : 0) + count));
        if (first.isValid() && after.isValid()) {
            cursor.setPosition(first.position());
            cursor.setPosition(after.position(), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
    }
    if (left_out_shown_ > 0) {
        cursor.setPosition(0);
        if (counted) {
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            cursor.insertText(count_line());
        } else {
            cursor.insertText(count_line());
            cursor.insertBlock();
        }
    }
    cursor.endEditBlock();
}

}  // namespace ostrevan
