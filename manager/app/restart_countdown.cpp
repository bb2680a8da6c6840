/*
 * A repeating QTimer drives tick(), which lowers the count and emits either ticked or finished,
 * not both.
 */
#include "manager/app/restart_countdown.h"

#include <algorithm>

namespace ostrevan {

RestartCountdown::RestartCountdown(QObject* parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, &RestartCountdown::tick);
}

void RestartCountdown::start(int seconds, std::chrono::milliseconds interval) {
    // Zero or less becomes 1, so the first tick already finishes the countdown.
    seconds_ = std::max(1, seconds);
    timer_.setInterval(interval);
    timer_.start();
}

void RestartCountdown::stop() {
    timer_.stop();
}

void RestartCountdown::tick() {
    --seconds_;
    if (seconds_ <= 0) {
        timer_.stop();
        emit finished();
        return;
    }
    emit ticked(seconds_);
}

}  // namespace ostrevan
