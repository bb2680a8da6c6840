#pragma once

// A temporary HOME with the stand-in update server as the update base,
// short download time-outs and the program log in the home, read back by
// the tests.

#include "manager/app/logging.h"
#include "manager/updates/updater.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>

namespace ostrevan::test {

class UpdaterTest : public HomeTest {
protected:
    void SetUp() override {
        server.start();
        server.use_as_update_base();
        UpdaterTimings short_times;
        short_times.download_connect = std::chrono::milliseconds(2000);
        short_times.download_stall = std::chrono::milliseconds(1000);
        short_times.package_manifest_timeout = 2.0;
        set_updater_timings(short_times);
        _reset_plugin_manifest_cache();
        // Extraction folders go to a temporary folder of this test alone, so
        // that a check for leftovers sees no other test's work.
        had_tmpdir_ = qEnvironmentVariableIsSet("TMPDIR");
        old_tmpdir_ = qgetenv("TMPDIR");
        ASSERT_TRUE(QDir().mkpath(home.file(QStringLiteral("tmp"))));
        qputenv("TMPDIR", home.file(QStringLiteral("tmp")).toUtf8());
        ASSERT_TRUE(init_logging(home.file(QStringLiteral("manager.log"))));
    }
    void TearDown() override {
        shutdown_logging();
        if (had_tmpdir_) {
            qputenv("TMPDIR", old_tmpdir_);
        } else {
            qunsetenv("TMPDIR");
        }
        set_updater_timings({});
        _reset_plugin_manifest_cache();
    }
    QString log_text() const { return QString::fromUtf8(home.read(QStringLiteral("manager.log"))); }
    QString data(const QString& relative) const { return home.file(QStringLiteral(".ostrevan/") + relative); }

    FakeUpdateServer server;

private:
    bool had_tmpdir_ = false;
    QByteArray old_tmpdir_;
};

}  // namespace ostrevan::test
