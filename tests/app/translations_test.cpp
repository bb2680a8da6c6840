/*
 * Checks the translation tables as data and the tr lookup that reads them. The table tests hold
 * each language against English: which keys it has, and whether variables, links, bullets and line
 * breaks survived translation. The lookup tests switch the process-wide language and follow the
 * fallback from the chosen language to English and then to the key. The last two tests scan the
 * program's sources with regular expressions, so a mistyped key or a wrongly resolved tr call
 * fails here and not on screen.
 */
#include "manager/app/translations.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ostrevan {
namespace {

// The language is process-wide: every test leaves it at English.
struct LanguageGuard {
    // Running in the destructor restores English even when a failed ASSERT leaves the test early.
    ~LanguageGuard() { init_language(QStringLiteral("en")); }
};

const LanguageTable& table_of(const char* code) {
    for (const LanguageTable& t : TRANSLATIONS) {
        if (std::strcmp(t.code, code) == 0) return t;
    }
    // The failure is recorded here; the first table is returned only because a reference has to
    // refer to something.
    ADD_FAILURE() << "no table " << code;
    return TRANSLATIONS[0];
}

// A set drops repeated keys, so comparing its size with the entry count reveals duplicates: three
// entries with one key repeated give a set of two.
QSet<QString> keys_of(const LanguageTable& t) {
    QSet<QString> keys;
    for (std::size_t i = 0; i < t.count; ++i) keys.insert(QString::fromUtf8(t.entries[i].key));
    return keys;
}

// QSet iterates in no fixed order. Sorted standard strings compare reliably and print readably
// when a check fails.
std::vector<std::string> sorted(const QSet<QString>& set) {
    std::vector<std::string> out;
    for (const QString& s : set) out.push_back(s.toStdString());
    std::sort(out.begin(), out.end());
    return out;
}

// An unknown key gives an empty string without a failure of its own. The tests that compare shapes
// and tokens then see an English text with nothing in it, while KeySetsPerLanguage is the one that
// names the stray key.
QString english(const char* key) {
    const LanguageTable& en = table_of("en");
    for (std::size_t i = 0; i < en.count; ++i) {
        if (std::strcmp(en.entries[i].key, key) == 0) return QString::fromUtf8(en.entries[i].text);
    }
    return {};
}

TEST(Translations, LanguagesInTheirOrder) {
    const char* codes[] = {"en", "de", "fr", "es", "it", "ja", "zh", "ko", "pt", "nl", "ru", "pl"};
    // Fatal, because the loop uses the same index for codes, which holds 12 entries.
    ASSERT_EQ(LANGUAGES.size(), 12u);
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        EXPECT_STREQ(LANGUAGES[i].code, codes[i]);
        // Both arrays must keep one order, so that an index means the same language in each.
        // English comes first, which is also the table that table_of returns after a failure.
        EXPECT_STREQ(TRANSLATIONS[i].code, codes[i]);
    }
    EXPECT_EQ(QString::fromUtf8(LANGUAGES[5].name), QStringLiteral("日本語"));
    EXPECT_EQ(QString::fromUtf8(LANGUAGES[10].name), QStringLiteral("Русский"));
}

TEST(Translations, EnglishTableIsCompleteAndUnique) {
    const LanguageTable& en = table_of("en");
    // The entry count and the number of distinct keys must both be 214. Adding or removing an
    // English text means changing both numbers.
    EXPECT_EQ(en.count, 214u);
    EXPECT_EQ(keys_of(en).size(), 214);
    // A key has at least two lower-case parts joined by dots: "engine.btn.stop" passes, while
    // "engine" and "Engine.btn" do not.
    static const QRegularExpression key_form(QStringLiteral("^[a-z0-9_]+(\\.[a-z0-9_]+)+$"));
    for (const QString& key : keys_of(en)) EXPECT_TRUE(key_form.match(key).hasMatch()) << key.toStdString();
}

