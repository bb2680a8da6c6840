#pragma once

// What the logs make of the lines a child prints: a progress bar's redraws
// take each other's place, and the terminal's colour and title codes are
// left out.

#include <QChar>
#include <QString>

namespace ostrevan {

// A line that a lone "\r" ended, as a progress bar redraws itself, keeps
// that "\r" at its end: the next line is its next state and takes its place
// in a log.
inline constexpr char16_t kRedrawMark = u'\r';

inline bool is_redrawn_line(const QString& line) {
    return line.endsWith(QChar(kRedrawMark));
}

inline QString without_redraw_mark(QString line) {
    if (is_redrawn_line(line)) line.chop(1);
    return line;
}

// `text` without the terminal's escape sequences: CSI (colours, cursor
// moves: ESC "[" … a final byte), OSC (titles, links: ESC "]" … BEL or
// ESC "\"), the other strings of that kind (DCS, SOS, PM, APC), the
// two-character ones, and the one-character forms of CSI and OSC. A
// sequence cut off by the end of the text is left out up to the end.
QString strip_terminal_codes(const QString& text);

}  // namespace ostrevan
