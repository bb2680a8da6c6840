#pragma once

// A small "?" button that opens and closes a popup card with a longer hint.

#include <QPushButton>

#include <memory>

namespace ostrevan {

class TooltipPopup;

class HintButton : public QPushButton {
    Q_OBJECT
public:
    explicit HintButton(const QString& hint, QWidget* parent = nullptr);
    ~HintButton() override;

    const QString& hint() const { return hint_; }
    TooltipPopup* popup() const { return popup_.get(); }

private:
    void toggle_popup();

    QString hint_;
    std::unique_ptr<TooltipPopup> popup_;
};

}  // namespace ostrevan
