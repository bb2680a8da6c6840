#include "manager/app/themes.h"

namespace ostrevan {

// Rule order matters where two type selectors reach one widget: the later of
// two equal rules wins, so QMainWindow/QWidget comes first and QLabel after
// QToolTip.
//
// Qt draws no triangle from zero-sized borders, so the arrows are small
// built-in images in the sheets' colours; the spin box buttons, which a
// styled spin box would otherwise lose, get the same arrows. Menus (the
// tray's) get rules of their own so separators and disabled entries show.

// The spin box buttons' place, the same in both sheets.
#define SPIN_BOX_BUTTONS \
    "QSpinBox::up-button, QSpinBox::down-button {\n" \
    "    subcontrol-origin: border;\n" \
    "    width: 18px;\n" \
    "    border: none;\n" \
    "    background: transparent;\n" \
    "}\n" \
    "QSpinBox::up-button {\n" \
    "    subcontrol-position: top right;\n" \
    "}\n" \
    "QSpinBox::down-button {\n" \
    "    subcontrol-position: bottom right;\n" \
    "}\n"

const char* const DARK_STYLE = R"QSS(
QMainWindow, QWidget {
    background-color: #111111;
    color: #d0d0d0;
    font-family: "General Sans", "SF Pro Display", "Segoe UI", system-ui, sans-serif;
    font-size: 12px;
}
#titlebar {
    background-color: #111111;
}
#titlebar_btn {
    background: transparent;
    border: none;
    border-radius: 6px;
    color: #666666;
    font-size: 16px;
    font-weight: bold;
    padding: 0px;
}
#titlebar_btn:hover {
    background: #252525;
    color: #cccccc;
}
#titlebar_close {
    background: transparent;
    border: none;
    border-radius: 6px;
    color: #666666;
    font-size: 15px;
    padding: 0px;
}
#titlebar_close:hover {
    background: #aa3333;
    color: #ffffff;
}
#sidebar_col {
    background-color: #111111;
    border-right: 1px solid #1e1e1e;
}
#sidebar {
    background: transparent;
}
#app_root {
    background-color: #111111;
}
QScrollArea {
    border: none;
    background: transparent;
}
QStatusBar {
    background-color: #111111;
    border-top: 1px solid #1e1e1e;
    color: #555555;
    font-size: 10px;
    padding: 4px 8px;
}
QStatusBar::item {
    border: none;
}
QToolTip {
    background-color: #1a1a1a;
    color: #d0d0d0;
    border: 1px solid #404040;
    border-radius: 4px;
    padding: 6px 10px;
    font-size: 11px;
}
QLabel {
    background: transparent;
}
QLineEdit, QSpinBox {
    background-color: #0d0d0d;
    border: 1px solid #2a2a2a;
    border-radius: 4px;
    padding: 7px 10px;
    color: #d0d0d0;
    font-size: 12px;
    selection-background-color: #3a3a3a;
}
QLineEdit:focus, QSpinBox:focus {
    border-color: #505050;
}
QLineEdit:disabled, QSpinBox:disabled {
    color: #555555;
    background-color: #111111;
}
QTextEdit {
    background-color: #0d0d0d;
    border: 1px solid #2a2a2a;
    border-radius: 4px;
    color: #b0b0b0;
    font-family: "SF Mono", "Menlo", "Consolas", monospace;
    font-size: 11px;
    padding: 8px;
    selection-background-color: #3a3a3a;
}
QGroupBox {
    background: transparent;
    border: none;
    border-radius: 0px;
    margin-top: 10px;
    padding: 24px 0px 8px 0px;
    font-weight: bold;
    font-size: 12px;
    color: #d0d0d0;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 0px;
    padding: 0px;
    color: #e0e0e0;
}
QComboBox {
    background-color: #1a1a1a;
    border: 1px solid #2a2a2a;
    border-radius: 4px;
    padding: 4px 28px 4px 8px;
    color: #aaaaaa;
    font-size: 12px;
    min-height: 22px;
}
QComboBox:hover {
    border-color: #444444;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 22px;
    border-left: 1px solid #2a2a2a;
    border-top-right-radius: 4px;
    border-bottom-right-radius: 4px;
    background: transparent;
}
QComboBox::down-arrow {
    image: url(:/ostrevan/theme/arrow_down_666666.svg);
    width: 8px;
    height: 5px;
}
)QSS" SPIN_BOX_BUTTONS R"QSS(QSpinBox::up-arrow {
    image: url(:/ostrevan/theme/arrow_up_666666.svg);
    width: 8px;
    height: 5px;
}
QSpinBox::down-arrow {
    image: url(:/ostrevan/theme/arrow_down_666666.svg);
    width: 8px;
    height: 5px;
}
QMenu {
    background-color: #1a1a1a;
    border: 1px solid #333333;
    padding: 4px 0px;
}
QMenu::item {
    background: transparent;
    color: #d0d0d0;
    padding: 5px 18px;
}
QMenu::item:selected {
    background-color: #252525;
}
QMenu::item:disabled {
    color: #555555;
}
QMenu::separator {
    height: 1px;
    background: #2a2a2a;
    margin: 4px 8px;
}
QComboBox QAbstractItemView {
    background-color: #1a1a1a;
    border: 1px solid #333333;
    color: #aaaaaa;
    selection-background-color: #252525;
    selection-color: #e0e0e0;
    outline: none;
}
QCheckBox {
    color: #666666;
    font-size: 11px;
    spacing: 6px;
}
QCheckBox::indicator {
    width: 13px;
    height: 13px;
    border: 1px solid #3a3a3a;
    border-radius: 3px;
    background-color: #1a1a1a;
}
QCheckBox::indicator:checked {
    background-color: #d0d0d0;
    border-color: #d0d0d0;
}
QCheckBox::indicator:hover {
    border-color: #666666;
}
QProgressBar {
    background-color: #1a1a1a;
    border: 1px solid #2a2a2a;
    border-radius: 3px;
    height: 6px;
}
QProgressBar::chunk {
    background-color: #d0d0d0;
    border-radius: 2px;
}
QPushButton {
    background-color: #252525;
    border: 1px solid #333333;
    border-radius: 4px;
    padding: 7px 18px;
    color: #d0d0d0;
    font-weight: 600;
    font-size: 12px;
}
QPushButton:hover {
    background-color: #303030;
    border-color: #444444;
}
QPushButton:pressed {
    background-color: #3a3a3a;
}
QPushButton:disabled {
    background-color: #1a1a1a;
    border-color: #222222;
    color: #444444;
}
QPushButton[primary="true"] {
    background-color: #d0d0d0;
    border: none;
    color: #111111;
}
QPushButton[primary="true"]:hover {
    background-color: #e8e8e8;
}
QPushButton[primary="true"]:pressed {
    background-color: #ffffff;
}
QPushButton[primary="true"]:disabled {
    background-color: #333333;
    color: #555555;
}
QPushButton[danger="true"] {
    background-color: #aa3333;
    border: none;
    color: #ffffff;
}
QPushButton[danger="true"]:hover {
    background-color: #cc4444;
}
QLabel[status="ok"] {
    color: #66bb66;
}
QLabel[status="error"] {
    color: #cc5555;
}
QLabel[status="warn"] {
    color: #cc9944;
}
QLabel[status="info"] {
    color: #666666;
}
QScrollBar:vertical {
    background: #111111;
    width: 10px;
    margin: 0px;
    border: none;
}
QScrollBar::handle:vertical {
    background: #3a3a3a;
    min-height: 30px;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover {
    background: #505050;
}
QScrollBar::handle:vertical:pressed {
    background: #606060;
}
QScrollBar:horizontal {
    background: #1a1a1a;
    height: 10px;
    margin: 0px;
    border: none;
}
QScrollBar::handle:horizontal {
    background: #3a3a3a;
    min-width: 30px;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover {
    background: #505050;
}
QScrollBar::handle:horizontal:pressed {
    background: #606060;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
    border: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical,
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: none;
}
)QSS";

const char* const MONO_STYLE = R"QSS(
QMainWindow, QWidget {
    background-color: #080808;
    color: #f0f0f0;
    font-family: "General Sans", "SF Pro Display", "Segoe UI", system-ui, sans-serif;
    font-size: 12px;
}
#titlebar {
    background-color: #040404;
    border-bottom: 1px solid #181818;
}
#titlebar_btn {
    background: transparent;
    border: none;
    border-radius: 6px;
    color: #444444;
    font-size: 12px;
    font-weight: bold;
    padding: 0px;
}
#titlebar_btn:hover {
    background: #181818;
    color: #aaaaaa;
}
#titlebar_close {
    background: transparent;
    border: none;
    border-radius: 6px;
    color: #444444;
    font-size: 11px;
    padding: 0px;
}
#titlebar_close:hover {
    background: #aa3333;
    color: #ffffff;
}
#sidebar_col {
    background-color: #040404;
    border-right: 1px solid #181818;
}
#sidebar {
    background: transparent;
}
#app_root {
    background-color: #080808;
}
QScrollArea {
    border: none;
    background: transparent;
}
QStatusBar {
    background-color: #040404;
    border-top: 1px solid #181818;
    color: #333333;
    font-size: 10px;
    padding: 4px 8px;
}
QStatusBar::item {
    border: none;
}
QToolTip {
    background-color: #0c0c0c;
    color: #f0f0f0;
    border: 1px solid #303030;
    border-radius: 2px;
    padding: 6px 10px;
    font-size: 11px;
}
QLabel {
    background: transparent;
}
QLineEdit, QSpinBox {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    border-radius: 2px;
    padding: 7px 10px;
    color: #f0f0f0;
    font-size: 12px;
    selection-background-color: #2a2a2a;
}
QLineEdit:focus, QSpinBox:focus {
    border-color: #666666;
}
QLineEdit:disabled, QSpinBox:disabled {
    color: #3a3a3a;
    background-color: #0a0a0a;
}
QTextEdit {
    background-color: #050505;
    border: 1px solid #1e1e1e;
    border-radius: 2px;
    color: #666666;
    font-family: "SF Mono", "Menlo", "Consolas", monospace;
    font-size: 11px;
    padding: 8px;
    selection-background-color: #1e1e1e;
}
QGroupBox {
    background-color: #0c0c0c;
    border: 1px solid #282828;
    border-radius: 3px;
    margin-top: 14px;
    padding: 28px 16px 16px 16px;
    font-weight: 700;
    font-size: 10px;
    color: #444444;
    letter-spacing: 0.1em;
    text-transform: uppercase;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 14px;
    padding: 0px 6px;
    color: #444444;
}
QComboBox {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    border-radius: 2px;
    padding: 4px 28px 4px 8px;
    color: #888888;
    font-size: 12px;
    min-height: 22px;
}
QComboBox:hover {
    border-color: #505050;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 22px;
    border-left: 1px solid #2c2c2c;
    border-top-right-radius: 2px;
    border-bottom-right-radius: 2px;
    background: transparent;
}
QComboBox::down-arrow {
    image: url(:/ostrevan/theme/arrow_down_555555.svg);
    width: 8px;
    height: 5px;
}
)QSS" SPIN_BOX_BUTTONS R"QSS(QSpinBox::up-arrow {
    image: url(:/ostrevan/theme/arrow_up_555555.svg);
    width: 8px;
    height: 5px;
}
QSpinBox::down-arrow {
    image: url(:/ostrevan/theme/arrow_down_555555.svg);
    width: 8px;
    height: 5px;
}
QMenu {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    padding: 4px 0px;
}
QMenu::item {
    background: transparent;
    color: #f0f0f0;
    padding: 5px 18px;
}
QMenu::item:selected {
    background-color: #161616;
}
QMenu::item:disabled {
    color: #3a3a3a;
}
QMenu::separator {
    height: 1px;
    background: #1e1e1e;
    margin: 4px 8px;
}
QComboBox QAbstractItemView {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    color: #888888;
    selection-background-color: #161616;
    selection-color: #f0f0f0;
    outline: none;
}
QCheckBox {
    color: #444444;
    font-size: 11px;
    spacing: 6px;
}
QCheckBox::indicator {
    width: 13px;
    height: 13px;
    border: 1px solid #2c2c2c;
    border-radius: 1px;
    background: transparent;
}
QCheckBox::indicator:checked {
    background-color: #f0f0f0;
    border-color: #f0f0f0;
}
QCheckBox::indicator:hover {
    border-color: #555555;
}
QProgressBar {
    background-color: #0c0c0c;
    border: 1px solid #1e1e1e;
    border-radius: 1px;
    height: 6px;
}
QProgressBar::chunk {
    background-color: #f0f0f0;
    border-radius: 0px;
}
QPushButton {
    background: transparent;
    border: 1px solid #2c2c2c;
    border-radius: 2px;
    padding: 7px 18px;
    color: #888888;
    font-weight: 600;
    font-size: 12px;
}
QPushButton:hover {
    border-color: #606060;
    color: #f0f0f0;
}
QPushButton:pressed {
    background-color: #141414;
}
QPushButton:disabled {
    border-color: #181818;
    color: #2e2e2e;
}
QPushButton[primary="true"] {
    background-color: #f0f0f0;
    border: none;
    color: #080808;
    font-weight: 700;
}
QPushButton[primary="true"]:hover {
    background-color: #ffffff;
}
QPushButton[primary="true"]:pressed {
    background-color: #cccccc;
}
QPushButton[primary="true"]:disabled {
    background-color: #1e1e1e;
    color: #3a3a3a;
}
QPushButton[danger="true"] {
    background: transparent;
    border: 1px solid #5a2020;
    color: #bb4444;
}
QPushButton[danger="true"]:hover {
    border-color: #aa3333;
    color: #ee5555;
}
QLabel[status="ok"] {
    color: #66bb66;
}
QLabel[status="error"] {
    color: #bb4444;
}
QLabel[status="warn"] {
    color: #887744;
}
QLabel[status="info"] {
    color: #6a6a6a;
}
QScrollBar:vertical {
    background: #080808;
    width: 8px;
    margin: 0px;
    border: none;
}
QScrollBar::handle:vertical {
    background: #242424;
    min-height: 30px;
    border-radius: 4px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover {
    background: #404040;
}
QScrollBar:horizontal {
    background: #080808;
    height: 8px;
    margin: 0px;
    border: none;
}
QScrollBar::handle:horizontal {
    background: #242424;
    min-width: 30px;
    border-radius: 4px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover {
    background: #404040;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
    border: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical,
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: none;
}
)QSS";

const std::array<ThemeEntry, 2> THEMES = {{
    {"Dark", DARK_STYLE},
    {"Mono", MONO_STYLE},
}};

QString get_theme(const QString& name) {
    for (const ThemeEntry& theme : THEMES) {
        if (name == QLatin1String(theme.name)) return QString::fromUtf8(theme.style);
    }
    return QString::fromUtf8(THEMES.front().style);
}

#undef SPIN_BOX_BUTTONS

}  // namespace ostrevan
