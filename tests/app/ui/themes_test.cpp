/*
 * Checks how a theme's style sheet is put together from base rules, a palette of named values and
 * the theme's own rules, and what the result does to real widgets. The first tests work on text:
 * they look sheets up by name, compare each composed sheet with a whole one, and feed small faulty
 * parts to the composer. The later ones put a sheet on a container, show it and read back pixels
 * or palette colours. Those need a running QApplication and a platform that can show windows.
 */
#include "manager/app/themes.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"
#include "tests/support/theme_fixtures.h"

#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ostrevan {
namespace {

// A sheet's rules in order, read here on their own rather than by the
// loader, so that old and new sheets are read alike.
struct Rule {
    QString selector;          // white space collapsed
    QStringList declarations;  // "property: value", white space collapsed
};

std::vector<Rule> rules_of(const QString& sheet) {
    QString text = sheet;
    // Comments go first, since a brace or semicolon inside one would be read as part of a rule.
    text.remove(
        QRegularExpression(QStringLiteral(R"(/\*.*?\*/)"), QRegularExpression::DotMatchesEverythingOption));
    std::vector<Rule> rules;
    // Matches a selector and the block after it. Blocks must not be nested, which holds for Qt
    // style sheets.
    static const QRegularExpression block(QStringLiteral(R"(([^{}]+)\{([^}]*)\})"));
    for (const QRegularExpressionMatch& m : block.globalMatch(text)) {
        Rule rule{m.captured(1).simplified(), {}};
        for (const QString& part : m.captured(2).split(QLatin1Char(';'))) {
            // The last semicolon of a block leaves a blank piece behind it.
            if (part.trimmed().isEmpty()) continue;
            // Just the first colon separates name and value, so the colon in a value such as
            // "url(:/a/b.svg)" stays.
            rule.declarations.append(part.section(QLatin1Char(':'), 0, 0).trimmed() + QStringLiteral(": ") +
                                     part.section(QLatin1Char(':'), 1).simplified());
        }
        rules.push_back(rule);
    }
    return rules;
}

// Within one rule, declarations of one family ("border", "border-color")
// act in the order written; those of different families do not meet.
QStringList family_order(const QStringList& declarations, const QString& family) {
    QStringList out;
    for (const QString& d : declarations) {
        // The family is the name up to its first hyphen: "border-color: red" and "border: none"
        // both give "border".
        if (d.section(QLatin1Char(':'), 0, 0).section(QLatin1Char('-'), 0, 0) == family) out.append(d);
    }
    return out;
}

TEST(Themes, LookupIsExactWithDarkAsFallback) {
    const QString dark = theme_style_sheet(THEMES[0]);
    const QString mono = theme_style_sheet(THEMES[1]);
    // A sheet that failed to load would be short or empty, and two empty ones would pass the
    // comparisons below.
    ASSERT_GT(dark.size(), 5000);
    ASSERT_GT(mono.size(), 5000);
    struct Case {
        const char* name;
        const QString& expected;
    };
    // Case and blanks count: "MONO" and "Mono " are unknown names and so give the Dark sheet.
    const Case cases[] = {
        {"", dark},      {"Dark", dark}, {"mono", dark}, {"MONO", dark},
        {"Mono ", dark}, {"42", dark},   {"Mono", mono},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_theme(QString::fromUtf8(c.name)), c.expected) << c.name;
    }
    ASSERT_EQ(THEMES.size(), 2u);
    EXPECT_STREQ(THEMES[0].name, "Dark");
    EXPECT_STREQ(THEMES[1].name, "Mono");
    // If both sheets were the same, the table above could not tell a match from the fallback.
    EXPECT_NE(dark, mono);
}

TEST(Themes, BuiltInPartsFitTogether) {
    for (const ThemeEntry& theme : THEMES) {
        const ComposedSheet composed = compose_theme(theme);
        EXPECT_TRUE(composed.problems.isEmpty())
            << theme.name << ": " << composed.problems.join(QStringLiteral("; ")).toStdString();
        // A token starts with "@", so one left over was never filled.
        EXPECT_FALSE(composed.sheet.contains(QLatin1Char('@'))) << theme.name;
        // The plain getter gives the same text but no problems, which is why the check above goes
        // through compose_theme.
        EXPECT_EQ(theme_style_sheet(theme), composed.sheet) << theme.name;
    }
}

