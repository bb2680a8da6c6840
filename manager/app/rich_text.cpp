#include "manager/app/rich_text.h"

#include <QTextDocument>

#include <QStringList>

#include <algorithm>
#include <climits>
#include <utility>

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

}  // namespace

QString html_escape(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) append_escaped(out, c);
    return out;
}

namespace {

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

// Direction isolates, which a received version carries around it, are no
// part of the word's shape.
bool is_isolate(QChar c) {
    return c.unicode() >= 0x2066 && c.unicode() <= 0x2069;
}

// The end of the word at `start` (the next blank, or the end of the text)
// when that word is a version number short enough to stand whole: an
// optional "v", a digit, then digits, letters and . - + _ with at least one
// dot; punctuation after it (a comma in a list) belongs to the word.
// `start` itself otherwise.
qsizetype whole_version_end(const QString& text, qsizetype start, qsizetype longest) {
    qsizetype end = start;
    while (end < text.size() && !text.at(end).isSpace()) ++end;
    qsizetype last = end;
    while (last > start &&
           (QStringView(u",;:!?)\u2026").contains(text.at(last - 1)) || is_isolate(text.at(last - 1))))
        --last;
    qsizetype i = start;
    while (i < last && (is_isolate(text.at(i)) || text.at(i) == QLatin1Char('('))) ++i;
    if (i < last && (text.at(i) == QLatin1Char('v') || text.at(i) == QLatin1Char('V'))) ++i;
    while (i < last && is_isolate(text.at(i))) ++i;
    if (i >= last || !text.at(i).isDigit()) return start;
    bool dotted = false;
    for (; i < last; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('.')) {
            dotted = true;
        } else if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('-') &&
                   c != QLatin1Char('+') && c != QLatin1Char('_') && !is_isolate(c)) {
            return start;
        }
    }
    return dotted && end - start <= longest ? end : start;
}

}  // namespace

QString _break_friendly_text(const QString& text, VersionBreaks versions) {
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
    // Qt itself breaks such a word only after a hyphen; a word joiner
    // there keeps it whole.
    const QChar word_joiner(0x2060);
    qsizetype start = 0;
    while (start < text.size()) {
        const bool word_start = start == 0 || text.at(start - 1).isSpace();
        if (versions == VersionBreaks::Kept && word_start) {
            if (const qsizetype whole = whole_version_end(text, start, kLongestWord); whole > start) {
                for (qsizetype i = start; i < whole; ++i) {
                    append_escaped(out, text.at(i));
                    if (text.at(i) == QLatin1Char('-')) out += word_joiner;
                }
                if (whole < text.size()) append_escaped(out, text.at(whole));
                start = whole + 1;
                continue;
            }
        }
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
    return QStringLiteral("<div style=\"line-height:%1%; white-space:pre-wrap\">%2</div>")
        .arg(percent)
        .arg(html_escape(text));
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
                        "<div style=\"%1color:%2;\"><span "
                        "style=\"color:%3;margin-right:6px;\">\u2022</span>&nbsp;%4</div>")
                        .arg(kBlockStyle, body_color, chip_color, rest);
        } else {
            html += QStringLiteral("<div style=\"%1color:%2;\">%3</div>")
                        .arg(kBlockStyle, body_color, html_escape(line));
        }
    }
    return html;
}

}  // namespace ostrevan

