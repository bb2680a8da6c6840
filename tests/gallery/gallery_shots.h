#pragma once

#include <QImage>
#include <QString>

#include <functional>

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

// save_shot, and the picture must not look blank (looks_drawn with
// `max_share`).
QImage save_drawn_shot(QWidget* widget, const QString& name, double max_share = 1.0);

// The picture of `widget` as it stands (it is not shown or laid out again),
// saved as "<name>.png"; it must not look blank either.
QImage save_drawn_grab(QWidget* widget, const QString& name, double max_share = 1.0);

// One theme of a run over the themes: pictures taken through it are named
// "<state>_<theme>", the theme in lower case.
struct ThemeShots {
    QString suffix;  // "dark"

    QString name(const QString& state) const { return state + QLatin1Char('_') + suffix; }
    QImage shot(QWidget* widget, const QString& state, double max_share = 1.0) const {
        return save_drawn_shot(widget, name(state), max_share);
    }
    QImage grab(QWidget* widget, const QString& state, double max_share = 1.0) const {
        return save_drawn_grab(widget, name(state), max_share);
    }
};

// Runs `body` once per theme with that theme applied, stopping after a fatal
// failure; then clears the application's style sheet, so that a test after
// it starts from no theme whichever way this one ended.
void for_each_theme(const std::function<void(const ThemeShots&)>& body);

}  // namespace ostrevan::test
