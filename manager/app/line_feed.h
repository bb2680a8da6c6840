#pragma once

// The GUI thread's side of a `LineBatch`: a worker's lines wait in the queue
// and reach a sink at most once per interval, as one batch. A push that asks
// for a delivery posts one call to `lines_waiting`; while a batch is held
// back for the interval, the queue asks for none, so a flood of output is a
// few queued calls, not one per line. Whoever shows a line of its own (a
// run's end, a failure) calls `flush` first, so the log keeps the order in
// which things happened.

#include "manager/app/line_batch.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrevan {

// As many lines as a run's log keeps: a GUI thread that falls behind still
// gets the newest of them.
inline constexpr LineBatchLimits kRunLogFeedLimits{10'000, 2'000'000};

class LineFeed : public QObject {
public:
    using Sink = std::function<void(QStringList lines, qint64 left_out)>;

    LineFeed(Sink sink, QObject* parent, LineBatchLimits limits = kRunLogFeedLimits,
             std::chrono::milliseconds interval = std::chrono::milliseconds(50));

    // Where the lines go, from any thread; a push that returns true asks
    // for lines_waiting on the GUI thread.
    const std::shared_ptr<LineBatch>& queue() const { return queue_; }
    // At once, or once the interval since the last batch has passed.
    void lines_waiting();
    // Gives the sink what waits now.
    void flush();
    // Drops what waits (the log was emptied).
    void drop();

private:
    Sink sink_;
    const std::chrono::milliseconds interval_;
    std::shared_ptr<LineBatch> queue_;
    std::chrono::steady_clock::time_point last_flush_{};
    bool flush_armed_ = false;  // a timer brings the next batch
};

}  // namespace ostrevan
