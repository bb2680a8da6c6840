#pragma once

// The application-wide style sheets. One is installed at start from the
// setting `theme`; pages add per-widget sheets of their own on top.

#include <QString>

#include <array>

namespace ostrevan {

extern const char* const DARK_STYLE;
extern const char* const MONO_STYLE;

struct ThemeEntry {
    const char* name;
    const char* style;
};

// In order; the first entry is the default.
extern const std::array<ThemeEntry, 2> THEMES;

// The sheet of the theme named exactly `name` (case matters); the first
// theme's sheet for any other name.
QString get_theme(const QString& name);

}  // namespace ostrevan
