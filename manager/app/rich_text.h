#pragma once

// Small HTML builders for labels: names and paths that may break after
// separators, and short multi-line notes shown as styled callout blocks.

#include <QString>
#include <QStringList>

namespace ostrevan {

// HTML escape as the labels need it: & < > " and ' become references.
QString html_escape(const QString& text);

// A tool tip that shows `text` exactly as written. Qt reads a tip that
// looks like HTML as HTML, so a received name such as `<img src=...>` would
// load a picture. A text that Qt reads as plain is given back as it is;
// one that it would read as HTML is marked up by us with the text escaped
// and its line breaks kept.
QString plain_tool_tip(const QString& text);

// Whether a version number ("v1.5.99", "2.0.0-rc.1") in a text may break
// at its dots like a path, or stays on one line, with a break only at the
// blank before it.
enum class VersionBreaks { Allowed, Kept };

// The escaped text with a break opportunity (a zero-width space) after each
// of / \ _ - . ( ) so long names and paths wrap at their separators, and
// inside any run of 24 characters with no blank or separator. With
// versions kept, a word that is a version number of up to 24 characters
// gets no break of its own.
QString _break_friendly_text(const QString& text, VersionBreaks versions = VersionBreaks::Allowed);

// `text` escaped, with its line breaks, in a block whose lines stand
// `percent` per cent of the font's height apart. Style sheets give a label
// no line height; its rich text does.
QString _line_height_html(const QString& text, int percent);

// Callout HTML for a note of several lines in the tone "info" (default),
// "warn" or "ok" (any other tone: "info"). Lines with a colon become a chip
// (head) and its body, lines starting "• " bullets, others plain blocks.
// A blank note gives the empty text.
QString _format_callout_html(const QString& text, const QString& tone = QStringLiteral("info"));

// ---- Received texts cut to what their place can show.

// Put where a received text was cut.
inline constexpr char16_t TEXT_CUT_MARKER = u'\u2026';

// `text` with at most `max_lines` lines (breaks of any kind count) and
// `max_chars` characters, the marker included, ending in the marker when
// anything was left out. Never splits a surrogate pair. Text that fits
// comes back as it is, so cutting twice cuts once.
QString cut_text(const QString& text, qsizetype max_chars, int max_lines);
// The same for a place that shows one line: line breaks become blanks.
QString cut_line(const QString& text, qsizetype max_chars);

// `text` with an invisible break opportunity (U+200B) within every run of
// more than `run` characters without a blank, so that a word-wrapped label
// can wrap a long word: without one, a label of a 300-character word is as
// wide as that word, some 7,000 px, and pushes its column out of the window.
QString with_break_opportunities(const QString& text, int run);

struct MarkdownLimits {
    // A body is cut at a line end within this many characters.
    qsizetype max_chars = 320 * 1024;
    // Containers (list items and quotes) nested on one line, counting two
    // columns of indentation as one level, and the columns of indentation
    // kept. Qt's Markdown reader and text layout take seconds for a body of
    // a few thousand nested list markers, even a short one.
    int max_depth = 8;
    int max_indent = 16;
};

// Markdown cut to the limits: to a size at a line end (an open code fence
// closed), containers deeper than the limit flattened into the text of the
// deepest one, and indentation beyond the limit dropped. The marker stands
// where something was left out: at the end of a shortened body and in
// place of the containers taken away.
QString cut_markdown(const QString& markdown, const MarkdownLimits& limits = {});

// Markdown in chunks of about `chunk_chars` characters, so that a long
// article is laid out a chunk at a time. A chunk ends before a heading or a
// paragraph that starts a line after a blank one outside code, so that no
// list, quote, table or code block is split; a chunk that finds no such
// place within `max_chunk_chars` ends at the next line end, or at a blank
// in the middle of a line longer than that. Joined, the chunks are the
// text.
QStringList split_markdown(const QString& markdown, qsizetype chunk_chars, qsizetype max_chunk_chars);

}  // namespace ostrevan