namespace ostrevan {

namespace {

// A cut at `at` moved back so that it never splits a surrogate pair.
qsizetype pair_safe(const QString& text, qsizetype at) {
    if (at > 0 && at < text.size() && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate())
        return at - 1;
    return at;
}

bool is_line_break(QChar c) {
    return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029' || c == u'\v' || c == u'\f' ||
           c == u'\u0085';
}

// The columns of leading blanks and tabs, and where the text after them starts.
std::pair<int, qsizetype> leading_blanks(QStringView line) {
    int columns = 0;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        if (line[i] == u' ')
            ++columns;
        else if (line[i] == u'\t')
            columns += 4 - columns % 4;
        else
            break;
    }
    return {columns, i};
}

// The end of a container marker at `at` ("- ", "* ", "+ ", "1. ", "1) ",
// "> "), blanks after it included; -1 when none starts there.
qsizetype container_marker_end(QStringView line, qsizetype at) {
    if (at >= line.size()) return -1;
    const QChar c = line[at];
    qsizetype end = -1;
    if (c == u'>') {
        end = at + 1;
    } else if (c == u'-' || c == u'*' || c == u'+') {
        if (at + 1 == line.size() || line[at + 1] == u' ' || line[at + 1] == u'\t') end = at + 1;
    } else if (c.isDigit() && c.unicode() < 128) {
        qsizetype i = at;
        while (i < line.size() && i - at < 9 && line[i].isDigit() && line[i].unicode() < 128) ++i;
        if (i < line.size() && (line[i] == u'.' || line[i] == u')') &&
            (i + 1 == line.size() || line[i + 1] == u' ' || line[i + 1] == u'\t'))
            end = i + 1;
    }
    if (end < 0) return -1;
    while (end < line.size() && (line[end] == u' ' || line[end] == u'\t')) ++end;
    return end;
}

// A fence line opens or closes code: three or more ` or ~ after the blanks.
bool is_fence(QStringView line) {
    const qsizetype start = leading_blanks(line).second;
    if (start + 3 > line.size()) return false;
    const QChar c = line[start];
    return (c == u'`' || c == u'~') && line[start + 1] == c && line[start + 2] == c;
}

}  // namespace

QString cut_text(const QString& text, qsizetype max_chars, int max_lines) {
    max_chars = std::max<qsizetype>(1, max_chars);
    max_lines = std::max(1, max_lines);
    qsizetype end = text.size();
    int lines = 1;
    for (qsizetype i = 0; i < text.size() && i <= max_chars; ++i) {
        if (!is_line_break(text.at(i))) continue;
        // A CR LF pair is one break.
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
        if (++lines > max_lines) {
            end = text.at(i) == u'\n' && i > 0 && text.at(i - 1) == u'\r' ? i - 1 : i;
            break;
        }
    }
    if (end == text.size() && text.size() <= max_chars) return text;
    end = pair_safe(text, std::min(end, max_chars - 1));
    QString out = text.left(end);
    // The marker follows the last word kept, not a dangling break.
    while (!out.isEmpty() && (is_line_break(out.back()) || out.back() == u' ')) out.chop(1);
    return out + QChar(TEXT_CUT_MARKER);
}

QString cut_line(const QString& text, qsizetype max_chars) {
    // Only as much as is kept is looked at: the cut comes first.
    QString out = text.size() > max_chars ? cut_text(text, max_chars, INT_MAX) : text;
    for (QChar& c : out)
        if (is_line_break(c)) c = u' ';
    return out;
}

QString with_break_opportunities(const QString& text, int run) {
    run = std::max(1, run);
    QString out;
    bool copying = false;  // most texts have no such run and come back as they are
    int length = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool blank = c.isSpace() || c == u'\u200b';
        if (blank) {
            length = 0;
        } else if (length >= run && !c.isLowSurrogate() && !c.isMark()) {
            if (!copying) out = text.left(i);
            copying = true;
            out += QChar(0x200b);
            length = 0;
        }
        if (!blank && !c.isLowSurrogate()) ++length;
        if (copying) out += c;
    }
    return copying ? out : text;
}

