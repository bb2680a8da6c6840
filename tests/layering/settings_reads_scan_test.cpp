// The settings file is read and replaced whole in one module
// (manager/app/config.* and manager/app/settings.*): everyone else reads a
// typed setting or a settings::Snapshot, so that a key's default and clamp
// live in one place, and changes it through update_config(), which no other
// writer interleaves with. This scan fails on any other mention of
// load_config or save_config in manager/.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "tests/layering/manager_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SettingsRead {
    QString path;
    int line = 0;
    QString name;
    std::string str() const {
        return QStringLiteral("%1:%2: %3 outside the settings module")
            .arg(path)
            .arg(line)
            .arg(name)
            .toStdString();
    }
};

bool in_settings_module(const QString& relative) {
    static const QRegularExpression own(QStringLiteral(R"(^manager/app/(config|settings)\.(h|cpp)$)"));
    return own.match(relative).hasMatch();
}

// `source` with comments and string and character literals blanked out,
// their line breaks kept so that line numbers stay.
QString settings_scan_code(const QString& source) {
    static const QRegularExpression skipped(
        QStringLiteral(
            R"re(R"([^(\s]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)+')re"),
        QRegularExpression::DotMatchesEverythingOption);
    QString out;
    qsizetype at = 0;
    for (auto it = skipped.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += source.mid(at, m.capturedStart() - at);
        out += QString(m.captured().count(QLatin1Char('\n')), QLatin1Char('\n'));
        at = m.capturedEnd();
    }
    out += source.mid(at);
    return out;
}

std::vector<SettingsRead> settings_reads(const QString& path, const QString& source) {
    std::vector<SettingsRead> found;
    const QString code = settings_scan_code(source);
    static const QRegularExpression named(QStringLiteral(R"(\b(load|save)_config\b)"));
    for (auto it = named.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found.push_back({path, int(code.left(m.capturedStart()).count(QLatin1Char('\n'))) + 1, m.captured()});
    }
    return found;
}

TEST(SettingsReadsScan, NothingOutsideTheSettingsModuleReadsTheFile) {
    std::vector<SettingsRead> found;
    int scanned = 0;
    for (const ostrevan::test::ManagerSource& source : ostrevan::test::manager_sources()) {
        const QString& relative = source.relative;
        static const QRegularExpression code_file(QStringLiteral(R"(\.(cpp|h|mm)$)"));
        if (!code_file.match(relative).hasMatch() || in_settings_module(relative)) continue;
        ASSERT_TRUE(source.read) << relative.toStdString();
        const std::vector<SettingsRead> here = settings_reads(relative, source.text);
        found.insert(found.end(), here.begin(), here.end());
        ++scanned;
    }
    EXPECT_GT(scanned, 100) << "the scan found too few files to read";
    for (const SettingsRead& r : found) ADD_FAILURE() << r.str();
}

// The scan itself: what it must find and what it must let pass.
TEST(SettingsReadsScan, FindsTheReaderButNotItsNameInTextOrComments) {
    struct Case {
        const char* name;
        const char* source;
        int expected;
    };
    const Case cases[] = {
        {"a call", "const Json s = load_config();\n", 1},
        {"a qualified call", "auto s = ostrevan::load_config ();\n", 1},
        {"the function handed on", "run_step(\"x\", &load_config);\n", 1},
        {"a line comment", "// load_config() is the module's own\n", 0},
        {"a block comment", "/* not load_config()\n here */ int x;\n", 0},
        {"a step's name", "run_step(\"load_config\", [] { return 1; });\n", 0},
        {"a raw text", "auto t = R\"(\"load_config()\")\";\n", 0},
        {"a raw text with its own end", "auto t = R\"x(load_config())\")x\";\nauto s = load_config();\n", 1},
        {"a longer name", "reload_config(); load_configured();\n", 0},
        {"a quote as a character", "char q = '\"'; auto s = load_config();\n", 1},
        {"a save of its own", "save_config(settings);\n", 1},
        {"the one writer", "update_config([](Json& s) { s.erase(\"x\"); });\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(settings_reads(QStringLiteral("x.cpp"), QString::fromUtf8(c.source)).size()),
                  c.expected)
            << c.name;
    }
    const std::vector<SettingsRead> later = settings_reads(
        QStringLiteral("x.cpp"), QStringLiteral("/* a\n b */\nint a;\nauto s = load_config();\n"));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later.front().line, 4);

    EXPECT_TRUE(in_settings_module(QStringLiteral("manager/app/config.cpp")));
    EXPECT_TRUE(in_settings_module(QStringLiteral("manager/app/settings.h")));
    EXPECT_FALSE(in_settings_module(QStringLiteral("manager/app/settings_folder.cpp")));
    EXPECT_FALSE(in_settings_module(QStringLiteral("manager/engine/config.cpp")));
}

}  // namespace
