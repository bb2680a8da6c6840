/*
 * Exercises the small building blocks of the user interface: the wrapping layout, the hint popup,
 * labels that must wrap long text, the path row and the loading of icons. Layout and placement are
 * checked as plain numbers, while tests that depend on real sizes or screen positions show the
 * widget and wait until it is exposed. Tests that read images write them into the fixture's home
 * directory, and those for host icons also install a context that names the icon folder before
 * anything loads. Loaded host icons stay cached after their file is gone, so the tests that write
 * such icons use different names.
 */
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/app_icons.h"
#include "manager/app/ui/flow_layout.h"
#include "manager/app/ui/hint_button.h"
#include "manager/app/ui/path_picker.h"
#include "manager/app/ui/status_label.h"
#include "manager/app/ui/tooltip_popup.h"
#include "manager/app/ui/wrapping_label.h"
#include "tests/gallery/fit_checks.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

#if defined(__linux__)
#include <link.h>
#endif

namespace ostrevan {
namespace {

// A widget with a fixed size hint, as the flow layout's items.
class Box : public QWidget {
public:
    // The hint and the minimum are the same size, so a layout that asks for either gets the same
    // answer.
    Box(int w, int h, QWidget* parent = nullptr) : QWidget(parent), hint_(w, h) {}
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return hint_; }

private:
    QSize hint_;
};

// The host is declared before the layout because members are built in that order and the layout's
// initializer takes the host's address.
struct Flow {
    QWidget host;
    detail::FlowLayout* layout = new detail::FlowLayout(&host);
    // The host is the parent of each box and deletes it, so the returned pointer is valid only as
    // long as this Flow lives.
    Box* add(int w, int h) {
        auto* b = new Box(w, h, &host);
        layout->addWidget(b);
        return b;
    }
};

TEST(FlowLayout, WrapsWhenAnItemPassesTheLastColumn) {
    struct Case {
        int second;
        int expected_y;
    };
    // Area 100 wide, spacing 8: the second item starts at 58, so 42 pixels
    // reach column 100 (past the last, 99) and wrap, 41 pixels fit.
    for (const Case c : {Case{42, 40}, Case{41, 0}}) {
        Flow f;
        Box* first = f.add(50, 32);
        Box* second = f.add(c.second, 32);
        f.layout->setGeometry(QRect(0, 0, 100, 200));
        EXPECT_EQ(first->geometry(), QRect(0, 0, 50, 32));
        // The second item starts at 50 + 8 = 58 on the first row, or at 0 on a second row whose
        // top is 32 + 8 = 40.
        EXPECT_EQ(second->geometry().topLeft(), QPoint(c.expected_y ? 0 : 58, c.expected_y)) << c.second;
        // Two rows take 32 + 8 + 32 = 72, one row 32. The height asked for must agree with the
        // placing just done at the same width.
        EXPECT_EQ(f.layout->heightForWidth(100), c.expected_y ? 72 : 32) << c.second;
    }
}

TEST(FlowLayout, EdgeWidthsAndEmptyLayouts) {
    {
        Flow f;
        Box* wide = f.add(300, 20);
        f.layout->setGeometry(QRect(0, 0, 100, 50));
        EXPECT_EQ(wide->geometry(), QRect(0, 0, 300, 20));  // stays on row one, keeps its width
    }
    {
        Flow f;
        for (int i = 0; i < 4; ++i) f.add(30, 10);
        EXPECT_EQ(f.layout->heightForWidth(0), 10);            // no width: one row
        EXPECT_EQ(f.layout->heightForWidth(70), 10 + 8 + 10);  // 30+8+30 = 68 fits: two per row
    }
    {
        QWidget host;
        auto* layout = new detail::FlowLayout(&host, 5);
        // Without items only the margins of 5 on each side remain, so both height and minimum size
        // come to 5 + 5 = 10.
        EXPECT_EQ(layout->heightForWidth(100), 10);
        EXPECT_EQ(layout->minimumSize(), QSize(10, 10));
        EXPECT_EQ(layout->objectName(), QStringLiteral("_FlowLayout"));
        EXPECT_TRUE(layout->hasHeightForWidth());
        EXPECT_EQ(layout->expandingDirections(), Qt::Orientations());
        // An index outside the layout must give null, as Qt walks a layout by raising the index
        // until itemAt returns null.
        EXPECT_EQ(layout->itemAt(0), nullptr);
        EXPECT_EQ(layout->takeAt(-1), nullptr);
    }
}

TEST(FlowLayout, MarginsHiddenItemsAndMinimumSize) {
    QWidget host;
    // A margin of 4 on each side and a gap of 8, unlike the margin of 0 that the layout has when
    // none is given.
    auto* layout = new detail::FlowLayout(&host, 4, 8);
    auto* a = new Box(40, 30, &host);
    auto* hidden = new Box(40, 30, &host);
    auto* b = new Box(60, 12, &host);
    layout->addWidget(a);
    layout->addWidget(hidden);
    layout->addWidget(b);
    hidden->hide();
    // A hidden item takes no room but still adds one gap: b starts at 4+40+8+0+8.
    layout->setGeometry(QRect(0, 0, 200, 100));
    EXPECT_EQ(b->geometry(), QRect(60, 4, 60, 12));
    EXPECT_EQ(layout->heightForWidth(200), 30 + 8);
    // Width 100: b wraps (60 + 60 > area's last column 95).
    EXPECT_EQ(layout->heightForWidth(100), 30 + 8 + 12 + 8);
    // Width and height come from different items: 60 from b, the widest, and 30 from a, the
    // tallest, each with 4 + 4 of margin added.
    EXPECT_EQ(layout->minimumSize(), QSize(60 + 8, 30 + 8));
    EXPECT_EQ(layout->sizeHint(), layout->minimumSize());
    EXPECT_EQ(layout->count(), 3);
    // takeAt hands the layout item over to the caller, who must delete it. That deletes only the
    // item; the hidden widget still belongs to the host.
    QLayoutItem* taken = layout->takeAt(1);
    ASSERT_NE(taken, nullptr);
    delete taken;
    EXPECT_EQ(layout->count(), 2);
}

TEST(FlowLayout, HeightForWidthOfTwoButtonRows) {
    QWidget host;
    auto* layout = new detail::FlowLayout(&host);
    QList<QPushButton*> buttons;
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(QStringLiteral("Action"), &host);
        // A fixed size keeps the numbers below independent of the style and font of the machine.
        b->setFixedSize(80, 32);
        layout->addWidget(b);
    }
    // 80+8+80 = 168 fits in 170, a third does not: two rows.
    EXPECT_EQ(layout->heightForWidth(170), 72);
}