QString cut_markdown(const QString& markdown, const MarkdownLimits& limits) {
    const int max_depth = std::max(1, limits.max_depth);
    const int max_indent = std::max(0, limits.max_indent);
    const qsizetype max_chars = std::max<qsizetype>(1, limits.max_chars);
    const QString marker = QString(QChar(TEXT_CUT_MARKER));
    QString out;
    out.reserve(std::min(markdown.size(), max_chars) + 16);
    bool in_code = false;
    bool shortened = false;
    qsizetype pos = 0;
    while (pos < markdown.size() && !shortened) {
        qsizetype eol = markdown.indexOf(u'\n', pos);
        if (eol < 0) eol = markdown.size();
        qsizetype end = eol;
        if (out.size() + (eol - pos) > max_chars) {
            // Lines are kept whole within the size, but for a first line
            // that is too long alone.
            shortened = true;
            if (!out.isEmpty()) break;
            end = pair_safe(markdown, pos + max_chars);
        }
        const QStringView line = QStringView(markdown).mid(pos, end - pos);
        const bool fence = is_fence(line);
        if (fence) in_code = !in_code;
        if (in_code || fence) {
            out += line;
        } else {
            auto [columns, start] = leading_blanks(line);
            const bool deep_indent = columns > max_indent;
            if (deep_indent) columns = max_indent;
            const int allowed = std::max(1, max_depth - columns / 2);
            qsizetype at = start;
            int markers = 0;
            qsizetype kept_end = start;
            for (qsizetype next = container_marker_end(line, at); next >= 0;
                 next = container_marker_end(line, at)) {
                if (++markers <= allowed) kept_end = next;
                at = next;
            }
            out += QString(columns, u' ');
            if (markers > allowed) {
                out += line.mid(start, kept_end - start);
                out += marker + u' ';
                out += line.mid(at);
            } else {
                if (deep_indent && markers == 0) out += marker + u' ';
                out += line.mid(start);
            }
        }
        if (eol < markdown.size() && !shortened) out += u'\n';
        pos = eol + 1;
    }
    if (shortened) {
        if (in_code) out += QStringLiteral("\n```");
        while (out.endsWith(u'\n')) out.chop(1);
        out += QStringLiteral("\n\n") + marker + u'\n';
    }
    return out;
}

QStringList split_markdown(const QString& markdown, qsizetype chunk_chars, qsizetype max_chunk_chars) {
    chunk_chars = std::max<qsizetype>(1, chunk_chars);
    max_chunk_chars = std::max(chunk_chars, max_chunk_chars);
    QStringList chunks;
    qsizetype chunk_start = 0;
    bool in_code = false;
    bool after_blank = false;
    qsizetype pos = 0;
    while (pos < markdown.size()) {
        qsizetype eol = markdown.indexOf(u'\n', pos);
        if (eol < 0) eol = markdown.size();
        const QStringView line = QStringView(markdown).mid(pos, eol - pos);
        const qsizetype length = pos - chunk_start;
        if (pos > chunk_start && (length >= chunk_chars || eol - chunk_start > max_chunk_chars)) {
            bool starts_block = false;
            if (!in_code && after_blank && !line.isEmpty()) {
                const QChar c = line[0];
                starts_block =
                    c == u'#' || c == u'!' || (c.isLetterOrNumber() && container_marker_end(line, 0) < 0);
            }
            if (starts_block || length >= max_chunk_chars || eol - chunk_start > max_chunk_chars) {
                chunks << markdown.mid(chunk_start, length);
                chunk_start = pos;
            }
        }
        // A line longer than a chunk is cut after a blank within it.
        while (eol - chunk_start > max_chunk_chars) {
            qsizetype cut = markdown.lastIndexOf(u' ', chunk_start + max_chunk_chars - 1);
            cut = cut > chunk_start ? cut + 1 : pair_safe(markdown, chunk_start + max_chunk_chars);
            if (cut <= chunk_start) cut = chunk_start + max_chunk_chars;
            chunks << markdown.mid(chunk_start, cut - chunk_start);
            chunk_start = cut;
        }
        if (is_fence(line)) in_code = !in_code;
        after_blank = line.trimmed().isEmpty();
        pos = eol + 1;
    }
    if (chunk_start < markdown.size() || chunks.isEmpty()) chunks << markdown.mid(chunk_start);
    return chunks;
}

}  // namespace ostrevan
