#include "manager/app/ui/app_icons.h"

#include "manager/app/app_context.h"
#include "manager/app/files.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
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

namespace {

// Window icon sizes up to this side are held decoded (a few kilobytes);
// larger ones are made again from the file when asked for: the platform
// asks as it makes a native window and keeps its own copy, so the 128 and
// 256 px pictures (a third of a megabyte) need not stay for the run.
constexpr int kHeldIconSide = 64;
constexpr int kWindowIconSides[] = {16, 32, 48, 64, 128, 256};

// The reduction of `image` that every window icon size is scaled from.
QImage window_icon_source(const QImage& image) {
    return halved_towards(image, QSize(256, 256).boundedTo(image.size()));
}

class WindowIconEngine final : public QIconEngine {
public:
    WindowIconEngine(QString path, QList<QSize> sizes, QList<QPixmap> held)
        : path_(std::move(path)), sizes_(std::move(sizes)), held_(std::move(held)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        const QSize entry = best_size(size);
        if (!entry.isValid()) return {};
        QPixmap pix = entry_pixmap(entry);
        if (pix.isNull()) return {};
        if (pix.width() > size.width() || pix.height() > size.height())
            pix = pix.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QStyleOption option(0);
            option.palette = QGuiApplication::palette();
            pix = QApplication::style()->generatedIconPixmap(mode, pix, &option);
        }
        return pix;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const QPixmap pix = pixmap(rect.size(), mode, state);
        const QRect target = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, pix.size(), rect);
        painter->drawPixmap(target, pix);
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const QSize entry = best_size(size);
        if (!entry.isValid()) return {};
        return entry.width() > size.width() || entry.height() > size.height()
                   ? entry.scaled(size, Qt::KeepAspectRatio)
                   : entry;
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return sizes_; }
    bool isNull() override { return sizes_.isEmpty(); }
    QIconEngine* clone() const override { return new WindowIconEngine(*this); }
    QString key() const override { return QStringLiteral("OstrevanWindowIcon"); }

private:
    // The smallest size that covers `size`, else the largest (as Qt's own
    // pixmap icons choose).
    QSize best_size(const QSize& size) const {
        QSize best;
        for (const QSize& s : sizes_) {
            if (s.width() >= size.width() && s.height() >= size.height()) return s;
            best = s;
        }
        return best;
    }
    QPixmap entry_pixmap(const QSize& entry) const {
        const auto at = sizes_.indexOf(entry);
        if (at >= 0 && at < held_.size()) return held_[at];
        // Made from the file for this request only; should the file have
        // gone, the largest held size stands in.
        const QImage image = QFileInfo(path_).isFile() ? read_image_file(path_) : QImage();
        if (!image.isNull()) {
            return QPixmap::fromImage(
                window_icon_source(image).scaled(entry, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        if (held_.isEmpty()) return {};
        return held_.back().scaled(entry, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    QString path_;
    QList<QSize> sizes_;   // ascending
    QList<QPixmap> held_;  // the first sizes, up to kHeldIconSide
};

}  // namespace

QIcon _load_window_icon(const QString& path) {
    const QImage image = read_image_file(path);
    if (image.isNull()) return QIcon();
    const int largest = std::max(image.width(), image.height());
    // Every size from one reduction of the picture near the largest.
    const QImage source = window_icon_source(image);
    QList<QSize> sizes;
    QList<QPixmap> held;
    for (const int side : kWindowIconSides) {
        if (side > largest) break;
        const QSize size = image.size().scaled(side, side, Qt::KeepAspectRatio);
        sizes << size;
        if (side <= kHeldIconSide)
            held << QPixmap::fromImage(source.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // Smaller than the smallest size asked for: the image as it is.
    if (sizes.isEmpty()) {
        sizes << image.size();
        held << QPixmap::fromImage(image);
    }
    return QIcon(new WindowIconEngine(path, sizes, held));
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
