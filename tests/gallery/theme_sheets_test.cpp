// Each theme's sheet, put together from the shared rules, its palette and
// its own rules, must draw every widget in every state exactly as the whole
// sheet it replaced (kept in tests/fixtures/themes) drew it: the window, the
// gallery's widgets, and a matrix of control states where rules of equal
// weight meet (a pressed button under the pointer, a disabled primary one).
#include "manager/app/themes.h"
#include "manager/service/manager_api.h"
#include "manager/shell/ui/bridge_manager.h"
#include "manager/shell/ui/window_chrome.h"
#include "tests/gallery/gallery_entries.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/test_home.h"
#include "tests/support/theme_fixtures.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHoverEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ostrevan {
namespace {

// Lays the widget out and draws it without putting it on the screen. The widget stays shown
// afterwards, so a caller can send it events and grab it again.
QImage shown(QWidget* widget, QSize size) {
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->resize(size);
    widget->show();
    QApplication::processEvents();
    return widget->grab().toImage();
}

// Marks a widget to be drawn with the pointer over it (see pointed_at).
void hover(QWidget* widget) {
    // A dynamic property carries the mark, so the builders need not return a list of the widgets
    // to point at.
    widget->setProperty("pointed_at", true);
}

// The root with the pointer away, then each marked widget with the
// pointer over it, one at a time; `root` is a real (offscreen) window.
void pointed_at(QWidget* root, const QString& name, std::vector<std::pair<QString, QImage>>* out) {
    // The pointer may still rest where an earlier step left it; the picture of the whole root must
    // show no widget as hovered.
    QTest::mouseMove(root, QPoint(1, 1));
    QApplication::processEvents();
    out->emplace_back(name, root->grab().toImage());
    int n = 0;
    // Both passes build the same tree, so the children come in the same order and each number
    // stands for the same widget in both.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->property("pointed_at").toBool()) continue;
        QTest::mouseMove(w, w->rect().center());
        // Only enabled widgets are waited for; a disabled one is drawn as it looks once the move
        // has been handled.
        if (w->isEnabled()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return w->underMouse(); })) << name.toStdString() << " " << n;
        }
        QApplication::processEvents();
        out->emplace_back(name + QStringLiteral("_pointed_") + QString::number(n++), w->grab().toImage());
    }
    QTest::mouseMove(root, QPoint(1, 1));
}

// The bits of `state` choose the look: 1 disables the control, 2 marks it for the pointer, 4
// presses a button or ticks a box. State 6 is thus an enabled button held down under the pointer,
// and state 3 a disabled one that is pointed at. Three rows of buttons come first, then the boxes,
// then combo and spin boxes in one row.
QWidget* button_states() {
    auto* root = new QWidget;
    auto* grid = new QGridLayout(root);
    const char* markers[] = {nullptr, "primary", "danger"};
    int row = 0;
    for (const char* marker : markers) {
        for (int state = 0; state < 8; ++state) {
            auto* b = new QPushButton(QStringLiteral("Go"));
            // The property is set before the widget is first shown, so a rule that selects by it
            // already applies when the style is worked out.
            if (marker) b->setProperty(marker, true);
            b->setEnabled(!(state & 1));
            if (state & 2) hover(b);
            b->setDown(state & 4);
            grid->addWidget(b, row, state);
        }
        ++row;
    }
    for (int state = 0; state < 8; ++state) {
        auto* box = new QCheckBox(QStringLiteral("Auto-start"));
        box->setEnabled(!(state & 1));
        if (state & 2) hover(box);
        box->setChecked(state & 4);
        grid->addWidget(box, row, state);
    }
    ++row;
    // Combo and spin boxes have no pressed state here, so two bits suffice: combos fill columns 0
    // to 3 and spin boxes 4 to 7.
    for (int state = 0; state < 4; ++state) {
        auto* combo = new QComboBox;
        combo->addItem(QStringLiteral("English"));
        combo->setEnabled(!(state & 1));
        if (state & 2) hover(combo);
        grid->addWidget(combo, row, state);
        auto* spin = new QSpinBox;
        // Gives 88, which fits a spin box's default range of 0 to 99; 8288 itself would be cut to
        // 99.
        spin->setValue(8288 % 100);
        spin->setEnabled(!(state & 1));
        if (state & 2) hover(spin);
        grid->addWidget(spin, row, 4 + state);
    }
    return root;
}

// Scroll bars at rest, with the pointer on the handle, and dragging it.
QWidget* scroll_bar_states() {
    auto* root = new QWidget;
    auto* grid = new QGridLayout(root);
    for (int state = 0; state < 3; ++state) {
        for (const Qt::Orientation orientation : {Qt::Vertical, Qt::Horizontal}) {
            auto* bar = new QScrollBar(orientation);
            bar->setRange(0, 100);
            bar->setPageStep(10);
            bar->setFixedSize(orientation == Qt::Vertical ? QSize(12, 160) : QSize(160, 12));
            // touch_scroll_bars reads this number back to decide which events the bar gets: 0
            // none, 1 a hover, 2 a hover and a press.
            bar->setProperty("state", state);
            grid->addWidget(bar, orientation == Qt::Vertical ? 0 : 1, state);
        }
    }
    return root;
}

