#pragma once

// What a label shows, as plain text: rich text read as Qt reads it, with the
// invisible break opportunities (zero-width spaces) and directional
// isolates taken out.

#include <QLabel>
#include <QString>
#include <QTextDocument>

namespace ostrevan::test {

// `text` without the isolates U+2066 to U+2069, which show nothing.
inline QString without_isolates(QString text) {
    for (char16_t c : {u'\u2066', u'\u2067', u'\u2068', u'\u2069'}) text.remove(QChar(c));
    return text;
}

inline QString shown_text(const QLabel* label) {
    const Qt::TextFormat format = label->textFormat();
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(label->text()))) {
        return without_isolates(label->text());
    }
    QTextDocument document;
    document.setHtml(label->text());
    return without_isolates(document.toPlainText().remove(QChar(0x200B)));
}

}  // namespace ostrevan::test
