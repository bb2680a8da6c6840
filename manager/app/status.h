#pragma once

#include <QString>

namespace ostrevan {

// The outcome of a check, validation, install or write: a flag and a text
// for the user. Failures of expected kinds travel as values, not exceptions.
struct Status {
    bool ok = true;
    QString message;

    static Status success(QString text = {}) { return {true, std::move(text)}; }
    static Status failure(QString text) { return {false, std::move(text)}; }
    explicit operator bool() const { return ok; }
};

}  // namespace ostrevan
