#pragma once

// Texts that come from outside (a server, a manifest, a feed), made fit for
// the place that shows them: cut to a length that place can hold, and kept
// from turning the direction of the text around them.

#include <QChar>
#include <QString>
#include <QTextBoundaryFinder>

namespace ostrevan {

// What ends a text that was cut.
inline constexpr char16_t RECEIVED_TEXT_CUT_MARK = u'\u2026';

// `text` when it has at most `limit` characters (UTF-16 units); otherwise
// its longest start of whole characters (a pair or a letter with its marks
// is never split) followed by "…", `limit` units in all. Cutting a cut text
// again changes nothing.
inline QString cut_received_text(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    if (limit <= 0) return {};
    const qsizetype room = limit - 1;  // one unit for the mark
    // Grapheme boundaries up to `room` depend on nothing after it; the rest
    // of a long text is never looked at.
    const QString head = text.left(room + 1);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
    graphemes.setPosition(room);
    qsizetype keep = graphemes.isAtBoundary() ? room : graphemes.toPreviousBoundary();
    if (keep <= 0) {
        // One character with thousands of marks: keep what fits, but never
        // half of a surrogate pair.
        keep = room;
        if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
    }
    return text.left(keep) + QChar(RECEIVED_TEXT_CUT_MARK);
}

// `text` between FIRST STRONG ISOLATE (U+2068) and POP DIRECTIONAL ISOLATE
// (U+2069): its own direction and any override in it end at its end, so a
// name with a right-to-left override cannot reverse the rest of a joined
// line. Isolates that the text leaves unbalanced are balanced first, so it
// can close nothing of the line around it. The empty text stays empty.
inline QString bidi_isolated(const QString& text) {
    if (text.isEmpty()) return text;
    constexpr char16_t lri = u'\u2066', rli = u'\u2067', fsi = u'\u2068', pdi = u'\u2069';
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(fsi);
    int open = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == lri || u == rli || u == fsi) {
            ++open;
        } else if (u == pdi) {
            if (open == 0) continue;  // would close the isolate around the text
            --open;
        }
        out += c;
    }
    for (; open > 0; --open) out += QChar(pdi);
    out += QChar(pdi);
    return out;
}

}  // namespace ostrevan
