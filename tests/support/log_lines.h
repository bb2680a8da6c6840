#pragma once

// The lines a worker logs, read by the test thread while the worker runs.

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

namespace ostrevan::test {

class LogLines {
public:
    void add(const QString& line) {
        std::lock_guard guard(mutex_);
        lines_ << line;
    }
    QStringList all() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    // A log callback that adds to these lines; it must not outlive them.
    std::function<void(const QString&)> callback() {
        return [this](const QString& line) { add(line); };
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

}  // namespace ostrevan::test
