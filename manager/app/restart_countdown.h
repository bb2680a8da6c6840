#pragma once

// The seconds before the manager restarts after an update or an install:
// one tick a second (tests shorten the interval), a signal for each second
// that is left and one when none is left. The texts stay with each caller.

#include <QObject>
#include <QTimer>

#include <chrono>

namespace ostrevan {

class RestartCountdown : public QObject {
    Q_OBJECT
public:
    explicit RestartCountdown(QObject* parent = nullptr);

    // Counts down from `seconds` (at least one), one second per `interval`;
    // a running countdown starts over.
    void start(int seconds, std::chrono::milliseconds interval);
    void stop();
    // One second down, as the timer does it.
    void tick();

    bool isActive() const { return timer_.isActive(); }
    int seconds_left() const { return seconds_; }

signals:
    // After a tick that leaves time.
    void ticked(int seconds_left);
    // After the tick that reaches zero; the timer has stopped.
    void finished();

private:
    QTimer timer_;
    int seconds_ = 0;
};

}  // namespace ostrevan
