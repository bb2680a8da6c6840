#pragma once

// The Engine page's log: a bounded view of the launcher's and ComfyUI's
// lines. ComfyUI's output waits in a feed that the launcher's thread fills,
// and reaches the view (a `LogView`) at most once per interval, as one
// batch.

#include "manager/app/line_feed.h"
#include "manager/app/ui/log_view.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QPlainTextEdit;

namespace ostrevan {

// The log keeps a tail of this size; the lines that ComfyUI prints while
// the GUI thread waits for the next batch are queued up to `queued`, the
// oldest dropped first and counted in the log.
struct EngineLogLimits {
    int view_lines = 5000;
    qsizetype view_chars = 2'000'000;
    LineBatchLimits queued{5000, 2'000'000};
};

class EngineLog : public QObject {
    Q_OBJECT
public:
    // Lives as long as `view`, which it bounds to the limits.
    EngineLog(QPlainTextEdit* view, const EngineLogLimits& limits, std::chrono::milliseconds batch_interval);

    // Where the output goes, from any thread; a push that returns true asks
    // for lines_waiting on the GUI thread.
    const std::shared_ptr<LineBatch>& feed() const { return feed_->queue(); }
    void lines_waiting();
    // Appends after whatever output is still queued, so the log keeps the
    // order in which things happened.
    void append(const QString& text);
    // Empties the view and drops what the feed still holds.
    void clear();

private:
    LogView* view_;
    LineFeed* feed_;
};

}  // namespace ostrevan