TEST(Translations, ExactEnglishTexts) {
    EXPECT_EQ(english("wizard.welcome.subtitle"), QStringLiteral("Let\u2019s get you set up."));
    // A button shows the doubled ampersand as a single one; a lone one would be taken as a
    // keyboard mnemonic.
    EXPECT_EQ(english("update.btn.download"), QStringLiteral("Download && Install"));
    EXPECT_TRUE(english("wizard.welcome.desc").contains(QStringLiteral("Cinema\u00a04D,")));
    EXPECT_TRUE(english("settings.worldlabs.sub").contains(QStringLiteral("Cinema\u00a04D,")));
    EXPECT_EQ(english("wizard.step1.desc").count(QLatin1Char('\n')), 1);
    // Splitting gives one more part than there are line breaks, so 12 lines mean 11 breaks.
    EXPECT_EQ(english("setup.hint.houdini").split(QLatin1Char('\n')).size(), 12);
    EXPECT_EQ(english("wizard.privacy.desc").split(QLatin1Char('\n')).size(), 8);
    EXPECT_TRUE(english("settings.worldlabs.hint").contains(QLatin1String("/api-keys.")));
    EXPECT_EQ(english("main.dialog.caller_approval"),
              QStringLiteral(
                  "A Figma plug-in or a web page asks to use ComfyUI through Ostrevan Manager. Allow it?"));
    EXPECT_EQ(english("main.dialog.caller_approval_program"),
              QStringLiteral("A Figma plug-in or a web page in %1 asks to use ComfyUI through Ostrevan "
                             "Manager. Allow it?"));
    EXPECT_EQ(english("main.dialog.caller_approval_key"),
              QStringLiteral("It would use your ComfyUI API key."));
    EXPECT_EQ(english("engine.log.not_ours_keeps_running"),
              QStringLiteral("ComfyUI on port %1 was not started by Ostrevan and keeps running"));
    EXPECT_EQ(
        english("engine.error.port_busy"),
        QStringLiteral(
            "Port %1 is in use by another program. End the program that uses the port, or quit Ostrevan "
            "Manager and set \"port\" in the settings file %2."));
}

TEST(Translations, KeySetsPerLanguage) {
    const QSet<QString> en = keys_of(table_of("en"));
    const QSet<QString> de_missing = {"setup.info.dcc_actions", "setup.info.install_modes",
                                      "setup.btn.install_all"};
    // German lacks 3 of the 214 keys and each other translation lacks these and 5 more, which
    // leaves 211 and 206 entries. The comparison below is exact in both directions: translating
    // one of these keys also fails the test until it is taken off the list.
    QSet<QString> others_missing = de_missing;
    others_missing += QSet<QString>{"setup.info.install_eta", "setup.info.plugin_install_eta",
                                    "setup.label.ps", "setup.hint.ps", "wizard.label.ps"};
    for (const LanguageTable& t : TRANSLATIONS) {
        const QSet<QString> keys = keys_of(t);
        EXPECT_EQ(keys.size(), qsizetype(t.count)) << t.code << ": duplicate keys";
        EXPECT_TRUE((keys - en).isEmpty()) << t.code << ": keys unknown to English";
        const QSet<QString> expected_missing = std::strcmp(t.code, "en") == 0   ? QSet<QString>{}
                                               : std::strcmp(t.code, "de") == 0 ? de_missing
                                                                                : others_missing;
        EXPECT_EQ(sorted(en - keys), sorted(expected_missing)) << t.code;
        for (std::size_t i = 0; i < t.count; ++i)
            EXPECT_STRNE(t.entries[i].text, "") << t.code << " " << t.entries[i].key;
    }
}

// What must survive translation unchanged: variables, mnemonic escapes,
// example paths and code, and the line structure of several-line texts.
QStringList fixed_tokens(const QString& text) {
    // Paths and links must not end in sentence punctuation, so their last character is matched
    // separately: "~/.nuke/init.py, then" yields "~/.nuke/init.py" without the comma. Otherwise a
    // translation with different punctuation would seem to have lost the token.
    static const QRegularExpression token(QStringLiteral(
        R"(\{[A-Za-z0-9_]*\}|%[0-9]+|%[A-Z_]+%|\$[A-Z_]+|&&|~[/.][^\s,]*[^\s,.]|https?://\S+[A-Za-z/]|[A-Za-z0-9_]+@[a-z.]+[a-z]|\.uproject|custom_nodes|NUKE_PATH|import hou|hou\.expandString)"));
    QStringList out;
    for (auto it = token.globalMatch(text); it.hasNext();) out << it.next().captured();
    return out;
}

TEST(Translations, PlaceholdersAndStructureKeptInEveryLanguage) {
    const LanguageTable& en = table_of("en");
    for (const LanguageTable& t : TRANSLATIONS) {
        for (std::size_t i = 0; i < t.count; ++i) {
            const QString key = QString::fromUtf8(t.entries[i].key);
            const QString text = QString::fromUtf8(t.entries[i].text);
            const QString source = english(t.entries[i].key);
            // This asks only whether each token is present. How often placeholders and links occur
            // is compared in EveryTranslationHasTheEnglishShape.
            for (const QString& tok : fixed_tokens(source)) {
                EXPECT_TRUE(text.contains(tok))
                    << t.code << " " << key.toStdString() << " lacks " << tok.toStdString();
            }
            // A lone "&" would become a keyboard mnemonic in a button.
            const QString without_pairs = QString(text).replace(QLatin1String("&&"), QString());
            const QString en_without_pairs = QString(source).replace(QLatin1String("&&"), QString());
            // Doubled ampersands are removed first, so "Download && Install" counts as having
            // none. A text whose English has a lone ampersand is exempt.
            if (!en_without_pairs.contains(QLatin1Char('&'))) {
                EXPECT_FALSE(without_pairs.contains(QLatin1Char('&'))) << t.code << " " << key.toStdString();
            }
            EXPECT_EQ(text.count(QLatin1Char('\n')), source.count(QLatin1Char('\n')))
                << t.code << " " << key.toStdString();
        }
        (void)en;
    }
}

