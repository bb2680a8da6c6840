#pragma once

// The card a HintButton opens: a frameless popup window with one label.

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QSize>

class QLabel;

namespace ostrevan {

class TooltipPopup : public QFrame {
    Q_OBJECT
public:
    explicit TooltipPopup(const QString& hint);

    // Sizes the popup to its content, places it below `anchor` with the
    // right edges lined up, kept on the primary screen, and shows it.
    void show_near(QWidget* anchor);

    // Where show_near puts a popup of `popup` size for a widget of
    // `widget` size whose bottom-left corner is at the global `anchor`,
    // within the screen's available `screen` geometry.
    static QPoint placement(const QPoint& anchor, const QSize& widget, const QSize& popup,
                            const QRect& screen);

    QLabel* label() const { return label_; }

private:
    QLabel* label_ = nullptr;
};

}  // namespace ostrevan