// The same rules as the whole sheets: each selector with the same
// declarations, those of one family in the same order, and the rules in the
// same order but for the theme's own rules that the base has no block for,
// which follow it (none of them meets a rule of equal weight it now comes
// after).
TEST(Themes, ComposedSheetsHoldTheRulesOfTheWholeSheets) {
    struct Case {
        const ThemeEntry& theme;
        // Selectors that moved to the end, in the order in which the composed sheet has them.
        QStringList following;
    };
    const Case cases[] = {
        {THEMES[0],
         {QStringLiteral("QGroupBox"), QStringLiteral("QPushButton[danger=\"true\"]:hover"),
          QStringLiteral("QScrollBar::handle:vertical:pressed"),
          QStringLiteral("QScrollBar::handle:horizontal:pressed")}},
        {THEMES[1], {QStringLiteral("QGroupBox"), QStringLiteral("QPushButton[danger=\"true\"]:hover")}},
    };
    static const QStringList families = {QStringLiteral("background"), QStringLiteral("border"),
                                         QStringLiteral("font"), QStringLiteral("padding"),
                                         QStringLiteral("margin")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme.name);
        const std::vector<Rule> before = rules_of(test::whole_theme_sheet(c.theme));
        const std::vector<Rule> after = rules_of(theme_style_sheet(c.theme));
        // Guards against an empty reading, with which the loops below would check nothing.
        ASSERT_GT(before.size(), 60u);
        // The expected order is the old one without the moved selectors, followed by those. With
        // A, QGroupBox, B and QGroupBox moved, it is A, B, QGroupBox.
        QStringList expected_order;
        for (const Rule& r : before) {
            if (!c.following.contains(r.selector)) expected_order.append(r.selector);
        }
        for (const QString& selector : c.following) {
            const auto found = std::find_if(before.begin(), before.end(),
                                            [&](const Rule& r) { return r.selector == selector; });
            // A listed selector that the whole sheet does not have is an error in the table, not
            // in the theme.
            ASSERT_NE(found, before.end()) << selector.toStdString();
            expected_order.append(selector);
        }
        QStringList order;
        for (const Rule& r : after) order.append(r.selector);
        // Comparing the full lists also catches a rule that was added, lost or doubled.
        EXPECT_EQ(order, expected_order);
        for (const Rule& old_rule : before) {
            const auto now = std::find_if(after.begin(), after.end(),
                                          [&](const Rule& r) { return r.selector == old_rule.selector; });
            ASSERT_NE(now, after.end()) << old_rule.selector.toStdString();
            QStringList old_sorted = old_rule.declarations;
            QStringList new_sorted = now->declarations;
            // Sorting compares what is declared regardless of order; the order that matters is
            // checked by family below.
            old_sorted.sort();
            new_sorted.sort();
            EXPECT_EQ(new_sorted, old_sorted) << old_rule.selector.toStdString();
            // Order counts within a family because a shorthand sets its parts again:
            // "border-color" written before "border" loses its effect.
            for (const QString& family : families) {
                EXPECT_EQ(family_order(now->declarations, family),
                          family_order(old_rule.declarations, family))
                    << old_rule.selector.toStdString() << " " << family.toStdString();
            }
        }
    }
}

