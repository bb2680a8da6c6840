#include "manager/engine/ui/engine_log.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace ostrevan {

EngineLog::EngineLog(QPlainTextEdit* view, const EngineLogLimits& limits,
                     std::chrono::milliseconds batch_interval)
    : QObject(view),
      view_(view),
      limits_(limits),
      batch_interval_(batch_interval),
      feed_(std::make_shared<LineBatch>(limits_.queued)) {
    view_->setMaximumBlockCount(std::max(1, limits_.view_lines));
}

void EngineLog::append(const QString& text) {
    flush();
    append_lines({text}, 0);
}

void EngineLog::clear() {
    feed_->take();
    view_->clear();
}

// At most one batch per interval: a flood costs the GUI thread one append
// of a bounded batch now and then, whatever the child prints.
void EngineLog::lines_waiting() {
    if (flush_armed_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto next = last_flush_ + batch_interval_;
    if (last_flush_ != std::chrono::steady_clock::time_point{} && now < next) {
        flush_armed_ = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        QTimer::singleShot(wait, this, [this] {
            flush_armed_ = false;
            flush();
        });
        return;
    }
    flush();
}

void EngineLog::flush() {
    LineBatch::Batch batch = feed_->take();
    last_flush_ = std::chrono::steady_clock::now();
    if (batch.lines.isEmpty() && batch.left_out == 0) return;
    append_lines(std::move(batch.lines), batch.left_out);
}

void EngineLog::append_lines(QStringList lines, qint64 left_out) {
    // Lines the view would drop at once are not laid out at all.
    const qsizetype room = std::max(1, limits_.view_lines) - (left_out > 0 ? 1 : 0);
    if (lines.size() > room) {
        left_out += lines.size() - room;
        lines.remove(0, lines.size() - room);
    }
    if (left_out > 0) lines.prepend(QStringLiteral("[\u2026 %1 lines left out]").arg(left_out));
    QTextDocument* document = view_->document();
    // The view drops its oldest lines block by block, which costs several
    // times what laying out a line does: a batch that pushes out many is
    // faster put in with what stays, as a new text.
    const int view_lines = std::max(1, limits_.view_lines);
    const qsizetype overflow = document->blockCount() + lines.size() - view_lines;
    if (overflow > view_lines / 8) {
        QStringList text;
        const qsizetype kept = view_lines - lines.size();
        if (kept > 0) {
            text.reserve(view_lines);
            for (QTextBlock block =
                     document->findBlockByNumber(int(std::max<qsizetype>(0, document->blockCount() - kept)));
                 block.isValid(); block = block.next())
                text << block.text();
        }
        text << lines;
        view_->setPlainText(text.join(QLatin1Char('\n')));
    } else {
        view_->appendPlainText(lines.join(QLatin1Char('\n')));
    }
    // The block limit bounds the lines; this bounds what long ones hold.
    const qsizetype excess = qsizetype(document->characterCount()) - limits_.view_chars;
    if (excess > 0 && document->blockCount() > 1) {
        QTextBlock last = document->begin();
        for (qsizetype dropped = 0; last.isValid() && last.next().isValid() && dropped < excess;
             last = last.next())
            dropped += last.length();
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::Start);
        cursor.setPosition(last.position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

}  // namespace ostrevan
