/*
 * Checks that a combo box, a spin box and a slider leave the wheel to the scrolled form around
 * them until they get focus. Each control comes with a maker and a reader that gives its value as
 * an int, so one loop puts the three through the same steps. The second half of the loop builds on
 * the first, which leaves the page scrolled and the control's value unchanged.
 */
#include "manager/app/ui/wheel_to_page.h"

#include "tests/support/wheel_turn.h"

#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace ostrevan {
namespace {

struct Control {
    const char* name;
    std::function<QWidget*(QWidget* parent)> make;
    std::function<int(QWidget*)> value;
};

QWidget* combo(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->addItems({QStringLiteral("text [6]"), QStringLiteral("text [7]"), QStringLiteral("text [8]")});
    // The middle of three entries, so a wheel turn in either direction has an entry to move to.
    box->setCurrentIndex(1);
    return box;
}

QWidget* spin(QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setRange(1024, 65535);
    box->setValue(8188);
    return box;
}

QWidget* slider(QWidget* parent) {
    auto* s = new QSlider(Qt::Vertical, parent);
    s->setRange(0, 100);
    s->setValue(50);
    return s;
}

// A wheel over a choice that the user has not focused scrolls the form and
// leaves the choice; once the user focuses it, the wheel is the choice's.
TEST(WheelToPage, TheWheelScrollsTheFormUntilTheUserFocusesTheChoice) {
    const Control controls[] = {
        {"combo box", combo, [](QWidget* w) { return static_cast<QComboBox*>(w)->currentIndex(); }},
        {"spin box", spin, [](QWidget* w) { return static_cast<QSpinBox*>(w)->value(); }},
        {"slider", slider, [](QWidget* w) { return static_cast<QSlider*>(w)->value(); }},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        QScrollArea area;
        area.resize(300, 200);
        auto* form = new QWidget;
        auto* column = new QVBoxLayout(form);
        auto* name = new QLineEdit(form);
        column->addWidget(name);
        column->addSpacing(150);
        QWidget* control = c.make(form);
        column->addWidget(control);
        // Makes the form far taller than the 200 px area, so that there is somewhere to scroll.
        column->addSpacing(1500);
        area.setWidget(form);
        area.setWidgetResizable(true);
        leave_wheel_to_page(control);
        area.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
        area.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&area));
        // Focus goes to another field first; a control that already had it would rightly take the
        // first wheel turn.
        name->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }));
        EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus);

        const int chosen = c.value(control);
        ASSERT_EQ(test::scrolled_down(control), 0);
        test::turn_wheel(control, 1);
        EXPECT_EQ(c.value(control), chosen);
        EXPECT_GT(test::scrolled_down(control), 0);
        EXPECT_FALSE(control->hasFocus());

        control->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }));
        // The page now stands below its top, so a turn the other way could move it back. An
        // unchanged offset therefore shows that the control kept the wheel.
        const int scrolled = test::scrolled_down(control);
        test::turn_wheel(control, -1);
        EXPECT_NE(c.value(control), chosen);
        EXPECT_EQ(test::scrolled_down(control), scrolled);
    }
}

}  // namespace
}  // namespace ostrevan
