#pragma once

// The application-wide style sheets. One is installed at start from the
// setting `theme`; pages add per-widget sheets of their own on top.
//
// A theme's sheet is put together from built-in files: the rules both
// themes share (theme/base.qss, with @tokens for what differs), the theme's
// values of those tokens (theme/<name>.palette) and the rules only that
// theme has (theme/<name>_only.qss).

#include <QString>
#include <QStringList>

#include <array>

namespace ostrevan {

struct ThemeEntry {
    const char* name;
    const char* palette;    // the built-in resource of its token values
    const char* own_rules;  // the built-in resource of its own rules
};

// In order; the first entry is the default.
extern const std::array<ThemeEntry, 2> THEMES;
// The built-in resources of the rules both themes share, in the order they
// are put together: the general rules, then each page's.
extern const std::array<const char*, 12> THEME_BASE_SHEETS;

// The sheet of the theme named exactly `name` (case matters); the first
// theme's sheet for any other name.
QString get_theme(const QString& name);
// The theme's sheet, put together once and then kept.
QString theme_style_sheet(const ThemeEntry& theme);

struct ComposedSheet {
    QString sheet;
    // What is wrong with the parts, one line each: an unknown or unused
    // token, a palette line that does not read, an own rule that repeats a
    // property the base block sets already, a block left open. Empty when
    // the parts fit.
    QStringList problems;
};

// Puts a sheet together. Comments are dropped. Each block of `own_rules`
// whose selector `base` has joins that block, so it keeps the block's place
// in the cascade; the others follow the base in their order. Then every
// @token takes its value from `palette` ("name = value" lines; blank lines
// and lines starting with "//" are skipped, as is a "//" comment after the
// value).
ComposedSheet compose_style_sheet(const QString& base, const QString& palette, const QString& own_rules);
// compose_style_sheet over the built-in files of `theme`, read afresh.
ComposedSheet compose_theme(const ThemeEntry& theme);

}  // namespace ostrevan