// The heights the layout remembers follow every change that moves its
// items: each answer equals the height the items take when placed.
TEST(FlowLayout, RememberedHeightsFollowEachChange) {
    struct Case {
        const char* name;
        // Gets the host, the layout and the buttons, so that one signature serves changes to an
        // item, to the layout itself and to the set of items.
        std::function<void(QWidget& host, detail::FlowLayout& layout, QList<QPushButton*>& buttons)> change;
    };
    // Each change alters the height for at least one of the widths asked. With the first button
    // 170 wide, for example, width 170 needs three rows, 3 * 32 + 2 * 8 = 112, where it needed two
    // rows and 72 before.
    const Case cases[] = {
        {"a wider item",
         [](QWidget&, detail::FlowLayout&, QList<QPushButton*>& b) { b[0]->setFixedSize(170, 32); }},
        {"a taller item",
         [](QWidget&, detail::FlowLayout&, QList<QPushButton*>& b) { b[1]->setFixedSize(80, 60); }},
        {"a hidden item", [](QWidget&, detail::FlowLayout&, QList<QPushButton*>& b) { b[3]->hide(); }},
        {"spacing", [](QWidget&, detail::FlowLayout& l, QList<QPushButton*>&) { l.setSpacing(30); }},
        {"margins",
         [](QWidget&, detail::FlowLayout& l, QList<QPushButton*>&) { l.setContentsMargins(9, 9, 9, 9); }},
        {"an added item",
         [](QWidget& host, detail::FlowLayout& l, QList<QPushButton*>& b) {
             // The new button joins the list as well, but it is addWidget that makes it count for
             // the height.
             b << new QPushButton(QStringLiteral("More"), &host);
             b.back()->setFixedSize(120, 40);
             l.addWidget(b.back());
         }},
        {"a taken item", [](QWidget&, detail::FlowLayout& l, QList<QPushButton*>&) { delete l.takeAt(0); }},
    };
    // The height the visible items take when placed at `width`, margins included.
    const auto placed_height = [](detail::FlowLayout& layout, int width) {
        // The height of 1000 is only room to spare; the rows follow from the width.
        layout.setGeometry(QRect(0, 0, width, 1000));
        int bottom = 0;
        for (int i = 0; i < layout.count(); ++i) {
            QWidget* item = layout.itemAt(i)->widget();
            // The host is never shown, so isVisible would be false for every button; isHidden
            // tells only of those hidden on purpose. QRect::bottom is the last row inside, y +
            // height - 1, hence the + 1.
            if (item && !item->isHidden()) bottom = std::max(bottom, item->geometry().bottom() + 1);
        }
        // The top margin is already part of each item's y, so only the bottom one is added.
        return bottom + layout.contentsMargins().bottom();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget host;
        auto* layout = new detail::FlowLayout(&host);
        QList<QPushButton*> buttons;
        for (int i = 0; i < 4; ++i) {
            buttons << new QPushButton(QStringLiteral("Action"), &host);
            buttons.back()->setFixedSize(80, 32);
            layout->addWidget(buttons.back());
        }
        // Asks for all three widths before the change, so that a height kept too long would show
        // up as a stale answer afterwards.
        for (int width : {170, 300, 90}) (void)layout->heightForWidth(width);  // remembered
        c.change(host, *layout, buttons);
        for (int width : {170, 300, 90}) {
            // Read before placed_height places the items at this width, so that the placing cannot
            // refresh the answer under test. No events run after the change either, so the layout
            // has to notice it at once.
            const int remembered = layout->heightForWidth(width);
            EXPECT_EQ(remembered, placed_height(*layout, width)) << width;
        }
    }
}

TEST(TooltipPopup, PlacementRules) {
    const QRect screen(0, 0, 800, 600);  // right 799, bottom 599
    struct Case {
        // The bottom left corner of the button in screen coordinates, as the next test passes it.
        QPoint anchor;
        QSize widget;
        QSize popup;
        QPoint expected;
    };
    // In the first case x is 300 + 16 - 200 = 116 and y is 200 + 6 = 206. In the second x would be
    // 606 and the popup would end at column 805, past 799, so it becomes 799 - 200 - 8 = 591. In
    // the third x would be -174 and becomes 8. In the last the popup would start at 566 and end at
    // 645, below 599; placed at 460 it ends at 539, above the button.
    const Case cases[] = {
        {{300, 200}, {16, 16}, {200, 80}, {116, 206}},  // right edges lined up, 6 below
        {{790, 200}, {16, 16}, {200, 80}, {591, 206}},  // would reach the right: right - w - 8
        {{10, 200}, {16, 16}, {200, 80}, {8, 206}},     // would leave the left: left + 8
        {{300, 560}, {16, 16}, {200, 80}, {116, 460}},  // near the bottom: above the button
    };
    for (const Case& c : cases) {
        // Placement is a plain function of four values, so the edges of a made-up screen can be
        // tested without opening a popup.
        EXPECT_EQ(TooltipPopup::placement(c.anchor, c.widget, c.popup, screen), c.expected)
            << c.anchor.x() << "," << c.anchor.y();
    }
}