// Run this after the bars are laid out, since the points come from their sizes. The events go
// straight to each bar, because its window is not on the screen and the real pointer cannot reach
// it.
void touch_scroll_bars(QWidget* root) {
    for (QScrollBar* bar : root->findChildren<QScrollBar*>()) {
        // The bars stand at value 0, so the handle lies at the start of the groove and a point 12
        // px along is meant to land on it.
        const QPointF on_handle = bar->orientation() == Qt::Vertical ? QPointF(bar->width() / 2.0, 12)
                                                                     : QPointF(12, bar->height() / 2.0);
        const int state = bar->property("state").toInt();
        if (state >= 1) {
            QHoverEvent move(QEvent::HoverMove, on_handle, bar->mapToGlobal(on_handle), QPointF(-1, -1));
            QApplication::sendEvent(bar, &move);
        }
        // A dragged bar has had the hover above as well, as it would under a real pointer. No
        // release follows, so the handle is still held when the picture is taken.
        if (state == 2) {
            QMouseEvent press(QEvent::MouseButtonPress, on_handle, bar->mapToGlobal(on_handle),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(bar, &press);
        }
    }
}

QWidget* group_and_fields() {
    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    auto* group = new QGroupBox(QStringLiteral("Connection"));
    auto* inner = new QVBoxLayout(group);
    inner->addWidget(new QLineEdit(QStringLiteral("8288")));
    auto* disabled = new QLineEdit(QStringLiteral("disabled"));
    disabled->setEnabled(false);
    inner->addWidget(disabled);
    layout->addWidget(group);
    auto* checkable = new QGroupBox(QStringLiteral("Advanced"));
    // A checkable group starts out checked, which leaves its field enabled and able to take the
    // focus.
    checkable->setCheckable(true);
    (new QVBoxLayout(checkable))->addWidget(new QLineEdit(QStringLiteral("focus")));
    layout->addWidget(checkable);
    return root;
}

// Gives both passes the same surroundings: the program's own icons from the source tree and a
// window whose chrome does not animate. The timings, the API server and the application's sheet
// outlive a test, so TearDown puts them back or stops them.
class ThemeSheets : public test::HomeTest {
protected:
    void SetUp() override {
        AppContext ctx = home.context();
        ctx.own_files_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager");
        ctx.host_icons_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons");
        AppContext::install(ctx);
        saved_timings_ = chrome_timings();
        // With no duration and no delay, the sidebar has no slow movement that a picture could
        // catch half way.
        chrome_timings().width_animation_ms = 0;
        chrome_timings().collapse_delay_ms = 0;
    }
    void TearDown() override {
        chrome_timings() = saved_timings_;
        stop_manager_api_server();
        qApp->setStyleSheet(QString());
    }

    // The pictures of everything this test looks at, drawn under `sheet`.
    static std::vector<std::pair<QString, QImage>> pictures(const QString& sheet) {
        // The sheet is set on the application before any widget is built, so windows of their own,
        // such as the menu, the tool tip and the combo's list, are styled by it too.
        qApp->setStyleSheet(sheet);
        std::vector<std::pair<QString, QImage>> out;
        for (const test::GalleryEntry& entry : test::widget_entries()) {
            std::unique_ptr<QWidget> widget(entry.build());
            // An entry without a valid size takes its hint. A height of 0 is still valid and means
            // a fixed width with the hinted height: 300 x 0 with a hint of 200 x 48 becomes 300 x
            // 48.
            QSize size = entry.size.isValid() ? entry.size : widget->sizeHint();
            if (size.height() == 0) size.setHeight(widget->sizeHint().height());
            out.emplace_back(QString::fromLatin1(entry.name), shown(widget.get(), size));
        }
        {
            std::unique_ptr<QWidget> states(button_states());
            states->resize(720, 200);
            // Shown as a real window, unlike the entries above, because pointed_at moves the mouse
            // over it and waits for the widgets to notice.
            states->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(states.get()));
            pointed_at(states.get(), QStringLiteral("control_states"), &out);
        }
        {
            std::unique_ptr<QWidget> bars(scroll_bar_states());
            // Called for the layout only; its picture is dropped, as the bars have not had their
            // events yet.
            shown(bars.get(), QSize(560, 200));
            touch_scroll_bars(bars.get());
            out.emplace_back(QStringLiteral("scroll_bar_states"), bars->grab().toImage());
        }
        {
            // A real (offscreen) window, so that a field can hold the focus.
            std::unique_ptr<QWidget> fields(group_and_fields());
            fields->resize(360, 260);
            fields->show();
            fields->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(fields.get()));
            // The last field found is the one in the checkable group, which is built last; the
            // disabled field before it could not take the focus.
            QLineEdit* focused = fields->findChildren<QLineEdit*>().back();
            focused->setFocus();
            EXPECT_TRUE(QTest::qWaitFor([&] { return focused->hasFocus(); }));
            out.emplace_back(QStringLiteral("groups_and_fields"), fields->grab().toImage());
        }
        {
            // The list as it opens, under a real (offscreen) window.
            QWidget holder;
            auto* combo = new QComboBox(&holder);
            combo->addItems({QStringLiteral("English"), QStringLiteral("Deutsch"), QStringLiteral("日本語")});
            combo->setCurrentIndex(1);
            holder.resize(220, 60);
            holder.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&holder));
            combo->showPopup();
            QAbstractItemView* list = combo->view();
            EXPECT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
            out.emplace_back(QStringLiteral("combo_list"), list->grab().toImage());
            combo->hidePopup();
        }
        {
            QMenu menu;
            menu.addAction(QStringLiteral("Show Ostrevan"));
            QAction* active = menu.addAction(QStringLiteral("Start ComfyUI"));
            menu.addSeparator();
            menu.addAction(QStringLiteral("ComfyUI: stopped"))->setEnabled(false);
            menu.addAction(QStringLiteral("Quit"));
            // Highlights one entry without a pointer, so the menu's picture holds a plain, an
            // active and a disabled entry and a separator.
            menu.setActiveAction(active);
            out.emplace_back(QStringLiteral("menu"), shown(&menu, menu.sizeHint()));
        }
        {
            QWidget anchor;
            shown(&anchor, QSize(200, 100));
            QToolTip::showText(anchor.mapToGlobal(QPoint(20, 20)),
                               QStringLiteral("Use your Houdini preferences folder."), &anchor);
            // Qt keeps the tip's widget class private, so the tip is looked up by class name among
            // the top-level windows.
            QWidget* tip = nullptr;
            EXPECT_TRUE(QTest::qWaitFor([&] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
                }
                return tip != nullptr;
            }));
            // Without a tip this picture is left out. If only one pass lacks it, the two lists
            // differ in length and the test stops there.
            if (tip) out.emplace_back(QStringLiteral("tool_tip"), tip->grab().toImage());
            QToolTip::hideText();
        }
        {
            BridgeManager::Options o;
            o.api.port = 0;
            // Fixed answers replace the checks of the machine and of a running server, so they
            // cannot differ between the two passes.
            o.services.force_cpu = [] { return false; };
            o.services.check_server = [](const QString&) { return false; };
            o.services.quit_application = [] {};
            BridgeManager window(o);
            window.setAttribute(Qt::WA_DontShowOnScreen);
            window.show();
            // Waits until the sidebar rests and the current page carries no graphics effect, since
            // an effect still at work would alter the pixels. A window without pages counts as
            // settled.
            EXPECT_TRUE(QTest::qWaitFor([&] {
                QWidget* page =
                    window.page_area()._pages ? window.page_area()._pages->currentWidget() : nullptr;
                return !window.page_area()._sidebar->is_animating() &&
                       (!page || page->graphicsEffect() == nullptr);
            }));
            // The result is made up and handed straight to the banner's handler, so the picture
            // does not depend on an answer from the network.
            window.update_banner()._on_app_update_checked(
                {true, QStringLiteral("9.1.0"), QStringLiteral("http://127.0.0.1:1/u"), false, {}});
            QApplication::processEvents();
            out.emplace_back(QStringLiteral("main_window"), window.grab().toImage());
            // Stopped at the end of each pass, because the next call of pictures builds another
            // window in the same process.
            stop_manager_api_server();
        }
        return out;
    }

    // The copy SetUp takes before zeroing the durations; TearDown writes it back.
    ChromeTimings saved_timings_;
};

