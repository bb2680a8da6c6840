#pragma once

// The application-wide style sheets. One is installed at start from the
// setting `theme`; pages add per-widget sheets of their own on top.

#include <QString>

#include <array>

namespace ostrevan {

struct ThemeEntry {
    const char* name;
    const char* style_sheet;  // the built-in resource that holds it
};

// In order; the first entry is the default.
extern const std::array<ThemeEntry, 2> THEMES;

// The sheet of the theme named exactly `name` (case matters); the first
// theme's sheet for any other name.
QString get_theme(const QString& name);
// The sheet's text.
QString theme_style_sheet(const ThemeEntry& theme);

}  // namespace ostrevan
