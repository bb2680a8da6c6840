#pragma once

// The stand-in update server with a private TMPDIR, so that a test sees
// every temporary folder a fetch leaves behind, and the installer's
// manifest copy forgotten before and after each case.

#include "manager/setup/installer.h"
#include "tests/updates/updater_fixture.h"

#include <QDir>

namespace ostrevan::test {

class SetupServerTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        _reset_installer_plugin_manifest();
        had_tmpdir_ = qEnvironmentVariableIsSet("TMPDIR");
        old_tmpdir_ = qgetenv("TMPDIR");
        tmpdir = home.file(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(tmpdir));
        qputenv("TMPDIR", tmpdir.toUtf8());
    }
    void TearDown() override {
        if (had_tmpdir_) {
            qputenv("TMPDIR", old_tmpdir_);
        } else {
            qunsetenv("TMPDIR");
        }
        _reset_installer_plugin_manifest();
        UpdaterTest::TearDown();
    }
    QStringList temp_plugin_folders() const {
        return QDir(tmpdir).entryList({QStringLiteral("ov_plugin_*")}, QDir::AllEntries | QDir::Hidden);
    }

    QString tmpdir;

private:
    bool had_tmpdir_ = false;
    QByteArray old_tmpdir_;
};

}  // namespace ostrevan::test
