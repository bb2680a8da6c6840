#pragma once

// Lines that worker threads produce for the GUI thread (a child's output),
// handed over in batches. A push asks its caller to post a delivery only
// when none is pending, so however fast lines come, at most one queued call
// waits in the event loop; the queue keeps the newest lines up to its
// limits and counts those it dropped, so a GUI thread that falls behind
// costs bounded memory and the reader never waits for it. A line with the
// redraw mark (output_lines.h) waits only until the next line takes its
// place.

#include <QString>
#include <QStringList>

#include <deque>
#include <mutex>

namespace ostrevan {

struct LineBatchLimits {
    qsizetype max_lines = 5000;
    qsizetype max_chars = 2'000'000;  // of all queued lines together
};

class LineBatch {
public:
    explicit LineBatch(LineBatchLimits limits = {}) : limits_(limits) {}

    // Any thread. True when the caller must post one delivery, which then
    // calls take(): none was pending.
    bool push(QString line);

    struct Batch {
        QStringList lines;
        qint64 left_out = 0;  // lines dropped, oldest first, before these
    };
    // Everything queued; the next push asks for a delivery again.
    Batch take();

    // How many deliveries pushes have asked for so far.
    qint64 deliveries_asked() const;

private:
    mutable std::mutex mutex_;
    const LineBatchLimits limits_;
    std::deque<QString> lines_;
    qsizetype chars_ = 0;
    qint64 left_out_ = 0;
    bool pending_ = false;
    qint64 asked_ = 0;
};

}  // namespace ostrevan
