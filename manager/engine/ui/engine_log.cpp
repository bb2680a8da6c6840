/*
 * Passes queued batches from a LineFeed on to a LogView, and puts directly appended text into the
 * same view.
 */
#include "manager/engine/ui/engine_log.h"

#include <QPlainTextEdit>

#include <utility>

namespace ostrevan {

EngineLog::EngineLog(QPlainTextEdit* view, const EngineLogLimits& limits,
                     std::chrono::milliseconds batch_interval)
    : QObject(view),
      // The launcher cuts ComfyUI's lines already; the batches are this
      // log's own.
      view_(new LogView(view, LogViewLimits{limits.view_lines, 0, limits.view_chars, batch_interval})),
      feed_(
          new LineFeed([this](QStringList lines, qint64 left_out) { view_->put(std::move(lines), left_out); },
                       this, limits.queued, batch_interval)) {}

void EngineLog::append(const QString& text) {
    feed_->flush();
    view_->put({text});
}

void EngineLog::clear() {
    // The queue is dropped before the view is cleared; lines left in it would turn up in the
    // emptied log with the next batch.
    feed_->drop();
    view_->clear();
}

void EngineLog::lines_waiting() {
    feed_->lines_waiting();
}

}  // namespace ostrevan