TEST(TooltipPopup, LooksAndHintButtonToggles) {
    QWidget host;
    host.resize(300, 100);
    auto* button = new HintButton(QStringLiteral("A longer hint"), &host);
    button->move(200, 20);
    host.show();
    // The popup's place is worked out from global coordinates, so the host has to be on the screen
    // before the click.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(button->size(), QSize(16, 16));
    EXPECT_EQ(button->text(), QStringLiteral("?"));
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);

    QTest::mouseClick(button, Qt::LeftButton);
    TooltipPopup* popup = button->popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->objectName(), QStringLiteral("TooltipPopup"));
    // No parent widget owns the popup; the button is what keeps it and lets it go, as the last
    // check shows.
    EXPECT_EQ(popup->parent(), nullptr);
    EXPECT_TRUE(popup->windowFlags() & Qt::Popup);
    EXPECT_EQ(popup->label()->text(), QStringLiteral("A longer hint"));
    EXPECT_EQ(popup->label()->maximumWidth(), 420);
    EXPECT_TRUE(popup->label()->wordWrap());
    // A pixel three columns in from the left edge, at half height, stands for the background
    // colour.
    EXPECT_EQ(popup->grab().toImage().pixelColor(3, popup->height() / 2).name(), "#1e1e1e");
    const QPoint corner = button->mapToGlobal(button->rect().bottomLeft());
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // The expected place is computed from the real button, popup and screen, so the check holds on
    // a screen of any size and for any font.
    EXPECT_EQ(popup->pos(), TooltipPopup::placement(corner, button->size(), popup->size(), avail));

    // A second click on the open popup's button closes and drops it.
    QMetaObject::invokeMethod(button, "click");
    EXPECT_EQ(button->popup(), nullptr);
}

TEST(WrappingLabel, RichTextWithPlainTooltip) {
    QLabel label;
    _set_wrapping_label_text(&label, QStringLiteral("my_flow/v2.json"));
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    // A zero-width space, U+200B, follows each underscore, slash and dot. It is invisible but lets
    // the line break there, while the tooltip keeps the text without it.
    EXPECT_EQ(label.text(), QStringLiteral("my_&#8203;flow/&#8203;v2.&#8203;json"));
    EXPECT_EQ(label.toolTip(), QStringLiteral("my_flow/v2.json"));
    // An empty text has to clear the tooltip too, or the label would go on showing the one from
    // the text before.
    _set_wrapping_label_text(&label, QString());
    EXPECT_EQ(label.toolTip(), QString());
}

TEST(WrappingLabel, EveryTextWrapsInsideANarrowPlace) {
    // Names and versions as servers send them: no text is wider than the
    // place, and each wraps onto more lines instead.
    const QString texts[] = {
        QStringLiteral("Update available: v") + QString(300, QLatin1Char('7')),
        QString(150, QLatin1Char('N')),
        QStringLiteral("portrait_cleanup_for_the_autumn_catalogue_final.json"),
        QStringLiteral("C:\\Users\\someone\\AppData\\Roaming\\Adobe\\CEP\\extensions"),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        QLabel label;
        label.setWordWrap(true);
        _set_wrapping_label_text(&label, text);
        // The runs of 300 digits and 150 letters hold no separator to break at, so this limit is
        // met only if a break is possible inside a long run as well.
        EXPECT_LE(label.minimumSizeHint().width(), 200);
        // Two line heights at a width of 200 prove that the text really wraps and is not just cut
        // off.
        EXPECT_GE(label.heightForWidth(200), label.fontMetrics().height() * 2);
        EXPECT_EQ(label.toolTip(), text);
    }
}