TEST_F(ThemeSheets, ComposedSheetsDrawEveryWidgetAsTheWholeSheetsDid) {
    for (const ThemeEntry& theme : THEMES) {
        SCOPED_TRACE(theme.name);
        const auto before = pictures(test::whole_theme_sheet(theme));
        const auto after = pictures(theme_style_sheet(theme));
        // The loop below indexes both lists by the same i, so a difference in length must end the
        // test here.
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i) {
            // The picture's name and the theme's in lower case, such as menu_dark, so the themes'
            // files do not overwrite each other.
            const QString name =
                before[i].first + QLatin1Char('_') + QString::fromLatin1(theme.name).toLower();
            ASSERT_EQ(before[i].first, after[i].first);
            ASSERT_FALSE(before[i].second.isNull()) << name.toStdString();
            // Both are brought to one pixel format, since images that differ in format compare as
            // unequal even when they look the same.
            const QImage old_pixels = before[i].second.convertToFormat(QImage::Format_ARGB32);
            const QImage new_pixels = after[i].second.convertToFormat(QImage::Format_ARGB32);
            if (old_pixels != new_pixels) {
                // Both pictures beside each other in the gallery folder, to see what moved.
                old_pixels.save(test::gallery_dir() + QStringLiteral("/sheet_before_") + name +
                                QStringLiteral(".png"));
                new_pixels.save(test::gallery_dir() + QStringLiteral("/sheet_after_") + name +
                                QStringLiteral(".png"));
                // Does not stop the test, so one run reports and saves every picture that differs,
                // in all themes.
                ADD_FAILURE() << name.toStdString() << " draws differently with the composed sheet";
            }
        }
    }
}

}  // namespace
}  // namespace ostrevan
