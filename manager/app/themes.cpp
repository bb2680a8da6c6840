/*
 * Builds each theme's Qt style sheet from built-in resources and serves it by theme name. Text is
 * cut into blocks, the theme's own blocks are merged into the shared ones, the result is written
 * out again, and only then are the @tokens replaced by palette values. Faults in the parts never
 * stop the work: they collect as text lines beside a sheet made from whatever could be read. The
 * sheets of the listed themes are composed together on first request and kept for the run, and
 * that is when their problems reach the log.
 */
#include "manager/app/themes.h"

#include "manager/app/logging.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QSet>

#include <tuple>

namespace ostrevan {

const std::array<ThemeEntry, 2> THEMES = {{
    {"Dark", ":/ostrevan/theme/dark.palette", ":/ostrevan/theme/dark_only.qss"},
    {"Mono", ":/ostrevan/theme/mono.palette", ":/ostrevan/theme/mono_only.qss"},
}};

// A later rule of equal weight wins, so the order is part of the look.
const std::array<const char*, 12> THEME_BASE_SHEETS = {
    ":/ostrevan/theme/base.qss",
    ":/ostrevan/theme/pages/setup.qss",
    ":/ostrevan/theme/pages/setup_wizard.qss",
    ":/ostrevan/theme/pages/engine.qss",
    ":/ostrevan/theme/pages/update_banner.qss",
    ":/ostrevan/theme/pages/updates.qss",
    ":/ostrevan/theme/pages/balance.qss",
    ":/ostrevan/theme/pages/account.qss",
    ":/ostrevan/theme/pages/spotlight.qss",
    ":/ostrevan/theme/pages/local_workflow_card.qss",
    ":/ostrevan/theme/pages/mapping_editor.qss",
    ":/ostrevan/theme/pages/workflows.qss",
};

namespace {

// One rule of a sheet. The declarations keep their written order, which matters because a later
// declaration of the same property overrides an earlier one.
struct Block {
    QString selector;          // as written, trimmed
    QStringList declarations;  // "name: value", trimmed, without the ';'
};

// Cuts at the first colon only, so "image: url(:/a.svg)" gives "image" although the value has a
// colon too.
QString property_of(const QString& declaration) {
    return declaration.section(QLatin1Char(':'), 0, 0).trimmed();
}

// Nothing is put in a comment's place, so the text on its two sides joins directly. When a comment
// is left open, the text before it is kept and the rest is dropped.
QString without_comments(const QString& text, const QString& what, QStringList* problems) {
    QString out;
    qsizetype from = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1String("/*"), from);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1String("*/"), open + 2);
        out += QStringView(text).mid(from, open - from);
        if (close < 0) {
            problems->append(what + QStringLiteral(": a comment is left open"));
            return out;
        }
        from = close + 2;
    }
    out += QStringView(text).mid(from);
    return out;
}

// A plain scan for braces and semicolons that knows neither quotes nor nesting, so a value must
// not contain these characters. Whatever stands between one '}' and the next '{' becomes the
// selector.
QList<Block> blocks_of(const QString& raw, const QString& what, QStringList* problems) {
    const QString text = without_comments(raw, what, problems);
    QList<Block> blocks;
    qsizetype from = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), from);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
        Block block{text.mid(from, open - from).trimmed(), {}};
        // Another '{' before the next '}' means this block was never closed: "A { x: 1; B { y: 2;
        // }" reports A. Where A should end is unknown, so parsing stops and only the blocks before
        // it are returned.
        if (close < 0 || text.mid(open + 1, close - open - 1).contains(QLatin1Char('{'))) {
            problems->append(what + QStringLiteral(": the block of \"") + block.selector +
                             QStringLiteral("\" is left open"));
            return blocks;
        }
        // The last ';' of a block leaves an empty part after it, which is skipped.
        for (const QString& part : text.mid(open + 1, close - open - 1).split(QLatin1Char(';'))) {
            if (!part.trimmed().isEmpty()) block.declarations.append(part.trimmed());
        }
        blocks.append(block);
        from = close + 1;
    }
    if (!text.mid(from).trimmed().isEmpty()) {
        problems->append(what + QStringLiteral(": text outside any block: ") + text.mid(from).trimmed());
    }
    return blocks;
}

