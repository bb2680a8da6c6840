#pragma once

#include <QWidget>

namespace ostrevan::detail {

// The row of step dots (objectName "_StepDots"): one light dot for the
// current step, dark ones for the others.
class StepDots : public QWidget {
    Q_OBJECT
public:
    explicit StepDots(int total, QWidget* parent = nullptr);
    void set_current(int index);
    int total() const { return total_; }
    int current() const { return current_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int total_;
    int current_ = 0;
};

}  // namespace ostrevan::detail
