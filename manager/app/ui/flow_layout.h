#pragma once

// A layout that places its items left to right and wraps them onto further
// rows; its height follows its width. Items keep their size hints and sit at
// their row's top.

#include <QLayout>
#include <QList>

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

private:
    // Places the items in `rect` (or only measures) and returns the height used.
    int do_layout(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
};

}  // namespace ostrevan::detail
