#include "manager/engine/ui/engine_log.h"

#include <QTimer>

#include <utility>

namespace ostrevan {

EngineLog::EngineLog(QPlainTextEdit* view, const EngineLogLimits& limits,
                     std::chrono::milliseconds batch_interval)
    : QObject(view),
      // The launcher cuts ComfyUI's lines already; the batches are this
      // log's own.
      view_(new LogView(view, LogViewLimits{limits.view_lines, 0, limits.view_chars, batch_interval})),
      batch_interval_(batch_interval),
      feed_(std::make_shared<LineBatch>(limits.queued)) {}

void EngineLog::append(const QString& text) {
    flush();
    view_->put({text});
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
    view_->put(std::move(batch.lines), batch.left_out);
}

}  // namespace ostrevan
