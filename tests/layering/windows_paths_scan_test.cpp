// On Windows a file name must reach the system as UTF-16: the narrow forms
// (QFile::encodeName, toLocal8Bit, std::filesystem::path::string()) use the
// ANSI code page there, which turns "Łukasz" into "Lukasz". Only the base's
// crossings (native_path, fs_path.h) may use them. This scan reads every
// file that a Windows build compiles, leaves out the branches for other
// systems, and fails on a narrow crossing anywhere else.

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "tests/layering/manager_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Searches the manager's sources as text, with regular expressions rather than a parser, for calls
// that narrow a file name. Each source goes through narrow_crossings, which first has
// windows_lines blank the branches of other systems, then drops comments, and matches its patterns
// on what remains. Each match becomes a record of path, line and offending text. One test runs
// this over the real tree and turns each record into a failure; the other feeds it small snippets
// with known counts, so that a pattern which stops matching is noticed.
struct Crossing {
    QString path;
    int line = 0;
    QString what;
    std::string str() const {
        return QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what).toStdString();
    }
};

// Either also covers a condition the patterns cannot settle, such as a feature macro or a header
// guard; its branches stay in the scan.
enum class Kind { Windows, Other, Either };

// What a preprocessor condition says of the system: "Windows" for a branch
// only a Windows build compiles, "Other" for one it never compiles.
Kind condition_kind(QString cond) {
    // The condition arrives with the blanks that stood around it, and the patterns below are
    // anchored at both ends.
    cond = cond.simplified();
    // The whole condition must be the system test: "_WIN32" and "defined(_WIN32)" match, while
    // "defined(_WIN32) && X" falls through to Either and is scanned.
    static const QRegularExpression win(
        QStringLiteral(R"(^(defined\s*\(?\s*)?(_WIN32|Q_OS_WIN|_WIN64)\s*\)?$)"));
    static const QRegularExpression not_win(
        QStringLiteral(R"(^!\s*defined\s*\(?\s*(_WIN32|Q_OS_WIN|_WIN64)\s*\)?$)"));
    static const QRegularExpression other(QStringLiteral(
        R"(^(defined\s*\(?\s*)?(Q_OS_UNIX|Q_OS_MACOS|Q_OS_MAC|Q_OS_LINUX|__APPLE__|__linux__|__unix__)\s*\)?$)"));
    if (win.match(cond).hasMatch()) return Kind::Windows;
    if (not_win.match(cond).hasMatch() || other.match(cond).hasMatch()) return Kind::Other;
    return Kind::Either;
}

// `text` with every line that a Windows build does not compile blanked out,
// so that the line numbers stay.
QString windows_lines(const QString& text) {
    // One open conditional. kind belongs to the branch that opened it, or to the latest #elif that
    // replaced it; in_else says that the lines now read are on its other side.
    struct Frame {
        Kind kind;
        bool in_else = false;
    };
    std::vector<Frame> frames;
    // Every open conditional has a say, not only the innermost: inside "#if X" then "#ifdef
    // __APPLE__" the stack is Either, Other, and the Other alone drops the line.
    auto skipped = [&frames] {
        for (const Frame& f : frames) {
            if (f.kind == Kind::Other && !f.in_else) return true;
            if (f.kind == Kind::Windows && f.in_else) return true;
        }
        return false;
    };
    static const QRegularExpression directive(
        QStringLiteral(R"(^\s*#\s*(ifdef|ifndef|if|elif|else|endif)\b(.*)$)"));
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = directive.match(line);
        if (m.hasMatch()) {
            const QString word = m.captured(1);
            QString cond = m.captured(2);
            // Comments are still in the text at this stage, so a trailing one is cut here;
            // otherwise "_WIN32 // note" would match no pattern and count as Either.
            cond = cond.left(cond.indexOf(QStringLiteral("//")) < 0 ? cond.size()
                                                                    : cond.indexOf(QStringLiteral("//")));
            if (word == QLatin1String("ifdef")) {
                frames.push_back({condition_kind(cond)});
            } else if (word == QLatin1String("ifndef")) {
                // The test is turned round: "#ifndef _WIN32" opens an Other branch, whose #else is
                // then kept. A header guard stays Either.
                const Kind k = condition_kind(cond);
                frames.push_back({k == Kind::Windows ? Kind::Other
                                  : k == Kind::Other ? Kind::Windows
                                                     : Kind::Either});
            } else if (word == QLatin1String("if")) {
                frames.push_back({condition_kind(cond)});
            } else if (word == QLatin1String("elif") && !frames.empty()) {
                // Whatever follows a system's own branch is another system's.
                if (frames.back().kind == Kind::Windows)
                    frames.back().in_else = true;
                else
                    frames.back() = {condition_kind(cond)};
            } else if (word == QLatin1String("else") && !frames.empty()) {
                // For "#if defined(Q_OS_MACOS)", "#elif defined(_WIN32)", "#else", the #elif has
                // made the frame Windows, so this flag drops the last branch. After a plain
                // Q_OS_MACOS branch it does the reverse and lets the lines in.
                frames.back().in_else = true;
            } else if (word == QLatin1String("endif") && !frames.empty()) {
                frames.pop_back();
            }
            // The directive gives an empty line, so output and input keep the same number of
            // lines.
            out << QString();
            continue;
        }
        out << (skipped() ? QString() : line);
    }
    return out.join(QLatin1Char('\n'));
}