// A kept height never outlives what shaped it: after each change the label
// answers as a plain label set up the same way.
TEST(WrappedLabel, HeightsFollowEveryChangeOfTheText) {
    struct Change {
        const char* name;
        // Takes a plain QLabel, so one function changes both labels. Setters such as setText are
        // not virtual, so the kept label cannot rely on versions of its own to notice a change
        // made this way.
        std::function<void(QLabel&)> apply;
    };
    const QString long_text = QStringLiteral(
        "A description long enough to wrap over several lines at a narrow width, "
        "and then some more words so that it wraps again");
    // The changes reach the height by different ways: through the text and its format, the font,
    // the space around the text, and the wrapping itself.
    const Change changes[] = {
        {"longer text", [&](QLabel& l) { l.setText(long_text + long_text); }},
        {"shorter text", [](QLabel& l) { l.setText(QStringLiteral("short")); }},
        {"rich text",
         [&](QLabel& l) { _set_wrapping_label_text(&l, long_text + QStringLiteral("/a/b/c/d/e")); }},
        {"style sheet font", [](QLabel& l) { l.setStyleSheet(QStringLiteral("font-size: 22px;")); }},
        {"style sheet padding", [](QLabel& l) { l.setStyleSheet(QStringLiteral("padding: 9px 11px;")); }},
        {"margins", [](QLabel& l) { l.setContentsMargins(5, 17, 5, 17); }},
        {"indent", [](QLabel& l) { l.setIndent(40); }},
        {"no wrap", [](QLabel& l) { l.setWordWrap(false); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        WrappedLabel kept(long_text);
        QLabel plain(long_text);
        for (QLabel* l : {static_cast<QLabel*>(&kept), &plain}) {
            // Both labels get the same settings up front, so any difference in height later comes
            // from the kept value.
            l->setWordWrap(true);
            l->ensurePolished();
        }
        // The second 120 asks again for a width already answered, with another width in between,
        // so a kept height is compared as well as a fresh one.
        for (int width : {120, 300, 120}) EXPECT_EQ(kept.heightForWidth(width), plain.heightForWidth(width));
        c.apply(kept);
        c.apply(plain);
        // The labels are never shown, so a style sheet's font and padding must be applied by hand
        // before the heights are measured.
        kept.ensurePolished();
        plain.ensurePolished();
        // 120 and 300 were answered before the change and could be stale. 121 is new but lies next
        // to a known width, so a height kept for 120 must not be passed off as its own without
        // being right.
        for (int width : {120, 300, 121})
            EXPECT_EQ(kept.heightForWidth(width), plain.heightForWidth(width)) << width;
    }
}

// What servers, installers and validators say goes into status lines as it
// is: plain text that wraps to the row it is in, however long its words.
TEST(StatusLabel, LongMessagesWrapWithinTheirRow) {
    struct Case {
        const char* what;
        QString text;
    };
    // Four kinds of text that wrap for different reasons: words with spaces, a path with only
    // slashes and hyphens, one run of 300 letters without any break, and a message with a line
    // break of its own.
    const Case cases[] = {
        {"sentence",
         QStringLiteral("Failed to clone ComfyUI: fatal: unable to access 'https://github.com/comfyanonymous/"
                        "ComfyUI.git/': Could not resolve host: github.com after 3 attempts in 30 s")},
        {"path", QStringLiteral("/home/artist/") + QStringLiteral("very-long-folder-name/").repeated(12) +
                     QStringLiteral("x")},
        {"token", QString(300, QLatin1Char('f'))},
        {"lines", QStringLiteral("Validation complete\nHoudini: no packages folder in /opt/houdini")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        auto* label = new StatusLabel(c.text, QStringLiteral("error"));
        column->addWidget(label);
        page.resize(320, 400);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        // A layout does not let its window be smaller than the minimum of its contents, so a label
        // with a wide minimum would have pushed the page past 320.
        EXPECT_EQ(page.width(), 320);
        EXPECT_LE(label->minimumSizeHint().width(), 120);
        EXPECT_LE(label->geometry().right(), page.rect().right());
        const int line = label->fontMetrics().height();
        EXPECT_GE(label->height(), 2 * line) << "wraps into more lines";
        // Half the width must need more height. A label that gave one height for every width would
        // be cut off in a narrow row.
        EXPECT_GT(label->heightForWidth(150), label->heightForWidth(300));
        // However the label finds its places to break, text() has to return the message exactly as
        // it was given.
        EXPECT_EQ(label->text(), c.text);
    }
}

TEST(StatusLabel, ShowsMarkupAsText) {
    StatusLabel label;
    label.set_error(QStringLiteral("<b>502</b> <a href=\"http://x\">Bad Gateway</a>"));
    // QLabel's default format guesses from the text and would render these tags, so the plain
    // format must be set explicitly.
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    label.resize(400, 40);
    // Drawn as the characters it has: wider than the markup's rendering.
    EXPECT_GE(label.sizeHint().width(), label.fontMetrics().horizontalAdvance(label.text()));
}

TEST(StatusLabel, KeepsAScrolledPageNoWiderThanItsViewport) {
    QScrollArea area;
    area.setWidgetResizable(true);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    auto* row = new QHBoxLayout;
    // The button beside the label takes its share of the row, so the label has to fit into less
    // than the full width of the page.
    row->addWidget(new StatusLabel(
        QStringLiteral("Written Houdini package | target=") + QString(40, QLatin1Char('x')) +
        QStringLiteral("/packages/ostrevan.json | bridge=/home/artist/.ostrevan/plugins/houdini "
                       "| verify=ok | ffmpeg ready at /home/artist/.ostrevan/bin/ffmpeg")));
    row->addWidget(new QPushButton(QStringLiteral("Install")));
    column->addLayout(row);
    area.setWidget(body);
    area.resize(500, 300);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    EXPECT_EQ(test::misfit_report(&area), "");
    // With a resizable area the body follows the viewport's width unless its own minimum is
    // larger. A wider body thus means that something in the row refused to shrink.
    EXPECT_LE(body->width(), area.viewport()->width());
}

// Adds nothing to the home fixture; it gives these tests a suite name of their own and the
// temporary home to write files in.
class PathPickerTest : public test::HomeTest {};

TEST_F(PathPickerTest, BrowseFitsItsTextInEveryLanguage) {
    for (const LanguageEntry& language : LANGUAGES) {
        // The language is set before the picker is built, so that the picker's texts are made in
        // it.
        init_language(QString::fromLatin1(language.code));
        PathPicker picker(QStringLiteral("Folder"), {}, true, QStringLiteral("hint"));
        picker.resize(500, 70);
        picker.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
        QPushButton* browse = picker.browse_btn;
        EXPECT_TRUE(test::text_fits(browse))
            << language.code << " \"" << browse->text().toStdString() << "\" needs "
            << browse->fontMetrics().horizontalAdvance(browse->text()) << " px, has "
            << test::button_text_room(browse);
        // 92 is a lower limit, since a longer word for Browse may widen the button. The height
        // stays at 32 in each language.
        EXPECT_GE(browse->width(), 92) << language.code;
        EXPECT_EQ(browse->height(), 32) << language.code;
    }
    // Puts English back, since TreeTextsAndLock compares with English texts.
    init_language(QStringLiteral("en"));
}

// Draws the widget into an image and reads one pixel, which shows colours as painted, wherever
// they were set. The point is in image pixels; these match the widget's own coordinates at a
// device pixel ratio of 1.
QColor pixel(QWidget* w, QPoint at) {
    return w->grab().toImage().pixelColor(at);
}

TEST_F(PathPickerTest, TreeTextsAndLock) {
    PathPicker picker(QStringLiteral("ComfyUI folder"), QStringLiteral("  /opt/comfy  "), true,
                      QStringLiteral("hint"));
    picker.resize(500, 70);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));

    auto* outer = qobject_cast<QVBoxLayout*>(picker.layout());
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->spacing(), 2);
    EXPECT_EQ(outer->itemAt(0)->layout(), picker.input_row());
    EXPECT_EQ(outer->itemAt(1)->widget(), picker.caption());
    QHBoxLayout* row = picker.input_row();
    EXPECT_EQ(row->spacing(), 8);
    ASSERT_EQ(row->count(), 3);  // no icon asked for: field, hint, Browse
    EXPECT_EQ(row->itemAt(0)->widget(), picker.line);
    EXPECT_EQ(row->itemAt(1)->widget(), picker.hint_button());
    EXPECT_EQ(row->itemAt(2)->widget(), picker.browse_btn);

    EXPECT_EQ(picker.line->placeholderText(), QStringLiteral("Select path\u2026"));
    EXPECT_EQ(picker.browse_btn->text(), QStringLiteral("Browse"));
    EXPECT_EQ(picker.browse_btn->size(), QSize(92, 32));
    EXPECT_GE(picker.line->height(), 36);
    // path() gives the text without its outer spaces, while set_path below puts a text into the
    // field just as it is given.
    EXPECT_EQ(picker.path(), QStringLiteral("/opt/comfy"));
    picker.set_path(QStringLiteral(" x "));
    EXPECT_EQ(picker.line->text(), QStringLiteral(" x "));
    // Empties the field, so that no path text is drawn where the pixels are read.
    picker.set_path(QString());

    // The field's empty right end shows the background.
    const QPoint inside(picker.line->width() - 12, picker.line->height() / 2);
    EXPECT_EQ(pixel(picker.line, inside).name(), "#0d0d0d");
    // Locking makes the field read-only but disables the Browse button. The background is checked
    // as painted, the text colour through the palette, as an empty field has no text to sample.
    picker.set_locked(true);
    EXPECT_TRUE(picker.line->isReadOnly());
    EXPECT_FALSE(picker.browse_btn->isEnabled());
    EXPECT_EQ(pixel(picker.line, inside).name(), "#121212");
    EXPECT_EQ(picker.line->palette().color(QPalette::Text).name(), "#888888");
    // Unlocking must bring back both colours as well as both controls, so each check made before
    // the lock is repeated.
    picker.set_locked(false);
    EXPECT_FALSE(picker.line->isReadOnly());
    EXPECT_TRUE(picker.browse_btn->isEnabled());
    EXPECT_EQ(pixel(picker.line, inside).name(), "#0d0d0d");
    EXPECT_EQ(picker.line->palette().color(QPalette::Text).name(), "#d9d9d9");
}

