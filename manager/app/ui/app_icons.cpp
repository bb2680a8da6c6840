#include "manager/app/ui/app_icons.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"

#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace ostrevan {

QImage read_image_file(const QString& path) {
    const QByteArray kind = QFileInfo(path).suffix().toLower().toLatin1();
    if (!kind.isEmpty()) {
        QImageReader named(path, kind);
        named.setAutoDetectImageFormat(false);
        QImage image = named.read();
        if (!image.isNull()) return image;
    }
    return QImage(path);
}

namespace {

// `image` at half its size, each 2 x 2 block averaged in premultiplied
// colour, on this thread: Qt's own smooth scaling, its change to
// premultiplied colour and its drawing of a large picture run on thread
// pools whose threads then idle for half a minute with their stacks and
// heaps.
QImage half_size(const QImage& image) {
    const QImage::Format format = image.format();
    const bool premultiplied = format == QImage::Format_ARGB32_Premultiplied;
    const bool opaque = format == QImage::Format_RGB32;
    const QImage source = premultiplied || opaque || format == QImage::Format_ARGB32
                              ? image
                              : image.convertToFormat(QImage::Format_ARGB32);
    QImage half(source.width() / 2, source.height() / 2, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < half.height(); ++y) {
        const QRgb* rows[2] = {reinterpret_cast<const QRgb*>(source.constScanLine(2 * y)),
                               reinterpret_cast<const QRgb*>(source.constScanLine(2 * y + 1))};
        auto* out = reinterpret_cast<QRgb*>(half.scanLine(y));
        for (int x = 0; x < half.width(); ++x) {
            int a = 0, r = 0, g = 0, b = 0;
            for (const QRgb* row : rows) {
                for (int dx = 0; dx < 2; ++dx) {
                    QRgb p = row[2 * x + dx];
                    if (opaque) {
                        p |= 0xff000000u;
                    } else if (!premultiplied) {
                        p = qPremultiply(p);
                    }
                    a += qAlpha(p);
                    r += qRed(p);
                    g += qGreen(p);
                    b += qBlue(p);
                }
            }
            out[x] = qRgba((r + 2) / 4, (g + 2) / 4, (b + 2) / 4, (a + 2) / 4);
        }
    }
    return half;
}

// `image` halved while it stays at least twice `box` and is large enough
// for Qt to scale it on a pool (over 65,536 pixels); what is left to scale
// then stays on this thread.
QImage halved_towards(QImage image, const QSize& box) {
    constexpr qsizetype kPooledPixels = qsizetype(1) << 16;
    while (qsizetype(image.width()) * image.height() > kPooledPixels && image.width() >= 2 * box.width() &&
           image.height() >= 2 * box.height()) {
        image = half_size(image);
    }
    return image;
}

}  // namespace

std::optional<QPixmap> _load_icon_pixmap(int size, const QString& path) {
    const QString target = path.isEmpty() ? app_context().app_icon_path : path;
    if (target.isEmpty() || !QFileInfo(target).isFile()) return std::nullopt;
    if (target.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        const QIcon icon(target);
        const QPixmap pix = icon.pixmap(QSize(size, size));
        if (pix.isNull()) return std::nullopt;
        return pix;
    }
    const QImage image = read_image_file(target);
    if (image.isNull()) return std::nullopt;
    const QSize box(size, std::max(1, int(qint64(image.height()) * size / std::max(1, image.width()))));
    return QPixmap::fromImage(halved_towards(image, box).scaledToWidth(size, Qt::SmoothTransformation));
}

QIcon _load_window_icon(const QString& path) {
    const QImage image = read_image_file(path);
    if (image.isNull()) return QIcon();
    const int largest = std::max(image.width(), image.height());
    // Every size from one reduction of the picture near the largest.
    const QImage source = halved_towards(image, QSize(256, 256).boundedTo(image.size()));
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        if (size > largest) break;
        icon.addPixmap(
            QPixmap::fromImage(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    // Smaller than the smallest size asked for: the image as it is.
    if (icon.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

std::optional<QPixmap> _load_dcc_icon(const QString& name, int size) {
    // GUI thread only, so the cache needs no lock.
    static QHash<QString, QPixmap> cache;
    if (const auto it = cache.constFind(name); it != cache.constEnd()) return *it;

    const QString dir = app_context().host_icons_dir;
    if (dir.isEmpty() || name.isEmpty()) return std::nullopt;
    const auto safe = safe_child_path(dir, name + QStringLiteral(".svg"));
    if (!safe || !QFileInfo(*safe).isFile()) return std::nullopt;
    const auto bytes = read_regular_file(*safe, file_read_limits().sidecar_bytes);
    if (!bytes) return std::nullopt;
    QSvgRenderer renderer(*bytes);
    if (!renderer.isValid()) return std::nullopt;

    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    {
        QPainter painter(&pix);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Every painted pixel becomes white, keeping its opacity.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pix.rect(), QColor(0xff, 0xff, 0xff));
    }
    cache.insert(name, pix);
    return pix;
}

}  // namespace ostrevan