// What a reader is told or agrees to, beside the wording: the bullets, the
// values put in, and where the links lead.
struct TextShape {
    int bullets = 0;
    QStringList placeholders;
    QStringList links;
    // Compares member by member, and lists only match in the same order, which is why shape_of
    // sorts them.
    bool operator==(const TextShape&) const = default;
};

TextShape shape_of(const QString& text) {
    static const QRegularExpression placeholder(QStringLiteral(R"(\{[A-Za-z0-9_]*\}|%[0-9]+)"));
    // The href form comes first and takes in its whole quoted value, so an address inside it is
    // not counted a second time. A bare link may contain only the listed ASCII characters, so it
    // also ends at Japanese or Chinese punctuation that follows without a space.
    static const QRegularExpression link(QStringLiteral(
        R"re(href\s*=\s*"[^"]*"|https?://[A-Za-z0-9._~:/?#\[\]@!$&()*+,;=%-]*[A-Za-z0-9/])re"));
    TextShape shape;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString lead = line.trimmed();
        // Indentation is ignored, but a hyphen needs a space after it: of the lines "• a", "  - b"
        // and "-c", two count as bullets.
        if (lead.startsWith(QStringLiteral("\u2022")) || lead.startsWith(QLatin1String("- ")))
            ++shape.bullets;
    }
    for (auto it = placeholder.globalMatch(text); it.hasNext();) shape.placeholders << it.next().captured();
    for (auto it = link.globalMatch(text); it.hasNext();) shape.links << it.next().captured();
    // Word order differs between languages, so "%2 … %1" has to equal "%1 … %2". Repeats stay in
    // the list, so using a value twice instead of once still shows.
    shape.placeholders.sort();
    shape.links.sort();
    return shape;
}

std::string describe(const TextShape& s) {
    return std::to_string(s.bullets) + " bullets, placeholders [" +
           s.placeholders.join(QLatin1Char(' ')).toStdString() + "], links [" +
           s.links.join(QLatin1Char(' ')).toStdString() + "]";
}

TEST(Translations, EveryTranslationHasTheEnglishShape) {
    for (const LanguageTable& t : TRANSLATIONS) {
        for (std::size_t i = 0; i < t.count; ++i) {
            const TextShape expected = shape_of(english(t.entries[i].key));
            const TextShape got = shape_of(QString::fromUtf8(t.entries[i].text));
            EXPECT_TRUE(got == expected) << t.code << " " << t.entries[i].key << ": " << describe(got)
                                         << " instead of " << describe(expected);
        }
    }
    // The consent lists the same three kinds of data in every language.
    EXPECT_EQ(shape_of(english("wizard.privacy.desc")).bullets, 3);
}

TEST(Translations, CinemaFourDNeverSplitWhereEnglishKeepsItWhole) {
    for (const LanguageTable& t : TRANSLATIONS) {
        for (std::size_t i = 0; i < t.count; ++i) {
            const char* key = t.entries[i].key;
            // Only these two texts are held to the no-break space; the others are skipped.
            if (std::strcmp(key, "wizard.welcome.desc") != 0 &&
                std::strcmp(key, "settings.worldlabs.sub") != 0)
                continue;
            const QString text = QString::fromUtf8(t.entries[i].text);
            EXPECT_TRUE(text.contains(QStringLiteral("Cinema\u00a04D"))) << t.code << " " << key;
            // Needed beside the check above: a text that names the product twice, once with each
            // kind of space, passes that one and fails here.
            EXPECT_FALSE(text.contains(QStringLiteral("Cinema 4D"))) << t.code << " " << key;
        }
    }
}

TEST(Translations, TrFallsBackToEnglishThenTheKey) {
    LanguageGuard guard;
    // Relies on earlier tests in the same process having put the language back to English.
    EXPECT_EQ(current_language(), QStringLiteral("en"));
    EXPECT_EQ(tr(QStringLiteral("engine.btn.stop")), QStringLiteral("Stop"));

    init_language(QStringLiteral("de"));
    EXPECT_EQ(
        tr(QStringLiteral("setup.info.install_modes")),
        QStringLiteral("Use Re-Install All below to run a batch install for all configured applications."));
    // German has this key and French does not, so the same key shows a translation here and the
    // English fallback below.
    EXPECT_NE(tr(QStringLiteral("setup.info.plugin_install_eta")), english("setup.info.plugin_install_eta"));
    EXPECT_NE(tr(QStringLiteral("engine.btn.start")), english("engine.btn.start"));

    init_language(QStringLiteral("fr"));
    EXPECT_EQ(tr(QStringLiteral("setup.info.plugin_install_eta")), english("setup.info.plugin_install_eta"));

    for (const char* lang : {"en", "de", "ja", "pl"}) {
        init_language(QString::fromLatin1(lang));
        EXPECT_EQ(tr(QStringLiteral("no.such.key")), QStringLiteral("no.such.key")) << lang;
        EXPECT_EQ(tr(QString()), QString()) << lang;
    }
}

TEST(Translations, UnknownCodesSelectEnglish) {
    LanguageGuard guard;
    for (const char* code : {"DE", "", "xx", "de ", "en-US"}) {
        // Starting from Japanese proves that the unknown code itself brings English back, and that
        // the previous language does not simply stay.
        init_language(QStringLiteral("ja"));
        init_language(QString::fromLatin1(code));
        EXPECT_EQ(current_language(), QStringLiteral("en")) << code;
        EXPECT_EQ(tr(QStringLiteral("engine.btn.stop")), QStringLiteral("Stop")) << code;
    }
    // A valid code must still work after a run of unknown ones.
    init_language(QStringLiteral("ja"));
    EXPECT_EQ(current_language(), QStringLiteral("ja"));
}

// Every key that the program's sources pass to tr exists in English, so no
// label ever shows a dotted key.
TEST(Translations, EveryKeyUsedInTheSourcesExists) {
    const QSet<QString> en = keys_of(table_of("en"));
    // The lookbehind skips names that merely end in tr, such as str(, and calls through an object
    // or another scope; only the ostrevan:: prefix is let through. Keys built at run time are not
    // seen, since a string literal must follow. The raw string needs its own delimiter because the
    // pattern contains a parenthesis followed by a quote.
    static const QRegularExpression call(QStringLiteral(
        R"re((?<![A-Za-z0-9_:.>])(?:ostrevan::)?tr\(\s*(?:QStringLiteral\(|QLatin1String\(|u)?"([^"]*)")re"));
    int files = 0;
    int uses = 0;
    QDirIterator it(QStringLiteral(OSTREVAN_SOURCE_DIR "/manager"),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The table itself is left out, as its texts are not uses of a key.
        if (path.endsWith(QLatin1String("translations_table.cpp"))) continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = QString::fromUtf8(f.readAll());
        ++files;
        for (auto m = call.globalMatch(source); m.hasNext();) {
            const QString key = m.next().captured(1);
            ++uses;
            EXPECT_TRUE(en.contains(key)) << path.toStdString() << ": tr(\"" << key.toStdString() << "\")";
        }
    }
    // With a wrong source directory the loop would find nothing and the test would pass without
    // checking anything.
    EXPECT_GT(files, 0);
    EXPECT_GT(uses, 0);  // at least the path picker's texts
}

// Inside a QObject subclass an unqualified tr() is QObject::tr, which shows
// the dotted key itself; widget code therefore writes ostrevan::tr.
TEST(Translations, WidgetCodeCallsTheTableNotQObjectTr) {
    // Here a colon before tr rules the match out, so ostrevan::tr passes and only the unqualified
    // call is caught. The literal must also look like a dotted key, so tr("OK") is not reported.
    static const QRegularExpression bare(QStringLiteral(
        R"re((?<![A-Za-z0-9_:.>])tr\(\s*(?:QStringLiteral\(|QLatin1String\(|u)?"([a-z0-9_]+(?:\.[a-z0-9_]+)+)")re"));
    QDirIterator it(QStringLiteral(OSTREVAN_SOURCE_DIR "/manager"),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains(QLatin1String("/ui/"))) continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = QString::fromUtf8(f.readAll());
        for (auto m = bare.globalMatch(source); m.hasNext();) {
            // Not fatal, so one run lists every such call in the widget sources.
            ADD_FAILURE() << path.toStdString() << ": tr(\"" << m.next().captured(1).toStdString()
                          << "\") resolves to QObject::tr in a widget; write ostrevan::tr";
        }
    }
}

}  // namespace
}  // namespace ostrevan