// A red square at half opacity covers the units from 4 to 12 of a 16 unit picture. The corners
// stay transparent, so one icon shows whether shape, opacity and colour come through.
const QByteArray kSquareSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'>"
    "<rect x='4' y='4' width='8' height='8' fill='#ff0000' fill-opacity='0.5'/></svg>";

TEST_F(PathPickerTest, HostIconRowAndCaptionIndent) {
    home.write(QStringLiteral("icons/picker_test_icon.svg"), kSquareSvg);
    AppContext ctx = home.context();
    ctx.host_icons_dir = home.file(QStringLiteral("icons"));
    // Installed before the pickers are built, since they look for their icon while they are
    // constructed.
    AppContext::install(ctx);

    PathPicker with_icon(QStringLiteral("Houdini"), {}, true, {}, QStringLiteral("picker_test_icon"));
    ASSERT_NE(with_icon.icon_label(), nullptr);
    EXPECT_EQ(with_icon.icon_label()->size(), QSize(18, 18));
    EXPECT_EQ(with_icon.input_row()->itemAt(0)->widget(), with_icon.icon_label());
    // The indent of 26 is the icon's 18 plus the row's spacing of 8, which puts the caption under
    // the start of the field.
    EXPECT_TRUE(with_icon.caption()->styleSheet().contains(QLatin1String("padding-left: 26px")));

    // A missing icon leaves no icon place, but the caption keeps its indent.
    PathPicker missing(QStringLiteral("Maya"), {}, false, {}, QStringLiteral("no_such_icon"));
    EXPECT_EQ(missing.icon_label(), nullptr);
    // One item fewer than in TreeTextsAndLock, where the picker was given a hint; the missing icon
    // adds none.
    EXPECT_EQ(missing.input_row()->count(), 2);
    EXPECT_TRUE(missing.caption()->styleSheet().contains(QLatin1String("padding-left: 26px")));
    // No icon name is given here, so there is nothing to line up with. It is the name that sets
    // the indent, not whether the icon was found.
    PathPicker plain(QStringLiteral("Folder"));
    EXPECT_TRUE(plain.caption()->styleSheet().contains(QLatin1String("padding-left: 0px")));
}

