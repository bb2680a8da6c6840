#include "manager/app/rich_text.h"

#include <QTextDocument>

#include <QStringList>

namespace ostrevan {

namespace {

struct CalloutPalette {
    const char* chip_bg;
    const char* chip_fg;
    const char* body;
};

CalloutPalette palette_for(const QString& tone) {
    if (tone == QLatin1String("warn")) return {"#3b2818", "#e0b06d", "#d9c8a7"};
    if (tone == QLatin1String("ok")) return {"#1b2d20", "#8fd19e", "#cde7d4"};
    return {"#1a2230", "#a9bdd8", "#c7c7c7"};
}

const QString kBlockStyle = QStringLiteral("margin:0 0 6px 0;");

}  // namespace

QString plain_tool_tip(const QString& text) {
    // Qt decides with this very guess; a text it reads as plain stays as it is.
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + html_escape(text) + QStringLiteral("</p>");
}

QString html_escape(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&': out += QLatin1String("&amp;"); break;
            case '<': out += QLatin1String("&lt;"); break;
            case '>': out += QLatin1String("&gt;"); break;
            case '"': out += QLatin1String("&quot;"); break;
            case '\'': out += QLatin1String("&#x27;"); break;
            default: out += c;
        }
    }
    return out;
}

namespace {

void append_escaped(QString& out, QChar c) {
    switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#x27;");
            break;
        default:
            out += c;
    }
}

bool breaks_after(QChar c) {
    switch (c.unicode()) {
        case '/':
        case '\\':
        case '_':
        case '-':
        case '.':
        case '(':
        case ')':
            return true;
        default:
            return false;
    }
}

}  // namespace

QString _break_friendly_text(const QString& text) {
    // Qt's rich text ignores <wbr>; a zero-width space is a break that it
    // takes and that shows nothing. A run longer than any word with no
    // break at all (a version of hundreds of digits, a hash, a name without
    // blanks) may break every few characters, so that no text is wider than
    // its place; words stay whole.
    constexpr qsizetype kLongestWord = 24;
    constexpr qsizetype kPiece = 12;
    const QLatin1String zero_width_space("&#8203;");
    QString out;
    out.reserve(text.size() * 2);
    qsizetype start = 0;
    while (start < text.size()) {
        // One run: up to and with the next blank or separator.
        qsizetype end = start;
        while (end < text.size() && !text.at(end).isSpace() && !breaks_after(text.at(end))) ++end;
        const bool long_run = end - start > kLongestWord;
        for (qsizetype i = start, piece = 0; i < end; ++i, ++piece) {
            const QChar c = text.at(i);
            // Never inside a surrogate pair or before a combining mark.
            if (long_run && piece >= kPiece && !c.isLowSurrogate() && !c.isMark()) {
                out += zero_width_space;
                piece = 0;
            }
            append_escaped(out, c);
        }
        if (end < text.size()) {
            const QChar c = text.at(end);
            append_escaped(out, c);
            if (breaks_after(c)) out += zero_width_space;
        }
        start = end + 1;
    }
    return out;
}

QString _line_height_html(const QString& text, int percent) {
    if (text.isEmpty()) return {};
    return QStringLiteral("<div style=\"line-height:%1%; white-space:pre-wrap\">%2</div>").arg(percent).arg(html_escape(text));
}

QString _format_callout_html(const QString& text, const QString& tone) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return {};
    const CalloutPalette pal = palette_for(tone);
    const QString body_color = QLatin1String(pal.body);
    const QString chip_color = QLatin1String(pal.chip_fg);

    QString html;
    const QStringList lines = trimmed.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            // Qt's rich text ignores margins on inline spans, so the gap after
            // the chip and after the bullet is spelled out as spaces.
            const QString head = html_escape(line.left(colon).trimmed());
            const QString body = html_escape(line.mid(colon + 1).trimmed());
            html += QStringLiteral(
                        "<div style=\"%1\"><span style=\"display:inline-block;background-color:%2;color:%3;"
                        "border:1px solid rgba(255,255,255,0.06);border-radius:999px;padding:2px 8px;"
                        "font-size:10px;font-weight:700;margin-right:8px;\">%4</span>&nbsp;&nbsp;"
                        "<span style=\"color:%5;\">%6</span></div>")
                        .arg(kBlockStyle, QLatin1String(pal.chip_bg), chip_color, head, body_color, body);
        } else if (line.startsWith(QStringLiteral("\u2022 "))) {
            const QString rest = html_escape(line.mid(2).trimmed());
            html += QStringLiteral(
                        "<div style=\"%1color:%2;\"><span style=\"color:%3;margin-right:6px;\">\u2022</span>&nbsp;%4</div>")
                        .arg(kBlockStyle, body_color, chip_color, rest);
        } else {
            html += QStringLiteral("<div style=\"%1color:%2;\">%3</div>").arg(kBlockStyle, body_color, html_escape(line));
        }
    }
    return html;
}

}  // namespace ostrevan
