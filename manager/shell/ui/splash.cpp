#include "manager/shell/ui/splash.h"

#include "manager/app/config.h"
#include "manager/app/ui/app_icons.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>

namespace ostrevan {

namespace {

constexpr int kIconSize = 70;
constexpr int kContentTop = (Splash::kHeight - 130) / 2;  // icon 70, gap 16, name 24, gap 4, version 16

void draw_icon(QPainter& p, const QString& path) {
    if (path.isEmpty()) return;
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer svg(path);
        if (!svg.isValid()) return;
        const QSizeF size = svg.defaultSize();
        const int width =
            size.height() > 0 ? static_cast<int>(kIconSize * size.width() / size.height()) : kIconSize;
        svg.render(&p, QRectF((Splash::kWidth - width) / 2.0, kContentTop, width, kIconSize));
        return;
    }
    if (const auto pixmap = _load_icon_pixmap(kIconSize, path)) {
        p.drawPixmap((Splash::kWidth - pixmap->width()) / 2, kContentTop, *pixmap);
    }
}

}  // namespace

QPixmap splash_base_image(const QString& icon_path) {
    QPixmap image(Splash::kWidth, Splash::kHeight);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(17, 17, 17));
    p.drawRoundedRect(QRectF(0, 0, Splash::kWidth, Splash::kHeight), 16, 16);

    draw_icon(p, icon_path);

    QFont name_font = p.font();
    name_font.setPixelSize(18);
    name_font.setBold(true);
    p.setFont(name_font);
    p.setPen(QColor(208, 208, 208));
    p.drawText(QRect(0, 141, Splash::kWidth, 24), Qt::AlignCenter, QString::fromLatin1(APP_NAME));

    QFont version_font = p.font();
    version_font.setPixelSize(11);
    version_font.setBold(false);
    p.setFont(version_font);
    p.setPen(QColor(102, 102, 102));
    p.drawText(QRect(0, 169, Splash::kWidth, 16), Qt::AlignCenter,
               QStringLiteral("v") + QString::fromLatin1(APP_VERSION));
    return image;
}

Splash::Splash(const QPixmap& base) : QSplashScreen(base), base_(base) {
    // No message text may ever show on the splash.
    setStyleSheet(QStringLiteral("color: transparent; font-size: 1px;"));
}

bool Splash::event(QEvent* event) {
    if (event->type() != QEvent::Paint) return QSplashScreen::event(event);
    // The card is drawn in bands of a few dozen device rows: Qt blends a
    // taller translucent picture on its pool of drawing threads, which
    // then idle for half a minute with their stacks and heaps (four for
    // this card, a fifth of a megabyte after start).
    QPainter painter(this);
    painter.setRenderHints(QPainter::SmoothPixmapTransform);
    painter.setLayoutDirection(layoutDirection());
    const qreal pixmap_ratio = base_.devicePixelRatio();
    const QSize size = (QSizeF(base_.size()) / pixmap_ratio).toSize();
    const int band = std::max(1, int(48 / devicePixelRatioF()));
    for (int top = 0; top < size.height(); top += band) {
        const QRect target(0, top, size.width(), std::min(band, size.height() - top));
        painter.drawPixmap(
            target, base_,
            QRectF(QPointF(target.topLeft()) * pixmap_ratio, QSizeF(target.size()) * pixmap_ratio));
    }
    drawContents(&painter);
    return QWidget::event(event);
}

void Splash::_update_bar(double progress) {
    progress_ = std::clamp(progress, 0.0, 1.0);
    // Only the splash is drawn: QSplashScreen's own repaint and setPixmap
    // process events, which would run whatever the window's pages queued,
    // inside the hand-over.
    QWidget::repaint();
}

void Splash::drawContents(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(34, 34, 34));
    painter->drawRoundedRect(QRectF(kBarLeft, kBarTop, kBarWidth, kBarHeight), 2, 2);
    painter->setBrush(QColor(254, 46, 9));
    painter->drawRoundedRect(QRectF(kBarLeft, kBarTop, kBarWidth * progress_, kBarHeight), 2, 2);
}

Splash* _create_splash(QApplication& app, const QString& icon_path) {
    Q_UNUSED(app);
    auto* splash = new Splash(splash_base_image(icon_path));
    splash->_update_bar(0.0);
    splash->show();
    QCoreApplication::processEvents();
    return splash;
}

int splash_step_interval(qint64 elapsed_ms, int total_ms) {
    const qint64 left = std::max<qint64>(0, total_ms - elapsed_ms);
    return static_cast<int>(std::max<qint64>(20, left / 10));
}

}  // namespace ostrevan