TEST_F(PathPickerTest, HostIconIsAWhiteSilhouetteAndCached) {
    home.write(QStringLiteral("icons/cache_test_icon.svg"), kSquareSvg);
    home.write(QStringLiteral("icons/broken_test_icon.svg"), "not svg");
    AppContext ctx = home.context();
    ctx.host_icons_dir = home.file(QStringLiteral("icons"));
    AppContext::install(ctx);

    const auto icon = _load_dcc_icon(QStringLiteral("cache_test_icon"), 16);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->size(), QSize(16, 16));
    const QImage img = icon->toImage();
    // The corner lies outside the square and must stay fully transparent, so only the shape is
    // whitened and not its surroundings.
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
    const QColor mid = img.pixelColor(8, 8);
    EXPECT_EQ(mid.red(), 255);
    EXPECT_EQ(mid.green(), 255);
    EXPECT_EQ(mid.blue(), 255);
    // The red fill has turned white, but its opacity of 0.5 is kept: 0.5 * 255 is about 128, with
    // 2 allowed for rounding.
    EXPECT_NEAR(mid.alpha(), 128, 2);

    // The second request does not read the file again.
    ASSERT_TRUE(QFile::remove(home.file(QStringLiteral("icons/cache_test_icon.svg"))));
    EXPECT_TRUE(_load_dcc_icon(QStringLiteral("cache_test_icon"), 16).has_value());

    EXPECT_FALSE(_load_dcc_icon(QStringLiteral("broken_test_icon")).has_value());
    EXPECT_FALSE(_load_dcc_icon(QStringLiteral("absent_test_icon")).has_value());
    EXPECT_FALSE(_load_dcc_icon(QStringLiteral("../icons/cache_test_icon")).has_value());
    // A failed load is retried: once the file is there, it loads.
    home.write(QStringLiteral("icons/absent_test_icon.svg"), kSquareSvg);
    EXPECT_TRUE(_load_dcc_icon(QStringLiteral("absent_test_icon")).has_value());
}

TEST_F(PathPickerTest, ShippedImagesLoad) {
    AppContext ctx = home.context();
    // The macro is a string literal, which the compiler joins with the path after it, so the icons
    // are read from the source tree and not from the test's home.
    ctx.host_icons_dir = QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/icons");
    AppContext::install(ctx);
    for (const char* name : {"comfyui", "houdini", "blender", "cinema4d", "unrealengine", "maya", "nuke",
                             "aftereffects", "photoshop", "figma"}) {
        const auto icon = _load_dcc_icon(QString::fromLatin1(name), 16);
        ASSERT_TRUE(icon.has_value()) << name;
        const QImage img = icon->toImage();
        int painted = 0;
        for (int y = 0; y < img.height(); ++y) {
            // Counts pixels that are not fully transparent. An image can load and still draw
            // nothing, so more than 20 of the 256 pixels must be painted.
            for (int x = 0; x < img.width(); ++x) painted += img.pixelColor(x, y).alpha() > 0;
        }
        EXPECT_GT(painted, 20) << name;
    }
    for (const char* image :
         {"icon_rounded.png", "ostrevan_logo.svg", "tray_icon_mac.png", "tray_icon_win.png"}) {
        EXPECT_TRUE(
            _load_icon_pixmap(32, QStringLiteral(OSTREVAN_SOURCE_DIR "/manager/") + QLatin1String(image))
                .has_value())
            << image;
    }
}

TEST_F(PathPickerTest, IconPixmapsFromSvgAndRaster) {
    home.write(QStringLiteral("wide.svg"),
               "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'><rect width='40' height='20' "
               "fill='#fff'/></svg>");
    QImage raster(100, 50, QImage::Format_ARGB32);
    raster.fill(Qt::red);
    ASSERT_TRUE(raster.save(home.file(QStringLiteral("icon.png"))));
    home.write(QStringLiteral("bad.png"), "nope");

    // The box of 70 is a limit for the longer side: 40 x 20 is enlarged by 1.75 to 70 x 35. The
    // raster below shrinks by 0.72, from 100 x 50 to 72 x 36.
    const auto svg = _load_icon_pixmap(70, home.file(QStringLiteral("wide.svg")));
    ASSERT_TRUE(svg.has_value());
    EXPECT_LE(svg->width(), 70);
    EXPECT_LE(svg->height(), 70);
    EXPECT_EQ(svg->width(), 70);  // fitted, aspect kept
    EXPECT_EQ(svg->height(), 35);
    const auto png = _load_icon_pixmap(72, home.file(QStringLiteral("icon.png")));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->size(), QSize(72, 36));
    EXPECT_FALSE(_load_icon_pixmap(72, home.file(QStringLiteral("bad.png"))).has_value());
    EXPECT_FALSE(_load_icon_pixmap(72).has_value());  // the test context has no app icon
}

