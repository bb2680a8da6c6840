#include "manager/app/line_feed.h"

#include <QTimer>

#include <utility>

namespace ostrevan {

LineFeed::LineFeed(Sink sink, QObject* parent, LineBatchLimits limits, std::chrono::milliseconds interval)
    : QObject(parent),
      sink_(std::move(sink)),
      interval_(interval),
      queue_(std::make_shared<LineBatch>(limits)) {}

// At most one batch per interval: a flood costs the GUI thread one batch now
// and then, whatever the worker prints.
void LineFeed::lines_waiting() {
    if (flush_armed_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto next = last_flush_ + interval_;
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

void LineFeed::flush() {
    LineBatch::Batch batch = queue_->take();
    last_flush_ = std::chrono::steady_clock::now();
    if ((!batch.lines.isEmpty() || batch.left_out > 0) && sink_)
        sink_(std::move(batch.lines), batch.left_out);
}

void LineFeed::drop() {
    queue_->take();
}

}  // namespace ostrevan