// In the first case, "B, C" joins the base rule written over two lines, because selectors are
// matched with white space collapsed, and the base's spelling is kept. D has no base block and is
// appended. A name after "@" inside a comment is neither filled nor reported, and a missing last
// semicolon is supplied.
TEST(Themes, CompositionJoinsRulesFillsTokensAndNamesEveryFault) {
    struct Case {
        const char* what;
        const char* base;
        const char* palette;
        const char* own;
        const char* sheet;  // nullptr: not checked
        QStringList problems;
    };
    const Case cases[] = {
        {"joined, appended and filled",
         "/* @not-a-token */\nA {\n  x: @c;\n}\nB,\n  C { y: 1px }",
         "// a comment\n\nc = url(:/a/b.svg)   // after the value\nd=#000000",
         "B, C { z: @d; }\nD { w: 2px; }",
         "A {\n    x: url(:/a/b.svg);\n}\nB,\n  C {\n    y: 1px;\n    z: #000000;\n}\nD {\n    w: 2px;\n}\n",
         {}},
        {"same selector after a comment",
         "A { x: 1px; }",
         "",
         "/* A's own */ A { y: 2px; }",
         "A {\n    x: 1px;\n    y: 2px;\n}\n",
         {}},
        {"unknown token",
         "A { x: @gone; y: @gone; }",
         "",
         "",
         "A {\n    x: @gone;\n    y: @gone;\n}\n",
         {QStringLiteral("unknown token @gone")}},
        {"unknown token in own rules",
         "A { x: 1px; }",
         "",
         "A { y: @gone; }",
         nullptr,
         {QStringLiteral("unknown token @gone")}},
        {"unused token",
         "A { x: @c; }",
         "c = 1px\nspare = #123456",
         "",
         nullptr,
         {QStringLiteral("unused token @spare")}},
        {"token named twice",
         "A { x: @c; }",
         "c = 1px\nc = 2px",
         "",
         "A {\n    x: 1px;\n}\n",
         {QStringLiteral("palette names @c twice")}},
        {"palette line that does not read",
         "A { x: 1px; }",
         "c: #111111",
         "",
         nullptr,
         {QStringLiteral("palette line 1 does not read as \"name = value\": c: #111111")}},
        {"value left out",
         "A { x: 1px; }",
         "\nc =",
         "",
         nullptr,
         {QStringLiteral("palette line 2 does not read as \"name = value\": c =")}},
        {"own rule repeating a base property",
         "A { x: 1px; }",
         "",
         "A { x : 2px; }",
         nullptr,
         {QStringLiteral("own rules set x of \"A\", which the base sets already")}},
        {"two own blocks of one selector",
         "A { x: 1px; }",
         "",
         "B { y: 1px; }\nB { z: 1px; }",
         nullptr,
         {QStringLiteral("own rules have two blocks for \"B\"")}},
        {"block left open",
         "A { x: 1px;\nB { y: 1px; }",
         "",
         "",
         nullptr,
         {QStringLiteral("base: the block of \"A\" is left open")}},
        {"comment left open",
         "A { x: 1px; } /* B { y: 1px; }",
         "",
         "",
         "A {\n    x: 1px;\n}\n",
         {QStringLiteral("base: a comment is left open")}},
        {"text after the last block",
         "A { x: 1px; }",
         "",
         "B { y: 1px; } stray",
         nullptr,
         {QStringLiteral("own rules: text outside any block: stray")}},
    };
    for (const Case& c : cases) {
        const ComposedSheet composed = compose_style_sheet(
            QString::fromUtf8(c.base), QString::fromUtf8(c.palette), QString::fromUtf8(c.own));
        // The whole list is compared, so an extra or repeated message fails as well.
        EXPECT_EQ(composed.problems, c.problems) << c.what;
        if (c.sheet) {
            EXPECT_EQ(composed.sheet, QString::fromUtf8(c.sheet)) << c.what;
        }
    }
}

// Among rules of equal weight the later one wins, and a type selector also matches subclasses. A
// QWidget rule placed after the others would therefore override what they set for labels and
// buttons.
TEST(Themes, BaseRuleComesFirstAndLabelAfterToolTip) {
    for (const ThemeEntry& theme : THEMES) {
        const QString sheet = theme_style_sheet(theme);
        const auto base = sheet.indexOf(QLatin1String("QMainWindow, QWidget {"));
        const auto tooltip = sheet.indexOf(QLatin1String("QToolTip {"));
        // The line break before the name keeps this from finding a longer selector that ends in
        // "QLabel".
        const auto label = sheet.indexOf(QLatin1String("\nQLabel {"));
        // The first brace of the sheet must belong to this rule: stepping back from it by the
        // selector's 21 characters has to land on the selector's start.
        EXPECT_EQ(base, sheet.indexOf(QLatin1Char('{')) - qsizetype(strlen("QMainWindow, QWidget ")))
            << theme.name;
        EXPECT_GT(tooltip, base) << theme.name;
        EXPECT_GT(label, tooltip) << theme.name;
    }
}

TEST(Themes, EveryImageASheetNamesIsBuiltIn) {
    const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    for (const ThemeEntry& theme : THEMES) {
        int images = 0;
        for (const QRegularExpressionMatch& m : url.globalMatch(theme_style_sheet(theme))) {
            ++images;
            // QImage takes the path just as the sheet writes it and is null when nothing can be
            // loaded from there. In a sheet, such a path would merely leave the arrow undrawn.
            EXPECT_FALSE(QImage(m.captured(1)).isNull()) << theme.name << " " << m.captured(1).toStdString();
        }
        // Also fails when the pattern finds no image at all, in which case the loop would have
        // checked nothing.
        EXPECT_GE(images, 3) << theme.name;  // the combo box and both spin box arrows
    }
}

