// The application-activate filter that brings a hidden main window back.
#include "manager/app/ui/dock_click_filter.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

// Counts the events of one type that reach the application's filters after
// the filter under test.
class Counter : public QObject {
public:
    explicit Counter(QEvent::Type type) : type_(type) {}
    int seen = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) ++seen;
        return false;
    }

private:
    QEvent::Type type_;
};

TEST(DockClickFilter, ActivationShowsOnlyAHiddenWindowAndPassesEveryEventOn) {
    struct Case {
        QEvent::Type type;
        bool shown_before;
        bool shown_after;
    };
    const Case cases[] = {
        {QEvent::ApplicationActivate, false, true},
        {QEvent::ApplicationActivate, true, true},
        {QEvent::ApplicationDeactivate, false, false},
        {QEvent::ApplicationStateChange, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        QWidget window;
        window.resize(200, 100);
        if (c.shown_before) window.show();
        Counter counter(c.type);
        qApp->installEventFilter(&counter);
        // Installed last, so it sees the event first.
        detail::DockClickFilter filter(&window);
        qApp->installEventFilter(&filter);
        EXPECT_EQ(filter.objectName(), QStringLiteral("_DockClickFilter"));

        QEvent event(c.type);
        QCoreApplication::sendEvent(qApp, &event);
        EXPECT_EQ(window.isVisible(), c.shown_after);
        EXPECT_EQ(counter.seen, 1);
        qApp->removeEventFilter(&filter);
        qApp->removeEventFilter(&counter);
    }
}

// The window may be gone before the application (a crash under the
// sanitizers if the filter kept a plain pointer).
TEST(DockClickFilter, AWindowThatIsGoneIsLeftAlone) {
    auto window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("gone"));
    detail::DockClickFilter filter(window.get());
    qApp->installEventFilter(&filter);
    window.reset();
    QEvent event(QEvent::ApplicationActivate);
    QCoreApplication::sendEvent(qApp, &event);
    qApp->removeEventFilter(&filter);
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), QStringLiteral("gone"));
}

}  // namespace
}  // namespace ostrevan
