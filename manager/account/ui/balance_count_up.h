#pragma once

// The Balance page's count-up: the shown amount runs from the old balance
// to the new one, eased, one frame per tick of its own timer.

#include <QObject>

#include <chrono>
#include <functional>

class QTimer;

namespace ostrevan {

class BalanceCountUp : public QObject {
    Q_OBJECT
public:
    // `clock` is monotonic in milliseconds; `show` gets each frame's amount.
    BalanceCountUp(QObject* parent, std::function<qint64()> clock, std::chrono::milliseconds duration,
                   std::chrono::milliseconds frame, std::function<void(qint64 cents)> show);

    // From `from_cents` to `to_cents`, the first frame at once.
    void run(qint64 from_cents, qint64 to_cents);
    void stop();
    bool running() const { return timer_ != nullptr; }

private:
    void frame();

    std::function<qint64()> clock_;
    std::chrono::milliseconds duration_;
    std::chrono::milliseconds frame_;
    std::function<void(qint64)> show_;
    QTimer* timer_ = nullptr;
    qint64 start_ms_ = 0;
    qint64 from_ = 0;
    qint64 to_ = 0;
};

}  // namespace ostrevan
