#pragma once

// The running processes of a program started for a test, found through
// /proc (Linux): those whose HOME is the test's and whose executable the
// test names. Tests kill what they find before the HOME goes away.

#include <QList>
#include <QString>

#include <functional>

namespace ostrevan::test {

// How long a sanitizer build on a busy machine may take to start or quit;
// every wait ends as soon as its condition holds.
inline constexpr int kSlowProgramMs = 120000;

// The file a process runs from ("" when it is gone or not ours to read),
// with " (deleted)" once that file was replaced.
QString process_executable(qint64 pid);

QList<qint64> processes_with_home(const QString& home,
                                  const std::function<bool(const QString& exe)>& exe_matches);

}  // namespace ostrevan::test
