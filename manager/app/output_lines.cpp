#include "manager/app/output_lines.h"

namespace ostrevan {

namespace {

constexpr char16_t kEsc = 0x1B;
constexpr char16_t kBel = 0x07;
constexpr char16_t kCsi = 0x9B;  // one-character CSI
constexpr char16_t kOsc = 0x9D;  // one-character OSC
constexpr char16_t kSt = 0x9C;   // one-character string terminator

// Past the parameters, intermediates and final byte of a CSI that begins
// at `i`.
qsizetype skip_csi(const QString& text, qsizetype i) {
    const qsizetype n = text.size();
    while (i < n && text.at(i).unicode() >= 0x20 && text.at(i).unicode() <= 0x3F) ++i;
    return i < n ? i + 1 : n;
}

// Past the string that begins at `i` and its terminator: BEL, ESC "\" or ST.
qsizetype skip_string(const QString& text, qsizetype i) {
    const qsizetype n = text.size();
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == kBel || c == kSt) return i + 1;
        if (c == kEsc) return i + 1 < n && text.at(i + 1) == QLatin1Char('\\') ? i + 2 : i + 1;
    }
    return n;
}

}  // namespace

QString strip_terminal_codes(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const char16_t c = text.at(i).unicode();
        if (c == kEsc || c == kCsi || c == kOsc) break;
        ++i;
    }
    if (i == n) return text;
    QString out;
    out.reserve(n);
    out.append(text.constData(), i);
    while (i < n) {
        const char16_t c = text.at(i).unicode();
        if (c == kCsi) {
            i = skip_csi(text, i + 1);
        } else if (c == kOsc) {
            i = skip_string(text, i + 1);
        } else if (c != kEsc) {
            out.append(text.at(i));
            ++i;
        } else if (i + 1 >= n) {
            ++i;
        } else {
            const char16_t next = text.at(i + 1).unicode();
            if (next == u'[') {
                i = skip_csi(text, i + 2);
            } else if (next == u']' || next == u'P' || next == u'X' || next == u'^' || next == u'_') {
                i = skip_string(text, i + 2);
            } else {
                // ESC, any intermediates, one final byte ("ESC ( B", "ESC 7").
                i += 1;
                while (i < n && text.at(i).unicode() >= 0x20 && text.at(i).unicode() <= 0x2F) ++i;
                if (i < n && text.at(i).unicode() >= 0x30 && text.at(i).unicode() <= 0x7E) ++i;
            }
        }
    }
    return out;
}

}  // namespace ostrevan