// The palette's tokens in the order they are written.
QList<std::pair<QString, QString>> tokens_of(const QString& palette, QStringList* problems) {
    // The value is matched lazily and a trailing comment needs white space before its slashes:
    // "accent = #fff // note" gives "#fff", while "a//b" stays whole.
    static const QRegularExpression line_rule(
        QStringLiteral(R"(^([a-z][a-z0-9-]*)\s*=\s*(\S(?:.*?\S)?)(?:\s+//.*)?$)"));
    QList<std::pair<QString, QString>> tokens;
    QSet<QString> seen;
    const QStringList lines = palette.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//"))) continue;
        const QRegularExpressionMatch m = line_rule.match(line);
        if (!m.hasMatch()) {
            problems->append(
                QStringLiteral("palette line %1 does not read as \"name = value\": %2").arg(i + 1).arg(line));
            continue;
        }
        // The first value of a repeated name stays in force; the later line is only reported.
        if (seen.contains(m.captured(1))) {
            problems->append(QStringLiteral("palette names @%1 twice").arg(m.captured(1)));
            continue;
        }
        seen.insert(m.captured(1));
        tokens.append({m.captured(1), m.captured(2)});
    }
    return tokens;
}

void write_block(const Block& block, QString* out) {
    *out += block.selector + QStringLiteral(" {\n");
    for (const QString& declaration : block.declarations)
        *out += QStringLiteral("    ") + declaration + QStringLiteral(";\n");
    *out += QStringLiteral("}\n");
}

