#pragma once

// Makes a folder read-only for as long as the guard lives, for root too
// (mode 0555 and, where the file system has it, the immutable attribute):
// nothing can be created, renamed or removed in it. Tests that need it skip
// where neither holds.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

namespace ostrevan::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path) : path_(path) {
        QDir().mkpath(path_);
        QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                         QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
        immutable_ = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path_}) == 0;
        const QString probe = path_ + QStringLiteral("/.write-probe");
        QFile file(probe);
        holds_ = !file.open(QIODevice::WriteOnly);
        if (!holds_) {
            file.close();
            QFile::remove(probe);
        }
    }
    ~ReadOnlyFolder() {
        if (immutable_) QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path_});
        QFile::setPermissions(path_,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // False where this process can still write into the folder.
    bool holds() const { return holds_; }

private:
    QString path_;
    bool immutable_ = false;
    bool holds_ = false;
};

}  // namespace ostrevan::test
