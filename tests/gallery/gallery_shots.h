#pragma once

#include <QImage>
#include <QString>

class QWidget;

namespace ostrevan::test {

// The folder the pictures go to, made when missing.
QString gallery_dir();

// Not blank: more than a handful of colours and, with `max_share` below 1,
// no single colour covering more than that share of the picture.
bool looks_drawn(const QImage& image, double max_share = 1.0);

// Saves `image` as "<name>.png" in the gallery folder (a failed save fails
// the test). Each name, without its theme suffix, pictures a state of its
// own: a picture that comes out identical to one of another state saved in
// this run fails the test (themes may look alike).
void save_image(const QImage& image, const QString& name);

// Shows `widget` off screen, lets it lay out, and saves its picture as
// "<name>.png" in the gallery folder.
QImage save_shot(QWidget* widget, const QString& name);

}  // namespace ostrevan::test
