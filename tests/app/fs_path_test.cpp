// Paths cross from QString to std::filesystem in one place, manager/app/
// fs_path.h: UTF-8 on Unix, UTF-16 on Windows. A narrow std::filesystem::path
// is read in the ANSI code page on Windows, so a path built from
// toStdString() or QFile::encodeName() breaks there as soon as a folder name
// has a letter outside it (C:\Users\José): the scan below lists every such
// place in the sources.

#include "manager/app/fs_path.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace ostrevan {
namespace {

// One argument list level deep: `f(a(b).c` but never past the call's ")".
const QString kArgs = QStringLiteral(R"([^;()]*(?:\([^;()]*\)[^;()]*)*)");

// The ways a narrow conversion of ours turns into a path, or a path into
// our text; each with what it is called in the report.
const std::pair<QString, QRegularExpression>& rule(int i) {
    static const std::pair<QString, QRegularExpression> rules[] = {
        {QStringLiteral("an encoded name as a narrow string"),
         QRegularExpression(QStringLiteral(R"(QFile::encodeName\()") + kArgs +
                            QStringLiteral(R"(\)\.toStdString\(\))"))},
        {QStringLiteral("a std::filesystem call given toStdString()"),
         QRegularExpression(QStringLiteral(R"((?:std::filesystem|\bfs)::(?!filesystem_error\b)\w+\s*\()") +
                            kArgs + QStringLiteral(R"(\.toStdString\(\))"))},
        {QStringLiteral("a path variable set from toStdString()"),
         QRegularExpression(
             QStringLiteral(R"((?:std::filesystem|\bfs)::path\s+\w+\s*[=({][^;]*?\.toStdString\(\))"))},
        {QStringLiteral("a path joined with toStdString()"),
         QRegularExpression(QStringLiteral(R"(\s/\s*[\w.>\[\]-]+(?:\(\))?\.toStdString\(\))"))},
        {QStringLiteral("a path's narrow string made into text"),
         QRegularExpression(
             QStringLiteral(
                 R"((?:QString::fromStdString|QByteArray::fromStdString|QFile::decodeName|QString::fromLocal8Bit)\()") +
             kArgs + QStringLiteral(R"(\.string\(\))"))},
    };
    return rules[i];
}
constexpr int kRules = 5;

QString without_comments(QString source) {
    static const QRegularExpression block(QStringLiteral(R"(/\*.*?\*/)"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression line(QStringLiteral(R"(//[^\n]*)"));
    return source.remove(block).remove(line);
}

// What is wrong with `source`'s paths, one entry per place.
QStringList narrow_path_conversions(const QString& source) {
    QStringList found;
    const QString code = without_comments(source);
    for (int i = 0; i < kRules; ++i) {
        for (auto m = rule(i).second.globalMatch(code); m.hasNext();) {
            found << rule(i).first + QStringLiteral(": ") + m.next().captured(0).simplified();
        }
    }
    return found;
}

TEST(FsPath, ScanTellsNarrowConversionsFromTheWideOnes) {
    struct Case {
        const char* code;
        bool narrow;
    };
    const Case cases[] = {
        {"std::filesystem::rename(temp.toStdString(), path.toStdString(), ec);", true},
        {"std::filesystem::remove(QFile::encodeName(ex.part_path).toStdString(), ec);", true},
        {"const std::string part = QFile::encodeName(ex.part_path).toStdString();", true},
        {"const fs::path own(QFile::encodeName(path).toStdString());", true},
        {"const std::filesystem::path p = path.toStdString();", true},
        {"if (!fs::is_regular_file(fs::path(path.toStdString()), ec) || ec) return false;", true},
        {"throw fs::filesystem_error(\"cannot read\", fs::path(path.toStdString()),\n    code);", true},
        {"return same_tree(a / n.toStdString(), b / n.toStdString());", true},
        {"return QFile::decodeName(QByteArray::fromStdString(target.string()));", true},
        {"const QString name = QString::fromStdString(entry.path().filename().string());", true},
        {"std::filesystem::rename(to_fs_path(temp), to_fs_path(path), ec);", false},
        {"const std::filesystem::path part = to_fs_path(ex.part_path);", false},
        {"throw fs::filesystem_error(written.message.toStdString(), to_fs_path(path), error);", false},
        {"const std::optional<Json> value = parse_json(response.body.toStdString());", false},
        {"::stat(QFile::encodeName(path).constData(), &st);", false},
        {"const QString name = from_fs_path(entry.path().filename());", false},
        {"const double half = total / 2; throw std::runtime_error(message.toStdString());", false},
        {"// std::filesystem::rename(temp.toStdString(), path.toStdString(), ec);", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!narrow_path_conversions(QString::fromUtf8(c.code)).isEmpty(), c.narrow) << c.code;
    }
}

TEST(FsPath, NoSourceConvertsAPathNarrowly) {
    QDirIterator it(QStringLiteral(OSTREVAN_SOURCE_DIR "/manager"),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.mm")}, QDir::Files,
                    QDirIterator::Subdirectories);
    int files = 0;
    QStringList faults;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("/manager/app/fs_path.h"))) continue;  // the conversion itself
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        for (const QString& fault : narrow_path_conversions(QString::fromUtf8(f.readAll()))) {
            faults << path.mid(int(qstrlen(OSTREVAN_SOURCE_DIR)) + 1) + QStringLiteral(": ") + fault;
        }
    }
    EXPECT_GT(files, 50);
    EXPECT_TRUE(faults.isEmpty()) << "write to_fs_path / from_fs_path instead:\n  "
                                  << faults.join(QStringLiteral("\n  ")).toStdString();
}

// On Unix the path's bytes are the text's UTF-8, exactly what the narrow
// conversions gave before, so no file written by an earlier version moves.
TEST(FsPath, UnixPathsAreTheTextsUtf8Bytes) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows paths are UTF-16";
#else
    const char* const names[] = {"/home/jose/.ostrevan/config.json", "/home/José/données/状態.json",
                                 "/tmp/ü ß/🙂", ""};
    for (const char* name : names) {
        const QString text = QString::fromUtf8(name);
        const std::filesystem::path path = to_fs_path(text);
        EXPECT_EQ(path.native(), std::string(name));
        EXPECT_EQ(path.native(), QFile::encodeName(text).toStdString());
        EXPECT_EQ(from_fs_path(path), text);
        EXPECT_EQ(from_fs_path(path), QFile::decodeName(QByteArray(name)));
    }
#endif
}

}  // namespace
}  // namespace ostrevan
