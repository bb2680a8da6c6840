#pragma once

// Photo-like pictures for the Spotlight gallery and benchmarks: a gradient
// with a few shapes, different per seed, so that scaling has work to do and
// the cards tell apart. Header-only, so the benchmarks use it without the
// test support library.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

namespace ostrevan::test {

inline QImage spotlight_picture_image(int seed, QSize size = {900, 1200}) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor::fromHsv((seed * 47) % 360, 180, 210));
    g.setColorAt(1, QColor::fromHsv((seed * 47 + 130) % 360, 200, 80));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromHsv((seed * 91) % 360, 120, 240));
    const int d = size.width() / 6;
    for (int i = 0; i < 6; ++i)
        p.drawEllipse(size.width() / 9 + i * size.width() / 8,
                      size.height() / 6 + (i * 137 + seed * 31) % (size.height() / 2), d, d);
    p.end();
    return image;
}

// A PNG of one colour, as a picture server answers.
inline QByteArray png_bytes(QColor color, QSize size = {40, 30}) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

inline QPixmap spotlight_picture(int seed, QSize size = {900, 1200}) {
    return QPixmap::fromImage(spotlight_picture_image(seed, size));
}

// `count` JPEG pictures in `dir` (made when missing), as a placeholder pool
// folder; their paths in order.
inline QStringList write_spotlight_pictures(const QString& dir, int count, QSize size = {900, 1200}) {
    QDir().mkpath(dir);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("%1/picture_%2.jpg").arg(dir).arg(i, 3, 10, QLatin1Char('0'));
        if (spotlight_picture_image(i, size).save(path, "JPG", 85)) paths << path;
    }
    return paths;
}

}  // namespace ostrevan::test