QString code_without_comments(QString text) {
    static const QRegularExpression block(QStringLiteral(R"(/\*.*?\*/)"),
                                          QRegularExpression::DotMatchesEverythingOption);
    text.replace(block, QStringLiteral(" "));
    static const QRegularExpression line(QStringLiteral(R"(//[^\n]*)"));
    text.replace(line, QString());
    return text;
}

int crossing_line(const QString& text, qsizetype pos) {
    return int(text.left(pos).count(QLatin1Char('\n'))) + 1;
}

// The path only labels the results; nothing is opened here, so the tests can pass any name.
std::vector<Crossing> narrow_crossings(const QString& path, const QString& source) {
    std::vector<Crossing> found;
    const QString text = code_without_comments(windows_lines(source));
    // The dot or arrow must touch "string" and the parentheses must be empty, which lets wstring()
    // and a std::string() constructor pass. The type is not known, so any member call spelled
    // string() counts. The wide libarchive calls ending in _w do not match, as the parenthesis
    // must follow "filename".
    static const QRegularExpression direct(QStringLiteral(
        R"(QFile::encodeName|\barchive_read_open_filename\s*\(|\barchive_write_open_filename\s*\(|(\.|->)string\s*\(\s*\))"));
    for (auto it = direct.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found.push_back({path, crossing_line(text, m.capturedStart()), m.captured().trimmed()});
    }
    // toLocal8Bit is fine for a console line, not for a name given to the
    // C runtime's file calls, a file stream or the environment in the same
    // statement.
    static const QRegularExpression file_call(QStringLiteral(
        R"(\bfopen\s*\(|::open\s*\(|::stat\s*\(|::access\s*\(|\b[io]?fstream\b|\bqputenv\s*\()"));
    // The text is cut at semicolons, not at line ends, so a call spread over several lines is
    // still seen whole.
    qsizetype start = 0;
    for (qsizetype end = text.indexOf(QLatin1Char(';')); end >= 0;
         end = text.indexOf(QLatin1Char(';'), start)) {
        const QString statement = text.mid(start, end - start);
        const qsizetype local = statement.indexOf(QStringLiteral("toLocal8Bit"));
        if (local >= 0 && file_call.match(statement).hasMatch()) {
            // local counts from the start of the statement; adding start gives the place in the
            // whole text, and so the line of toLocal8Bit itself.
            found.push_back({path, crossing_line(text, start + local),
                             QStringLiteral("toLocal8Bit() given to a file call or the environment")});
        }
        start = end + 1;
    }
    return found;
}

// Goes by the name's ending alone: process_win.cpp and unsuffixed files are read,
// process_posix.cpp is not.
bool windows_builds(const QString& relative) {
    static const QRegularExpression other(QStringLiteral(R"(_(mac|linux|posix)\.(cpp|h|mm)$)"));
    return (relative.endsWith(QLatin1String(".cpp")) || relative.endsWith(QLatin1String(".h"))) &&
           !other.match(relative).hasMatch();
}

