// The settings file is read and replaced whole in one module
// (manager/app/config.* and manager/app/settings.*): everyone else reads a
// typed setting or a settings::Snapshot, so that a key's default and clamp
// live in one place, and changes it through update_config(), which no other
// writer interleaves with, setting and removing keys through the same typed
// settings. These scans fail on any other mention of load_config or
// save_config in manager/, on a settings key named outside the module (its
// declaration, and the host table that holds each host's folder key), and
// on a change given to update_config() that touches the object itself.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "tests/layering/manager_sources.h"

#include <gtest/gtest.h>

#include <set>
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
// their line breaks kept so that line numbers stay; with `keep_literals`,
// only the comments.
QString settings_scan_code(const QString& source, bool keep_literals = false) {
    static const QRegularExpression skipped(
        QStringLiteral(
            R"re(R"([^(\s]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)+')re"),
        QRegularExpression::DotMatchesEverythingOption);
    QString out;
    qsizetype at = 0;
    for (auto it = skipped.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += source.mid(at, m.capturedStart() - at);
        const QString text = m.captured();
        const bool literal = !text.startsWith(QLatin1Char('/'));
        out += keep_literals && literal ? text : QString(text.count(QLatin1Char('\n')), QLatin1Char('\n'));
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

// Where settings keys are declared: the module, and the host table with the
// key of each host's folder.
bool declares_keys(const QString& relative) {
    return in_settings_module(relative) || relative == QLatin1String("manager/app/host_ids.h");
}

// The keys declared in settings.h (each typed setting) and host_ids.h (the
// third field of each host's row).
std::set<QString> declared_keys(const std::vector<ostrevan::test::ManagerSource>& sources) {
    static const QRegularExpression setting(
        QStringLiteral(R"re(\bSetting<[^;{]*>\s+\w+\s*\{\s*"([a-z0-9_]+)")re"));
    static const QRegularExpression host_row(
        QStringLiteral(R"re(\{\s*"[a-z0-9]+"\s*,\s*(?:"[^"]*"|nullptr)\s*,\s*"([a-z0-9_]+)")re"));
    std::set<QString> keys;
    for (const ostrevan::test::ManagerSource& source : sources) {
        const QRegularExpression* pattern = nullptr;
        if (source.relative == QLatin1String("manager/app/settings.h")) pattern = &setting;
        if (source.relative == QLatin1String("manager/app/host_ids.h")) pattern = &host_row;
        if (!pattern) continue;
        for (auto it = pattern->globalMatch(source.text); it.hasNext();) keys.insert(it.next().captured(1));
    }
    return keys;
}

int line_at(const QString& code, qsizetype at) {
    return int(code.left(at).count(QLatin1Char('\n'))) + 1;
}

// Every text literal in code (comments aside) that is exactly one of `keys`.
std::vector<SettingsRead> named_keys(const QString& path, const QString& source,
                                     const std::set<QString>& keys) {
    std::vector<SettingsRead> found;
    const QString code = settings_scan_code(source, true);
    static const QRegularExpression literal(QStringLiteral(R"re("([a-z0-9_]+)")re"));
    for (auto it = literal.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!keys.count(m.captured(1))) continue;
        found.push_back({path, line_at(code, m.capturedStart()), QStringLiteral("the key ") + m.captured()});
    }
    return found;
}

// Each change given to update_config() whose object is touched itself
// (a subscript, a member call) instead of through a typed setting.
std::vector<SettingsRead> raw_changes(const QString& path, const QString& source) {
    std::vector<SettingsRead> found;
    const QString code = settings_scan_code(source);
    static const QRegularExpression call(QStringLiteral(R"(\bupdate_config\s*\()"));
    static const QRegularExpression parameter(QStringLiteral(R"(\(\s*Json\s*&\s*(\w+)\s*\))"));
    for (auto it = call.globalMatch(code); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // The call's arguments, up to its closing parenthesis.
        qsizetype end = m.capturedEnd();
        for (int depth = 1; end < code.size() && depth > 0; ++end) {
            if (code[end] == QLatin1Char('(')) ++depth;
            if (code[end] == QLatin1Char(')')) --depth;
        }
        const QString arguments = code.mid(m.capturedEnd(), end - m.capturedEnd());
        const QRegularExpressionMatch named = parameter.match(arguments);
        if (!named.hasMatch()) continue;
        const QRegularExpression touched(QStringLiteral(R"(\b%1\s*(\[|\.|->))").arg(named.captured(1)));
        for (auto use = touched.globalMatch(arguments, named.capturedEnd()); use.hasNext();) {
            const QRegularExpressionMatch u = use.next();
            found.push_back({path, line_at(code, m.capturedEnd() + u.capturedStart()),
                             QStringLiteral("a change of the object itself (%1)").arg(u.captured())});
        }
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

TEST(SettingsReadsScan, NoSettingsKeyIsNamedOutsideTheSettingsModule) {
    const std::vector<ostrevan::test::ManagerSource> sources = ostrevan::test::manager_sources();
    const std::set<QString> keys = declared_keys(sources);
    // A few of each kind: a typed setting, one declared over two lines, a host's folder.
    for (const char* key : {"comfyui_api_key", "cloud_balance_transactions_cache", "houdini_pref_dir"})
        EXPECT_TRUE(keys.count(QString::fromLatin1(key))) << key << " is not among the declared keys";
    // The launcher's record of the process it started has a field of this
    // name; it is no setting.
    const std::set<std::pair<QString, QString>> not_settings = {
        {QStringLiteral("manager/engine/comfyui_launcher.cpp"), QStringLiteral("\"port\"")}};
    std::vector<SettingsRead> found;
    for (const ostrevan::test::ManagerSource& source : sources) {
        static const QRegularExpression code_file(QStringLiteral(R"(\.(cpp|h|mm)$)"));
        if (!code_file.match(source.relative).hasMatch() || declares_keys(source.relative)) continue;
        for (const SettingsRead& r : named_keys(source.relative, source.text, keys)) {
            if (!not_settings.count({r.path, r.name.mid(QStringLiteral("the key ").size())}))
                found.push_back(r);
        }
        const std::vector<SettingsRead> raw = raw_changes(source.relative, source.text);
        found.insert(found.end(), raw.begin(), raw.end());
    }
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

    EXPECT_TRUE(declares_keys(QStringLiteral("manager/app/host_ids.h")));
    EXPECT_FALSE(declares_keys(QStringLiteral("manager/setup/host_spec.h")));
    EXPECT_TRUE(in_settings_module(QStringLiteral("manager/app/config.cpp")));
    EXPECT_TRUE(in_settings_module(QStringLiteral("manager/app/settings.h")));
    EXPECT_FALSE(in_settings_module(QStringLiteral("manager/app/settings_folder.cpp")));
    EXPECT_FALSE(in_settings_module(QStringLiteral("manager/engine/config.cpp")));
}

TEST(SettingsReadsScan, FindsAKeyNamedAndAChangeMadeByHand) {
    const std::set<QString> keys = {QStringLiteral("language"), QStringLiteral("houdini_pref_dir")};
    struct Case {
        const char* name;
        const char* source;
        int keys;
        int changes;
    };
    const Case cases[] = {
        {"a read by key", "auto l = json_string(settings, \"language\");\n", 1, 0},
        {"a write by key", "update_config([](Json& s) { s[\"language\"] = \"de\"; });\n", 1, 1},
        {"a removal by key", "update_config([](Json& s) { s.erase(\"houdini_pref_dir\"); });\n", 1, 1},
        {"a removal by a constant", "update_config([&](Json& stored) {\n stored.erase(kKey);\n});\n", 0, 1},
        {"a subscript by a row's key", "update_config([&](Json& s) { s [row.key] = 1; });\n", 0, 1},
        {"through the typed setting", "update_config([](Json& s) { settings::language.put(s, \"de\"); });\n",
         0, 0},
        {"a removal through it", "update_config([](Json& s) { settings::language.drop(s); });\n", 0, 0},
        {"the object handed on", "update_config([&](Json& settings) { change(settings); });\n", 0, 0},
        {"a copy taken out", "update_config([&](Json& settings) { saved = settings; });\n", 0, 0},
        {"the key in a comment", "// \"language\" is read below\nint x;\n", 0, 0},
        {"a longer word", "auto k = \"language_code\"; auto v = \"the language\";\n", 0, 0},
        {"a subscript outside a change", "record[\"port\"] = 1;\nupdate_config([](Json& s) { f(s); });\n", 0,
         0},
    };
    for (const Case& c : cases) {
        const QString source = QString::fromUtf8(c.source);
        EXPECT_EQ(int(named_keys(QStringLiteral("x.cpp"), source, keys).size()), c.keys) << c.name;
        EXPECT_EQ(int(raw_changes(QStringLiteral("x.cpp"), source).size()), c.changes) << c.name;
    }
    const std::vector<SettingsRead> later =
        raw_changes(QStringLiteral("x.cpp"),
                    QStringLiteral("int a;\nupdate_config([](Json& s) {\n\n  s.erase(k);\n});\n"));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later.front().line, 4);
}

}  // namespace
