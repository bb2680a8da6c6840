/*
 * Checks the built-in theme sheets in two ways: as text, for lookup, rule order and image links,
 * and as painted widgets, for the colours a user sees. The widget tests put a sheet on a Themed
 * container, show it, change a marker, a status or the pointer position, and then read a pixel or
 * a palette colour. The container has to be shown before a pixel is read, since layout and styling
 * are settled by then.
 */
#include "manager/app/themes.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/style_markers.h"

#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// The sheet files as built in.
QString built_in_sheet(const char* resource) {
    QFile file(QString::fromLatin1(resource));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << resource;
    return QString::fromUtf8(file.readAll());
}

TEST(Themes, LookupIsExactWithDarkAsFallback) {
    const QString dark = built_in_sheet(":/ostrevan/theme/dark.qss");
    const QString mono = built_in_sheet(":/ostrevan/theme/mono.qss");
    // A resource that fails to open reads as an empty string, so the size checks keep the
    // comparisons below from passing on two empty sheets.
    ASSERT_GT(dark.size(), 5000);
    ASSERT_GT(mono.size(), 5000);
    struct Case {
        const char* name;
        const QString& expected;
    };
    // Only the exact spelling "Mono" selects the second sheet: a change of case or one trailing
    // space already falls back to dark.
    const Case cases[] = {
        {"", dark},     {"Dark", dark}, {"mono", dark}, {"MONO", dark},
        {"Mono ", dark}, {"42", dark},  {"Mono", mono},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_theme(QString::fromUtf8(c.name)), c.expected) << c.name;
    }
    ASSERT_EQ(THEMES.size(), 2u);
    EXPECT_STREQ(THEMES[0].name, "Dark");
    EXPECT_STREQ(THEMES[1].name, "Mono");
    EXPECT_NE(dark, mono);
}

TEST(Themes, BaseRuleComesFirstAndLabelAfterToolTip) {
    for (const ThemeEntry& theme : THEMES) {
        const QString sheet = theme_style_sheet(theme);
        const auto base = sheet.indexOf(QLatin1String("QMainWindow, QWidget {"));
        const auto tooltip = sheet.indexOf(QLatin1String("QToolTip {"));
        const auto label = sheet.indexOf(QLatin1String("\nQLabel {"));
        // The first brace of the sheet must belong to the base rule. The selector with its space
        // is 21 characters long, so a brace at 61 requires the rule at 40. Among equally specific
        // rules the later one wins, so a base rule further down could override others.
        EXPECT_EQ(base, sheet.indexOf(QLatin1Char('{')) - qsizetype(strlen("QMainWindow, QWidget "))) << theme.name;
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
            EXPECT_FALSE(QImage(m.captured(1)).isNull()) << theme.name << " " << m.captured(1).toStdString();
        }
        EXPECT_GE(images, 3) << theme.name;  // the combo box and both spin box arrows
    }
}

// A container with the theme's sheet, so the test leaves the application's
// own sheet alone. The rules cascade to children as they do from the app.
struct Themed {
    // An unknown name gives the dark sheet here, so a misspelt theme would quietly test Dark.
    // Widgets added to the layout become children of root, which deletes them and the layout.
    explicit Themed(const QString& theme) {
        root.setStyleSheet(get_theme(theme));
        root.resize(200, 120);
        layout = new QVBoxLayout(&root);
    }
    QWidget root;
    QVBoxLayout* layout;
};

QColor painted_pixel(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }

TEST(Themes, ButtonMarkerChangeTakesEffectAfterRepolish) {
    Themed themed(QStringLiteral("Dark"));
    auto* button = new QPushButton(QStringLiteral("Go"));
    button->setProperty("primary", true);
    themed.layout->addWidget(button);
    themed.root.show();
    // Taken after show(), when the layout has given the button its height. Four pixels from the
    // left edge stays clear of the centred caption.
    const QPoint inside(4, button->height() / 2);
    EXPECT_EQ(painted_pixel(button, inside).name(), "#d0d0d0");

    // The property alone does not re-style a polished widget.
    button->setProperty("primary", false);
    button->setProperty("danger", true);
    EXPECT_EQ(painted_pixel(button, inside).name(), "#d0d0d0");

    repolish(button);
    EXPECT_EQ(painted_pixel(button, inside).name(), "#aa3333");
    EXPECT_EQ(button->palette().color(QPalette::ButtonText).name(), "#ffffff");

    // No repolish follows, so the helper itself must re-style the button. With both markers off it
    // shows the plain button colour.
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
        {"Dark", "warn", "#cc9944"}, {"Mono", "warn", "#887744"}, {"Dark", "ok", "#66bb66"},
        {"Dark", "error", "#cc5555"}, {"Mono", "error", "#bb4444"}, {"Dark", "info", "#666666"},
        {"Mono", "info", "#6a6a6a"},
    };
    for (const Case& c : cases) {
        Themed themed(QString::fromUtf8(c.theme));
        auto* label = new StatusLabel(QStringLiteral("text"));
        themed.layout->addWidget(label);
        themed.root.show();
        // The label is already shown, so the status change must re-style a live widget.
        label->set_status(QString::fromUtf8(c.status));
        EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), c.colour) << c.theme << " " << c.status;
    }
}

TEST(Themes, CloseButtonTurnsRedUnderThePointerInBothThemes) {
    for (const ThemeEntry& theme : THEMES) {
        Themed themed(QString::fromLatin1(theme.name));
        auto* close = new QPushButton(QStringLiteral("x"));
        close->setObjectName(QStringLiteral("titlebar_close"));
        close->setFixedSize(30, 24);
        themed.layout->addWidget(close);
        themed.root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&themed.root));
        // The root is sampled, not the button, because the background behind a transparent button
        // is the root's.
        const QPoint inside = close->mapTo(&themed.root, QPoint(6, 12));
        // Transparent at rest: the window's background shows through.
        EXPECT_EQ(painted_pixel(&themed.root, inside).name(), painted_pixel(&themed.root, QPoint(2, 2)).name()) << theme.name;
        QTest::mouseMove(close, QPoint(15, 12));
        // The hover arrives through the event loop, so the test waits for it before sampling.
        ASSERT_TRUE(QTest::qWaitFor([&] { return close->underMouse(); }));
        EXPECT_EQ(painted_pixel(&themed.root, inside).name(), "#aa3333") << theme.name;
        // Moves the pointer off the button so the next theme's window does not start out hovered.
        QTest::mouseMove(&themed.root, QPoint(2, 2));
    }
}

}  // namespace
}  // namespace ostrevan