// The window icon is kept at the sizes asked for, from one decode: the
// whole 512 px picture held for the run cost a megabyte.
TEST_F(PathPickerTest, TheWindowIconKeepsOnlyTheSizesAskedFor) {
    struct Case {
        int side;
        QList<QSize> sizes;
    };
    const auto square = [](std::initializer_list<int> sides) {
        QList<QSize> out;
        for (const int side : sides) out << QSize(side, side);
        return out;
    };
    // Sizes are never enlarged past the picture: 512 gives all six up to 256, 40 stops at 32, and
    // 10, smaller than the smallest usual size, gives just its own.
    for (const Case& c : {Case{512, square({16, 32, 48, 64, 128, 256})}, Case{40, square({16, 32})},
                          Case{10, square({10})}}) {
        SCOPED_TRACE(c.side);
        QImage image(c.side, c.side, QImage::Format_ARGB32);
        image.fill(Qt::red);
        const QString path = home.file(QStringLiteral("icon_%1.png").arg(c.side));
        ASSERT_TRUE(image.save(path));
        const QIcon icon = _load_window_icon(path);
        ASSERT_FALSE(icon.isNull());
        QList<QSize> sizes = icon.availableSizes();
        // Sorted by width, so the comparison does not depend on the order in which the icon lists
        // its sizes.
        std::sort(sizes.begin(), sizes.end(),
                  [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
        EXPECT_EQ(sizes, c.sizes);
        // Looks at the largest size, near its top edge, to see that the picture fills it with its
        // own colour.
        EXPECT_EQ(icon.pixmap(c.sizes.back()).toImage().pixelColor(c.sizes.back().width() / 2, 2),
                  QColor(Qt::red));
    }
    home.write(QStringLiteral("bad.png"), "nope");
    // A file that cannot be decoded and one that does not exist both give a null icon.
    EXPECT_TRUE(_load_window_icon(home.file(QStringLiteral("bad.png"))).isNull());
    EXPECT_TRUE(_load_window_icon(home.file(QStringLiteral("missing.png"))).isNull());
}

// Only the small window icon sizes stay decoded for the run: the large ones
// are made from the file when the platform asks (a third of a megabyte
// held otherwise). Should the file change or go meanwhile, every size still
// comes out whole: from the file as it is now, else from the largest size
// held.
TEST_F(PathPickerTest, TheWindowIconMakesItsLargeSizesWhenAsked) {
    const QString path = home.file(QStringLiteral("icon_rounded.png"));
    const auto save = [&](const QColor& colour) {
        QImage picture(512, 512, QImage::Format_ARGB32);
        picture.fill(colour);
        return picture.save(path);
    };
    ASSERT_TRUE(save(Qt::red));
    const QIcon icon = _load_window_icon(path);
    ASSERT_FALSE(icon.isNull());
    // Checks that the pixmap has exactly the size asked for, then returns the colour at its
    // centre. That is enough to tell which version of the picture it was made from, as each
    // version has a single colour.
    const auto colour_at = [&](int side) {
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        EXPECT_EQ(image.size(), QSize(side, side));
        return image.pixelColor(side / 2, side / 2);
    };
    // The file turns blue after the icon was loaded from the red one, so blue marks a size read
    // from the file now and red one held since loading.
    ASSERT_TRUE(save(Qt::blue));
    struct Case {
        int side;
        QColor after_change;
        QColor after_removal;
    };
    // 16 and 64 are held from the start and stay red. 128 and 256 are made from the file, so they
    // are blue while it exists. Once it is gone they are red again, enlarged from a held size,
    // which also shows that the blue ones were not kept.
    const Case cases[] = {
        {16, Qt::red, Qt::red}, {64, Qt::red, Qt::red}, {128, Qt::blue, Qt::red}, {256, Qt::blue, Qt::red}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(colour_at(c.side), c.after_change);
    }
    ASSERT_TRUE(QFile::remove(path));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(colour_at(c.side), c.after_removal);
    }
    // Between the sizes, and in another mode, the next larger size fitted.
    EXPECT_EQ(icon.actualSize(QSize(100, 100)), QSize(100, 100));
    EXPECT_EQ(icon.pixmap(QSize(100, 100), QIcon::Disabled).size(), QSize(100, 100));
    // Above the largest size nothing is enlarged, so a request for 600 gets 256.
    EXPECT_EQ(icon.pixmap(QSize(600, 600)).size(), QSize(256, 256));
}

// A picture twice as wide as high gives icons of its shape.
TEST_F(PathPickerTest, TheWindowIconKeepsThePicturesShape) {
    QImage picture(400, 200, QImage::Format_ARGB32);
    picture.fill(Qt::green);
    const QString path = home.file(QStringLiteral("wide.png"));
    ASSERT_TRUE(picture.save(path));
    const QIcon icon = _load_window_icon(path);
    // The longer side takes each usual size and the other follows at half of it, from 16 x 8 up to
    // 256 x 128.
    EXPECT_EQ(icon.availableSizes(),
              (QList<QSize>{{16, 8}, {32, 16}, {48, 24}, {64, 32}, {128, 64}, {256, 128}}));
    // One small size that is held and one large size that is made when asked, so both ways are
    // checked for the shape.
    for (const QSize size : {QSize(32, 16), QSize(256, 128)}) {
        const QImage image = icon.pixmap(size).toImage();
        EXPECT_EQ(image.size(), size);
        EXPECT_EQ(image.pixelColor(size.width() / 2, size.height() / 2), QColor(Qt::green));
    }
}

// The image plugins this process has mapped so far.
QStringList loaded_image_plugins() {
    QStringList names;
#if defined(__linux__)
    // Visits each shared library mapped into the process. The callback is a C function pointer, so
    // the lambda cannot capture, and the list travels through the void pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const QString name = QString::fromLocal8Bit(info->dlpi_name);
            if (name.contains(QLatin1String("/imageformats/"))) static_cast<QStringList*>(out)->append(name);
            // Zero continues with the next library; any other value would end the walk.
            return 0;
        },
        &names);
