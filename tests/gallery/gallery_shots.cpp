#include "tests/gallery/gallery_shots.h"

#include <QApplication>
#include <QDir>
#include <QHash>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrevan::test {

QString gallery_dir() {
    const QString dir = QStringLiteral(OSTREVAN_TEST_BINARY_DIR "/gallery");
    QDir().mkpath(dir);
    return dir;
}

bool looks_drawn(const QImage& image, double max_share) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) ++counts[image.pixel(x, y)];
    }
    int total = 0;
    int top = 0;
    for (const int c : counts) {
        total += c;
        top = std::max(top, c);
    }
    return counts.size() > 8 && (max_share >= 1.0 || top < total * max_share);
}

void save_image(const QImage& image, const QString& name) {
    const QString file = gallery_dir() + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(image.save(file)) << file.toStdString();
}

QImage save_shot(QWidget* widget, const QString& name) {
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->show();
    QApplication::processEvents();
    const QImage image = widget->grab().toImage();
    save_image(image, name);
    return image;
}

}  // namespace ostrevan::test
