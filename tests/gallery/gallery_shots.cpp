/*
 * Takes pictures of widgets, saves them as PNG files and checks them. for_each_theme applies a
 * theme and runs the body, whose shots pass through save_drawn_shot or save_drawn_grab to
 * save_image; that writes the file and compares it with earlier pictures of the process, then
 * looks_drawn judges the same image. These checks record non-fatal failures, so a bad picture does
 * not end the test.
 */
#include "tests/gallery/gallery_shots.h"

#include "manager/app/themes.h"
#include "manager/app/ui/style_markers.h"

#include <QApplication>
#include <QCryptographicHash>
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
    // Every second pixel in both directions is counted. A 200 by 100 picture gives 5000 samples,
    // so with a share of 0.98 the commonest colour must stay below 4900. An empty image has no
    // colours and fails.
    return counts.size() > 8 && (max_share >= 1.0 || top < total * max_share);
}

namespace {

QByteArray picture_digest(const QImage& image) {
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QSize size = pixels.size();
    // The size goes in first, so that two plain pictures with equal bytes but different shapes,
    // such as 2 by 8 and 4 by 4, get different digests.
    hash.addData(QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()));
    for (int y = 0; y < pixels.height(); ++y) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(pixels.constScanLine(y)),
                                    qsizetype(size.width()) * 4));
    }
    return hash.result();
}

// The state a picture's name stands for: the name without its theme.
QString state_of(const QString& name) {
    // "inputs_dark" gives "inputs"; a name without a theme suffix is returned whole.
    for (const ThemeEntry& theme : THEMES) {
        const QString suffix = QLatin1Char('_') + QString::fromLatin1(theme.name).toLower();
        if (name.endsWith(suffix)) return name.chopped(suffix.size());
    }
    return name;
}

}  // namespace

void save_image(const QImage& image, const QString& name) {
    const QString file = gallery_dir() + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(image.save(file)) << file.toStdString();

    // Pictures of this run, by name and by content.
    static QHash<QString, QByteArray> digest_of;
    static QHash<QByteArray, QString> name_of;
    const QByteArray digest = picture_digest(image);
    // A name saved again gives up its old content, or that stale picture could still clash with
    // another state. The entry goes only if it still belongs to this name: a look-alike theme may
    // have taken it over.
    if (const auto old = digest_of.constFind(name);
        old != digest_of.constEnd() && name_of.value(*old) == name) {
        name_of.remove(*old);
    }
    if (const auto same = name_of.constFind(digest);
        same != name_of.constEnd() && state_of(*same) != state_of(name)) {
        ADD_FAILURE() << name.toStdString() << " came out identical to " << same->toStdString()
                      << ", which names another state";
    }
    digest_of.insert(name, digest);
    name_of.insert(digest, name);
}

QImage save_shot(QWidget* widget, const QString& name) {
    // Must be set before show(), or the window would appear on the desktop.
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->show();
    QApplication::processEvents();
    const QImage image = widget->grab().toImage();
    save_image(image, name);
    return image;
}

QImage save_drawn_shot(QWidget* widget, const QString& name, double max_share) {
    const QImage image = save_shot(widget, name);
    // Checked after saving, so a blank picture is still there to look at.
    EXPECT_TRUE(looks_drawn(image, max_share)) << name.toStdString() << " looks blank";
    return image;
}

QImage save_drawn_grab(QWidget* widget, const QString& name, double max_share) {
    const QImage image = widget->grab().toImage();
    save_image(image, name);
    EXPECT_TRUE(looks_drawn(image, max_share)) << name.toStdString() << " looks blank";
    return image;
}

void for_each_theme(const std::function<void(const ThemeShots&)>& body) {
    for (const ThemeEntry& entry : THEMES) {
        const QString theme = QString::fromLatin1(entry.name);
        apply_theme(theme);
        body(ThemeShots{theme.toLower()});
        // A failed ASSERT in the body returns from the body alone, so the loop has to ask for it
        // here.
        if (::testing::Test::HasFatalFailure()) break;
    }
    qApp->setStyleSheet(QString());
}

}  // namespace ostrevan::test