// An unreadable resource yields empty text and a problem line, so the caller composes with the
// remaining parts.
QString read_resource(const char* resource, QStringList* problems) {
    QFile file(QString::fromLatin1(resource));
    if (!file.open(QIODevice::ReadOnly)) {
        problems->append(QStringLiteral("cannot read ") + QString::fromLatin1(resource));
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace

ComposedSheet compose_style_sheet(const QString& base, const QString& palette, const QString& own_rules) {
    ComposedSheet result;
    QStringList& problems = result.problems;
    QList<Block> blocks = blocks_of(base, QStringLiteral("base"), &problems);
    const QList<Block> own = blocks_of(own_rules, QStringLiteral("own rules"), &problems);

    // Selectors compare with their white space collapsed, so a group may
    // wrap its lines differently in the two files.
    QHash<QString, qsizetype> base_index;
    // insert replaces an earlier entry, so a selector that the base has twice points to its last
    // block, the one that wins in the cascade.
    for (qsizetype i = 0; i < blocks.size(); ++i) base_index.insert(blocks[i].selector.simplified(), i);
    QSet<QString> own_seen;
    // Kept apart from the base blocks so that the positions in base_index stay valid.
    QList<Block> appended;
    for (const Block& block : own) {
        const QString key = block.selector.simplified();
        if (own_seen.contains(key)) {
            problems.append(QStringLiteral("own rules have two blocks for \"") + block.selector +
                            QStringLiteral("\""));
        }
        own_seen.insert(key);
        const auto at = base_index.constFind(key);
        if (at == base_index.constEnd()) {
            appended.append(block);
            continue;
        }
        Block& joined = blocks[*at];
        QSet<QString> properties;
        for (const QString& declaration : joined.declarations) properties.insert(property_of(declaration));
        for (const QString& declaration : block.declarations) {
            // The clash is reported, yet the declaration is still added. Coming later in the
            // block, it overrides the base's value.
            if (properties.contains(property_of(declaration))) {
                problems.append(QStringLiteral("own rules set ") + property_of(declaration) +
                                QStringLiteral(" of \"") + block.selector +
                                QStringLiteral("\", which the base sets already"));
            }
            joined.declarations.append(declaration);
        }
    }
    QString sheet;
    for (const Block& block : blocks) write_block(block, &sheet);
    for (const Block& block : appended) write_block(block, &sheet);

    const QList<std::pair<QString, QString>> tokens = tokens_of(palette, &problems);
    QHash<QString, QString> value_of;
    for (const auto& [name, value] : tokens) value_of.insert(name, value);
    QSet<QString> used;
    // The name is matched greedily, so "@accent-hover" is one token and not "@accent" followed by
    // "-hover".
    static const QRegularExpression token_rule(QStringLiteral("@([a-z][a-z0-9-]*)"));
    qsizetype from = 0;
    // Matches come from the merged text, not from the result, so an @name inside a palette value
    // is not replaced in turn. For "color: @fg;" the match spans 7 to 10: "color: " is copied,
    // then the value, and the ";" follows with the tail after the loop.
    for (const QRegularExpressionMatch& m : token_rule.globalMatch(sheet)) {
        result.sheet += QStringView(sheet).mid(from, m.capturedStart() - from);
        from = m.capturedEnd();
        const auto value = value_of.constFind(m.captured(1));
        if (value == value_of.constEnd()) {
            // A token used in many places is reported once; its name stays in the sheet as
            // written.
            if (!problems.contains(QStringLiteral("unknown token @") + m.captured(1))) {
                problems.append(QStringLiteral("unknown token @") + m.captured(1));
            }
            result.sheet += m.captured(0);
            continue;
        }
        used.insert(m.captured(1));
        result.sheet += *value;
    }
    result.sheet += QStringView(sheet).mid(from);
    // Walks the list rather than the hash, so the reports follow the palette's order. A token that
    // occurs only in comments counts as unused, since those are gone by now.
    for (const auto& token : tokens) {
        if (!used.contains(token.first)) problems.append(QStringLiteral("unused token @") + token.first);
    }
    return result;
}

ComposedSheet compose_theme(const ThemeEntry& theme) {
    QStringList read_problems;
    // One blank line between two files, as between two sections of a file.
    QStringList parts;
    // The sheets are joined before they are parsed, so a comment or block left open in one can
    // swallow rules of the sheets after it.
    for (const char* sheet : THEME_BASE_SHEETS) parts.append(read_resource(sheet, &read_problems));
    const QString base = parts.join(QLatin1Char('\n'));
    const QString palette = read_resource(theme.palette, &read_problems);
    const QString own = read_resource(theme.own_rules, &read_problems);
    ComposedSheet composed = compose_style_sheet(base, palette, own);
    composed.problems = read_problems + composed.problems;
    return composed;
}

QString theme_style_sheet(const ThemeEntry& theme) {
    // The first call composes every theme, whichever was asked for; the language makes this
    // initialisation run once even with several threads.
    static const std::array<QString, std::tuple_size_v<decltype(THEMES)>> sheets = [] {
        std::array<QString, std::tuple_size_v<decltype(THEMES)>> all;
        for (size_t i = 0; i < THEMES.size(); ++i) {
            ComposedSheet composed = compose_theme(THEMES[i]);
            for (const QString& problem : composed.problems) {
                log_warning("ostrevan.theme",
                            QString::fromLatin1(THEMES[i].name) + QStringLiteral(" theme: ") + problem);
            }
            all[i] = composed.sheet;
        }
        return all;
    }();
    for (size_t i = 0; i < THEMES.size(); ++i) {
        // Entries are recognised by address, not by name. A copy of an entry is therefore composed
        // anew on each call, and its problems are not logged.
        if (&theme == &THEMES[i]) return sheets[i];
    }
    return compose_theme(theme).sheet;
}

QString get_theme(const QString& name) {
    for (const ThemeEntry& theme : THEMES) {
        // The loop variable must stay a reference into THEMES for the kept sheet to be found.
        if (name == QLatin1String(theme.name)) return theme_style_sheet(theme);
    }
    return theme_style_sheet(THEMES.front());
}

}  // namespace ostrevan