#endif
    // Sorted, so that lists taken at two moments can be compared directly. On other systems than
    // Linux the list stays empty.
    names.sort();
    return names;
}

// A 4 x 4 opaque red PNG, written by hand so that no image writer has
// loaded a plugin before the reads below.
const QByteArray kRedPng = QByteArray::fromRawData(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08\x06"
    "\x00\x00"
    "\x00\xa9\xf1\x9e\x7e\x00\x00\x00\x12\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x19\x33\x90\x2e\x00"
    "\x00\x3c"
    "\x40\x1f\xe1\xe0\x81\x77\xb4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    75);

class AppImagesTest : public test::HomeTest {};

// The start reads the window icon, the splash's picture and the tray icon:
// none of them may pull in the decoders of other kinds (TIFF, WebP, MNG...,
// a megabyte of libraries for the whole run). A file whose suffix lies is
// still read by its content.
TEST_F(AppImagesTest, OurImagesLoadNoDecoderOfAnotherKind) {
#if !defined(__linux__)
    GTEST_SKIP() << "reads the loaded libraries of a Linux process";
#endif
    home.write(QStringLiteral("icon.png"), kRedPng);
    home.write(QStringLiteral("looks_like.jpg"), kRedPng);
    home.write(QStringLiteral("no_suffix"), kRedPng);
    home.write(QStringLiteral("bad.png"), "nope");
    // Earlier tests in the same process may have loaded plugins already, so the check compares
    // with this snapshot and does not expect an empty list.
    const QStringList before = loaded_image_plugins();

    const QImage image = read_image_file(home.file(QStringLiteral("icon.png")));
    ASSERT_EQ(image.size(), QSize(4, 4));
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_FALSE(_load_window_icon(home.file(QStringLiteral("icon.png"))).isNull());
    const std::optional<QPixmap> splash = _load_icon_pixmap(70, home.file(QStringLiteral("icon.png")));
    ASSERT_TRUE(splash);
    EXPECT_EQ(splash->width(), 70);
    // Compared before the reads below, since a wrong or missing suffix may bring in further
    // decoders. Those reads only have to give the right picture.
    EXPECT_EQ(loaded_image_plugins(), before);

    for (const char* name : {"looks_like.jpg", "no_suffix"}) {
        SCOPED_TRACE(name);
        const QImage read = read_image_file(home.file(QString::fromLatin1(name)));
        ASSERT_EQ(read.size(), QSize(4, 4));
        EXPECT_EQ(read.pixelColor(2, 2), QColor(Qt::red));
    }
    // Failure is reported as a null image, both for content that is no picture and for a file that
    // is not there.
    EXPECT_TRUE(read_image_file(home.file(QStringLiteral("bad.png"))).isNull());
    EXPECT_TRUE(read_image_file(home.file(QStringLiteral("missing.png"))).isNull());
}

// The threads of this process.
int thread_count() {
    // Linux keeps one directory per thread here, named by its id. The entries for the directory
    // itself and its parent are left out, as they would add two to the count.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The application's picture (512 px) scaled for the window icon and the
// splash starts no pooled threads, which would idle on for half a minute;
// the sizes still come out whole and of the picture's colour.
TEST_F(AppImagesTest, TheLargeIconIsScaledWithoutPooledThreads) {
#if !defined(__linux__)
    GTEST_SKIP() << "counts the threads of a Linux process";
#endif
    struct Case {
        QImage::Format format;
        QColor colour;
    };
    // One picture with an alpha channel at half opacity and one without alpha, so that scaling is
    // tested on both pixel formats.
    for (const Case& c :
         {Case{QImage::Format_ARGB32, QColor(0, 0, 255, 128)}, Case{QImage::Format_RGB32, QColor(Qt::red)}}) {
        SCOPED_TRACE(c.colour.name(QColor::HexArgb).toStdString());
        QImage picture(512, 512, c.format);
        picture.fill(c.colour);
        const QString path = home.file(QStringLiteral("icon_rounded.png"));
        ASSERT_TRUE(picture.save(path));
        // Counted after the picture is saved, so that a thread started by the writing is not
        // blamed on the loading.
        const int before = thread_count();
        const QIcon icon = _load_window_icon(path);
        const std::optional<QPixmap> splash = _load_icon_pixmap(70, path);
        EXPECT_EQ(thread_count(), before);
        ASSERT_TRUE(splash);
        EXPECT_EQ(splash->size(), QSize(70, 70));
        for (const int side : {256, 48, 16}) {
            SCOPED_TRACE(side);
            // Converted to one known format, so that the pixels of both pictures are read in the
            // same way.
            const QImage scaled =
                icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_EQ(scaled.size(), QSize(side, side));
            // The corners matter most: scaling that blends the edge with what lies outside would
            // change colour or opacity there first. For side 48 the points are 0, 24 and 47.
            for (const QPoint at : {QPoint(0, 0), QPoint(side / 2, side / 2), QPoint(side - 1, side - 1)}) {
                const QColor got = scaled.pixelColor(at);
                // One step of tolerance per channel allows for rounding while scaling and while
                // converting to and from premultiplied alpha.
                EXPECT_NEAR(got.red(), c.colour.red(), 1);
                EXPECT_NEAR(got.blue(), c.colour.blue(), 1);
                EXPECT_NEAR(got.alpha(), c.colour.alpha(), 1);
            }
        }
    }
}

}  // namespace
}  // namespace ostrevan
