/*
 * Runs a shown amount from one value to another over a fixed time. Each run starts a new repeating
 * timer, and each tick works out the amount from the clock, not from a tick count, so late ticks
 * make the motion coarser but leave its duration and final value alone.
 */
#include "manager/account/ui/balance_count_up.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrevan {

BalanceCountUp::BalanceCountUp(QObject* parent, std::function<qint64()> clock,
                               std::chrono::milliseconds duration, std::chrono::milliseconds frame,
                               std::function<void(qint64 cents)> show)
    : QObject(parent), clock_(std::move(clock)), duration_(duration), frame_(frame), show_(std::move(show)) {}

void BalanceCountUp::run(qint64 from_cents, qint64 to_cents) {
    stop();
    from_ = from_cents;
    to_ = to_cents;
    start_ms_ = clock_();
    timer_ = new QTimer(this);
    timer_->setInterval(frame_);
    connect(timer_, &QTimer::timeout, this, &BalanceCountUp::frame);
    timer_->start();
    frame();
}

void BalanceCountUp::frame() {
    if (!timer_) return;
    const double duration = static_cast<double>(duration_.count());
    const double elapsed = static_cast<double>(clock_() - start_ms_);
    const double p = duration > 0 ? std::clamp(elapsed / duration, 0.0, 1.0) : 1.0;
    if (p >= 1.0) {
        // Stopped before the callback, so running() is already false there and the callback may
        // start a new run.
        stop();
        show_(to_);
        return;
    }
    // Cubic ease-out: from 1000 to 2000, half the duration gives 1 - 0.5^3 = 0.875 and shows 1875.
    const double eased = 1.0 - std::pow(1.0 - p, 3.0);
    show_(from_ + static_cast<qint64>(std::llround(static_cast<double>(to_ - from_) * eased)));
}

void BalanceCountUp::stop() {
    if (!timer_) return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

}  // namespace ostrevan
