#pragma once

// Pictures whose headers claim far more than their bytes hold, for the
// tests and benchmarks of what a decode may cost.

#include <QByteArray>

namespace ostrevan::test {

// An animated GIF of 62 bytes whose screen and one frame claim w x h.
inline QByteArray gif_claiming(int w, int h) {
    QByteArray b("GIF89a");
    const auto le16 = [&b](int v) {
        b.append(char(v & 0xff));
        b.append(char((v >> 8) & 0xff));
    };
    le16(w);
    le16(h);
    b.append(char(0x80)).append('\0').append('\0');                     // a global table of two colours
    b.append(QByteArray("\0\0\0\xff\xff\xff", 6));                      // black, white
    b.append(QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19));  // loops: animated
    b.append(QByteArray("\x21\xf9\x04\0\x0a\0\0\0", 8));                // a frame's timing
    b.append(char(0x2c));
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    b.append('\0');
    b.append(QByteArray("\x02\x02\x4c\x01\0", 5));  // LZW: clear, one pixel, end
    b.append(char(0x3b));
    return b;
}

}  // namespace ostrevan::test
