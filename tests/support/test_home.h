#pragma once

// Every test runs in its own temporary HOME: TestHome makes the folder,
// points HOME at it and installs a fresh context for it, so nothing reads or
// writes the real home. Remote base addresses of later subsystems point at a
// closed port unless a test starts a stand-in. Secrets go to an in-memory
// credential store of the test's own.

#include "manager/app/app_context.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include <ostream>

// gtest shows QString values as text in failure messages (found by ADL).
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace ostrevan::test {

// A port on 127.0.0.1 on which nothing listens.
int closed_port();
QString closed_url();
// For a program a test starts: every remote service it could reach points
// at the closed port, as TestHome does for the test's own process.
void point_services_at_closed_port(QProcessEnvironment& env);

class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const QString& path() const { return path_; }
    QString file(const QString& relative) const { return path_ + QLatin1Char('/') + relative; }
    const AppContext& context() const { return AppContext::current(); }

    // Writes a file below the home, making its folders.
    void write(const QString& relative, const QByteArray& bytes) const;
    QByteArray read(const QString& relative) const;

private:
    QTemporaryDir dir_;
    QString path_;
    QByteArray old_home_;
    bool had_home_ = false;
};

// gtest fixture that gives each test a TestHome.
class HomeTest : public ::testing::Test {
protected:
    TestHome home;
};

// A HomeTest with the .ostrevan folder made and the program's own files in
// bridge/app/manager, so the workflows shipped beside it are those of
// bridge/workflows.
class BridgeHomeTest : public HomeTest {
protected:
    void SetUp() override;
};

// The permission bits of a file (stat's st_mode & 0777).
int file_mode(const QString& path);

// True once `pid` no longer runs: gone, or a zombie left to a parent that
// is not us (the container's init may not reap).
bool process_gone(qint64 pid);

QString fixture_path(const QString& name);  // a file of the shared ComfyUI fixtures
QByteArray fixture_bytes(const QString& name);
// The bytes of the file at `path`; empty when it cannot be read.
QByteArray bytes_of(const QString& path);

}  // namespace ostrevan::test
