#pragma once

// The scans of the product's code all read the same files: every file below
// manager/, named by its path from the source tree's root.

#include <QDirIterator>
#include <QFile>
#include <QString>

#include <vector>

namespace ostrevan::test {

struct ManagerSource {
    QString relative;  // e.g. "manager/app/config.cpp"
    QString text;
    bool read = false;  // false when the file could not be opened
};

inline std::vector<ManagerSource> manager_sources() {
    const QString root = QStringLiteral(OSTREVAN_SOURCE_DIR);
    std::vector<ManagerSource> out;
    for (QDirIterator it(root + QStringLiteral("/manager"), QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        ManagerSource source{path.mid(root.size() + 1), {}, false};
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            source.text = QString::fromUtf8(file.readAll());
            source.read = true;
        }
        out.push_back(std::move(source));
    }
    return out;
}

}  // namespace ostrevan::test
