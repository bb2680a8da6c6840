#pragma once

// Small HTML builders for labels: names and paths that may break after
// separators, and short multi-line notes shown as styled callout blocks.

#include <QString>

namespace ostrevan {

// HTML escape as the labels need it: & < > " and ' become references.
QString html_escape(const QString& text);

// A tool tip that shows `text` exactly as written. Qt reads a tip that
// looks like HTML as HTML, so a received name such as `<img src=...>` would
// load a picture. A text that Qt reads as plain is given back as it is;
// one that it would read as HTML is marked up by us with the text escaped
// and its line breaks kept.
QString plain_tool_tip(const QString& text);

// The escaped text with a break opportunity (a zero-width space) after each
// of / \ _ - . ( ) so long names and paths wrap at their separators, and
// inside any run of 24 characters with no blank or separator.
QString _break_friendly_text(const QString& text);

// `text` escaped, with its line breaks, in a block whose lines stand
// `percent` per cent of the font's height apart. Style sheets give a label
// no line height; its rich text does.
QString _line_height_html(const QString& text, int percent);

// Callout HTML for a note of several lines in the tone "info" (default),
// "warn" or "ok" (any other tone: "info"). Lines with a colon become a chip
// (head) and its body, lines starting "• " bullets, others plain blocks.
// A blank note gives the empty text.
QString _format_callout_html(const QString& text, const QString& tone = QStringLiteral("info"));

}  // namespace ostrevan