TEST(WindowsPathsScan, NoNarrowFileNameCrossesOutsideTheBasesHelpers) {
    // Compared with the whole relative path, so a helper that is moved or renamed loses its
    // exemption until this list follows.
    const QStringList helpers = {QStringLiteral("manager/app/native_path.cpp"),
                                 QStringLiteral("manager/app/fs_path.h")};
    std::vector<Crossing> found;
    int scanned = 0;
    for (const ostrevan::test::ManagerSource& source : ostrevan::test::manager_sources()) {
        const QString& relative = source.relative;
        if (!windows_builds(relative) || helpers.contains(relative)) continue;
        // Checked after the filter, so only a file that matters here can stop the test by being
        // unreadable.
        ASSERT_TRUE(source.read) << relative.toStdString();
        const std::vector<Crossing> here = narrow_crossings(relative, source.text);
        found.insert(found.end(), here.begin(), here.end());
        ++scanned;
    }
    // Without a lower bound, an empty list of sources would pass with nothing found.
    EXPECT_GT(scanned, 100) << "the scan found too few files to read";
    // One failure for each crossing, so a single run lists them all.
    for (const Crossing& c : found) ADD_FAILURE() << c.str();
}

// The scan itself: what it must find and what it must let pass.
TEST(WindowsPathsScan, FindsNarrowCrossingsOnlyWhereWindowsCompilesThem) {
    // expected is a count, not a yes or no: the libarchive snippet must give 2, one for each call.
    struct Case {
        const char* name;
        const char* source;
        int expected;
    };
    const Case cases[] = {
        {"a shared line", "void f(const QString& p) {\n  open(QFile::encodeName(p));\n}\n", 1},
        {"a Windows branch", "#ifdef _WIN32\nauto n = QFile::encodeName(p);\n#endif\n", 1},
        {"the other side of a Unix branch",
         "#ifdef Q_OS_UNIX\nint x;\n#else\nauto n = QFile::encodeName(p);\n#endif\n", 1},
        {"a Unix branch", "#ifdef Q_OS_UNIX\nauto n = QFile::encodeName(p);\n#endif\n", 0},
        {"not Windows", "#ifndef _WIN32\n::stat(p.toLocal8Bit().constData(), &st);\n#endif\n", 0},
        {"the other side of a Windows branch",
         "#if defined(_WIN32)\nint x;\n#else\nauto n = QFile::encodeName(p);\n#endif\n", 0},
        {"a nested Unix branch", "#if X\n#ifdef __APPLE__\nauto n = QFile::encodeName(p);\n#endif\n#endif\n",
         0},
        {"a comment", "// QFile::encodeName is not for Windows\n", 0},
        {"a narrow libarchive open",
         "archive_read_open_filename(a, name, 1);\narchive_write_open_filename(a, name);\n", 2},
        {"a path's narrow text", "const std::string t = target.string();\n", 1},
        {"its wide text", "const std::wstring t = target.wstring();\n", 0},
        {"a name for fopen", "FILE* f = std::fopen(path.toLocal8Bit().constData(), \"rb\");\n", 1},
        {"a name for a stream", "std::ifstream in(path.toLocal8Bit().constData());\n", 1},
        {"a value for the environment", "qputenv(\"PATH\", path.toLocal8Bit());\n", 1},
        {"a console line", "std::fprintf(stdout, \"%s\\n\", text.toLocal8Bit().constData());\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(narrow_crossings(QStringLiteral("x.cpp"), QString::fromUtf8(c.source)).size()),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(narrow_crossings(QStringLiteral("x.cpp"),
                               QStringLiteral("int a;\n\nauto n = QFile::encodeName(p);\n"))
                  .front()
                  .line,
              3);
    EXPECT_TRUE(windows_builds(QStringLiteral("manager/app/process_win.cpp")));
    EXPECT_FALSE(windows_builds(QStringLiteral("manager/app/process_posix.cpp")));
}

}  // namespace
