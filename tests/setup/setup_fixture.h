#pragma once

// The stand-in update server with a private TMPDIR, so that a test sees
// every temporary folder a fetch leaves behind, and the installer's
// manifest copy forgotten before and after each case.

#include "manager/setup/installer.h"
#include "tests/updates/updater_fixture.h"

#include <QDir>

#include <memory>

namespace ostrevan::test {

// Sets an environment variable for its lifetime and puts the old value back.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name_, value);
    }
    ~ScopedEnvVar() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

class SetupServerTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        _reset_installer_plugin_manifest();
        tmpdir = home.file(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(tmpdir));
        private_tmpdir_ = std::make_unique<ScopedEnvVar>("TMPDIR", tmpdir.toUtf8());
    }
    void TearDown() override {
        private_tmpdir_.reset();
        _reset_installer_plugin_manifest();
        UpdaterTest::TearDown();
    }
    QStringList temp_plugin_folders() const {
        return QDir(tmpdir).entryList({QStringLiteral("ov_plugin_*")}, QDir::AllEntries | QDir::Hidden);
    }

    QString tmpdir;

private:
    std::unique_ptr<ScopedEnvVar> private_tmpdir_;
};

}  // namespace ostrevan::test