// A container with the theme's sheet, so the test leaves the application's
// own sheet alone. The rules cascade to children as they do from the app.
struct Themed {
    explicit Themed(const QString& theme) {
        root.setStyleSheet(get_theme(theme));
        root.resize(200, 120);
        layout = new QVBoxLayout(&root);
    }
    // Owns the layout and each widget added to it, which become its children. The tests therefore
    // create those with new and never delete them.
    QWidget root;
    QVBoxLayout* layout;
};

// Renders the widget with its children into an image. The point is in image pixels, which match
// widget coordinates at a device pixel ratio of 1.
QColor painted_pixel(QWidget* w, QPoint at) {
    return w->grab().toImage().pixelColor(at);
}

TEST(Themes, ButtonMarkerChangeTakesEffectAfterRepolish) {
    Themed themed(QStringLiteral("Dark"));
    auto* button = new QPushButton(QStringLiteral("Go"));
    // Set before the first show, so the first polish already sees it.
    button->setProperty("primary", true);
    themed.layout->addWidget(button);
    themed.root.show();
    // Near the left edge, clear of the centred text, so the pixel is plain background.
    const QPoint inside(4, button->height() / 2);
    EXPECT_EQ(painted_pixel(button, inside).name(), "#d0d0d0");

    // The property alone does not re-style a polished widget.
    button->setProperty("primary", false);
    button->setProperty("danger", true);
    // Qt matches property selectors when it polishes a widget, so the old colour stays although
    // both properties have changed.
    EXPECT_EQ(painted_pixel(button, inside).name(), "#d0d0d0");

    repolish(button);
    EXPECT_EQ(painted_pixel(button, inside).name(), "#aa3333");
    // The style sheet writes its text colour into the palette, where it can be read without
    // hitting a glyph's pixels.
    EXPECT_EQ(button->palette().color(QPalette::ButtonText).name(), "#ffffff");

    // Sets the property and styles the button again in one step. With both markers now false, the
    // plain button colour shows.
    set_style_marker(button, "danger", false);
    EXPECT_EQ(painted_pixel(button, inside).name(), "#252525");
}

TEST(Themes, StatusLabelColoursFollowTheTheme) {
    struct Case {
        const char* theme;
        const char* status;
        const char* colour;
    };
    const Case cases[] = {
        {"Dark", "warn", "#cc9944"},  {"Mono", "warn", "#887744"},  {"Dark", "ok", "#66bb66"},
        {"Dark", "error", "#cc5555"}, {"Mono", "error", "#bb4444"}, {"Dark", "info", "#666666"},
        {"Mono", "info", "#6a6a6a"},
    };
    for (const Case& c : cases) {
        Themed themed(QString::fromUtf8(c.theme));
        auto* label = new StatusLabel(QStringLiteral("text"));
        themed.layout->addWidget(label);
        themed.root.show();
        // Called after the label is shown, so the colour must change without a repolish by the
        // test.
        label->set_status(QString::fromUtf8(c.status));
        // The palette is read because smoothed text has few pixels in its exact colour.
        EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), c.colour)
            << c.theme << " " << c.status;
    }
}

TEST(Themes, CloseButtonTurnsRedUnderThePointerInBothThemes) {
    for (const ThemeEntry& theme : THEMES) {
        Themed themed(QString::fromLatin1(theme.name));
        auto* close = new QPushButton(QStringLiteral("x"));
        close->setObjectName(QStringLiteral("titlebar_close"));
        // A fixed size makes the points below certain to lie inside the button.
        close->setFixedSize(30, 24);
        themed.layout->addWidget(close);
        themed.root.show();
        // Pointer events need a window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&themed.root));
        // The window is grabbed rather than the button, since a transparent button shows what its
        // parent paints, so the point is mapped to the window.
        const QPoint inside = close->mapTo(&themed.root, QPoint(6, 12));
        // Transparent at rest: the window's background shows through.
        EXPECT_EQ(painted_pixel(&themed.root, inside).name(),
                  painted_pixel(&themed.root, QPoint(2, 2)).name())
            << theme.name;
        QTest::mouseMove(close, QPoint(15, 12));
        // The move arrives through the event loop, so the hover state is waited for before
        // painting.
        ASSERT_TRUE(QTest::qWaitFor([&] { return close->underMouse(); }));
        EXPECT_EQ(painted_pixel(&themed.root, inside).name(), "#aa3333") << theme.name;
        // Takes the pointer off the button again, so the next theme does not start with it
        // hovered.
        QTest::mouseMove(&themed.root, QPoint(2, 2));
    }
}

}  // namespace
}  // namespace ostrevan
