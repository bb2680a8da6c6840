#pragma once

// One selectable choice of ComfyUI on the Engine page: a framed card with a
// title, an optional badge, a description, a meta line and an extra area.

#include <QFrame>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace ostrevan {

class ComfySourceCard : public QFrame {
    Q_OBJECT
public:
    ComfySourceCard(const QString& title, const QString& description, const QString& badge = {},
                    QWidget* parent = nullptr);

    void set_selected(bool selected);
    bool is_selected() const { return selected_; }
    void set_meta(const QString& text);
    void set_extra_visible(bool visible);

    QLabel* title_lbl = nullptr;
    QLabel* badge_lbl = nullptr;  // null without a badge
    QLabel* desc_lbl = nullptr;
    QLabel* meta_lbl = nullptr;
    QWidget* extra_container = nullptr;
    QVBoxLayout* extra_layout = nullptr;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool selected_ = false;
};

}  // namespace ostrevan
