#pragma once

#include <QPixmap>
#include <QSplashScreen>

class QApplication;

namespace ostrevan {

// The start splash: a 360 × 240 rounded card with icon, name and version,
// and a 5 px progress bar near its bottom edge.
class Splash : public QSplashScreen {
    Q_OBJECT
public:
    explicit Splash(const QPixmap& base);
    void _update_bar(double progress);
    double progress() const { return progress_; }
    const QPixmap& base_image() const { return base_; }

    static constexpr int kWidth = 360;
    static constexpr int kHeight = 240;
    static constexpr int kBarHeight = 5;
    static constexpr int kBarTop = kHeight - kBarHeight - 16;
    static constexpr int kBarLeft = 40;
    static constexpr int kBarWidth = kWidth - 2 * kBarLeft;

protected:
    // Draws the card, then the bar over it.
    bool event(QEvent* event) override;
    // Draws the bar over the card.
    void drawContents(QPainter* painter) override;

private:
    QPixmap base_;
    double progress_ = 0.0;
};

// The splash's image without the bar.
QPixmap splash_base_image(const QString& icon_path);
// Creates, draws at 0.0, shows and returns the splash.
Splash* _create_splash(QApplication& app, const QString& icon_path);

// The hand-over after the window is built: the interval of the ten steps
// for `elapsed_ms` since the splash appeared (the window shows at about
// `total_ms` after the splash, and at least ten steps of 20 ms later).
int splash_step_interval(qint64 elapsed_ms, int total_ms = 2000);

}  // namespace ostrevan
