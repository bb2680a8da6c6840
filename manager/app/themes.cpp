#include "manager/app/themes.h"

#include <QFile>

namespace ostrevan {

// The two style sheets are data, built into the program from
// manager/app/theme/<name>.qss.
//
// Rule order matters where two type selectors reach one widget: the later of
// two equal rules wins, so QMainWindow/QWidget comes first and QLabel after
// QToolTip.
//
// Qt draws no triangle from zero-sized borders, so the arrows are small
// built-in images in the sheets' colours; the spin box buttons, which a
// styled spin box would otherwise lose, get the same arrows. Menus (the
// tray's) get rules of their own so separators and disabled entries show.

const std::array<ThemeEntry, 2> THEMES = {{
    {"Dark", ":/ostrevan/theme/dark.qss"},
    {"Mono", ":/ostrevan/theme/mono.qss"},
}};

QString theme_style_sheet(const ThemeEntry& theme) {
    QFile file(QString::fromLatin1(theme.style_sheet));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString get_theme(const QString& name) {
    for (const ThemeEntry& theme : THEMES) {
        if (name == QLatin1String(theme.name)) return theme_style_sheet(theme);
    }
    return theme_style_sheet(THEMES.front());
}

}  // namespace ostrevan
