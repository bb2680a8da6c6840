#pragma once

// A layout that places its items left to right and wraps them onto further
// rows; its height follows its width. Items keep their size hints and sit at
// their row's top.

#include <QLayout>
#include <QList>

#include <array>
#include <cstddef>

namespace ostrevan::detail {

class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int spacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void invalidate() override;

private:
    // Places the items in `rect` (or only measures) and returns the height used.
    int do_layout(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
    // The layouts above ask again and again, for a few widths in turn (the
    // scroll area with and without its bar, say); the answers hold until
    // the layout is invalidated (items, hints, spacing or margins change).
    struct Measured {
        int width = -1;
        int height = 0;
    };
    mutable std::array<Measured, 4> measured_{};
    mutable std::size_t next_measured_ = 0;
    void forget_measures() { measured_.fill(Measured{}); }
};

}  // namespace ostrevan::detail
