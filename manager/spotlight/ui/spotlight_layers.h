#pragma once

// Layers the card and its picture widgets draw into once and blit after.

#include <QPixmap>
#include <QWidget>

namespace ostrevan::detail {

// A transparent pixmap of a widget's size at its screen's pixel density, so
// that what is drawn into it once is as sharp as drawing it on screen.
inline QPixmap widget_layer(const QWidget* widget) {
    const qreal dpr = widget->devicePixelRatioF();
    QPixmap layer(widget->size() * dpr);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    return layer;
}

inline bool layer_fits(const QPixmap& layer, const QWidget* widget) {
    const qreal dpr = widget->devicePixelRatioF();
    return !layer.isNull() && layer.devicePixelRatio() == dpr && layer.size() == widget->size() * dpr;
}

}  // namespace ostrevan::detail
