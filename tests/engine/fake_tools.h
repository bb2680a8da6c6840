#pragma once

// Fake programs for the engine tests: small shell scripts in the test's
// HOME, found first on PATH while a ScopedPath lives.

#include "tests/support/test_home.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace ostrevan::test {

inline QString write_script(const TestHome& home, const QString& relative, const QByteArray& body) {
    home.write(relative, "#!/bin/sh\n" + body);
    const QString path = home.file(relative);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return path;
}

// Sets PATH for the scope and restores it afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const QString& value)
        : old_(qgetenv("PATH")), had_(qEnvironmentVariableIsSet("PATH")) {
        qputenv("PATH", value.toLocal8Bit());
    }
    ~ScopedPath() {
        if (had_) {
            qputenv("PATH", old_);
        } else {
            qunsetenv("PATH");
        }
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;
    static QString original() { return qEnvironmentVariable("PATH"); }

private:
    QByteArray old_;
    bool had_;
};

}  // namespace ostrevan::test
