// Spotlight cards and a lane in the gallery: a lane of cards with pictures,
// and single cards with grey tiles (build/gallery/spotlight_*.png).
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/spotlight_pictures.h"
#include "tests/support/test_home.h"

#include <QCursor>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using detail::SpotlightBentoCard;

// The card comes back without a parent, so the caller must hand it to one. Cards made from the
// same item share an id ("mix:0:2" for item 2), and the slideshow is paused so that no card
// changes its picture before the shot.
SpotlightBentoCard* make_card(int item, QStringList sources, int width = 298) {
    SpotlightCardSpec o;
    o.card_id = QStringLiteral("mix:0:%1").arg(item);
    o.title = QStringLiteral("Relight a product shot in one pass");
    o.subtitle = QStringLiteral("A studio backdrop and soft shadows from a single photo.");
    o.footer_left = QStringLiteral("News");
    o.footer_right = QStringLiteral("Workflows");
    o.image_urls = std::move(sources);
    o.width = width;
    auto* card = new SpotlightBentoCard(o);
    card->set_slideshow_paused(true);
    return card;
}

class SpotlightGallery : public test::HomeTest {
protected:
    // The pixmap cache is one instance for the whole process, so pictures left by an earlier test
    // would otherwise still be there.
    void SetUp() override { SpotlightPixmapCache::instance().clear(); }
};

TEST_F(SpotlightGallery, LaneOfCardsWithPictures) {
    QStringList sources;
    for (int i = 0; i < 8; ++i) {
        sources << QStringLiteral("gallery-picture-%1").arg(i);
        // Each picture is stored under the very string the cards later get as a source.
        SpotlightPixmapCache::instance().store(sources.back(), test::spotlight_picture(i, {600, 800}));
    }
    detail::SpotlightAutoRow::Options o;
    o.title = QStringLiteral("Mix");
    o.subtitle = QStringLiteral("What is new this week");
    o.clock = [] { return 1.0; };  // a still lane
    detail::SpotlightAutoRow row(o);
    row.setStyleSheet(QStringLiteral("background: #0b0b0b;"));
    row.resize(1000, 450);
    QList<QWidget*> cards;
    const int widths[] = {298, 360, 298, 240};
    // Three copies of four cards, twelve in all, matching the 4 and 3 given to set_cards. Card i
    // takes pictures 2i and 2i+1, so card 3 shows 6 and 7 and the eight sources are used up.
    for (int copy = 0; copy < 3; ++copy)
        for (int i = 0; i < 4; ++i) cards << make_card(i, {sources[i * 2], sources[i * 2 + 1]}, widths[i]);
    row.set_cards(cards, true, 4, 3);
    // Keeps the pointer off the lane, so that no card is drawn as hovered.
    QCursor::setPos(-1000, -1000);
    row.show();
    // The scroll position is taken from the lane only once its loop has a length.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row.loop_span() > 0; }, 5000));
    row._set_scroll_pos(row.loop_anchor());
    test::save_drawn_shot(&row, QStringLiteral("spotlight_lane"), 0.5);
}

TEST_F(SpotlightGallery, CardsWithGreyTiles) {
    QWidget strip;
    strip.setStyleSheet(QStringLiteral("background: #0b0b0b;"));
    // Two cards of 298 px plus three gaps of 10 px make 626: the first starts at 10, the second at
    // 318 and ends at 616.
    strip.resize(2 * 298 + 30, 424);
    auto* none = make_card(0, {});
    // The strip owns both cards from here on and deletes them when it leaves scope.
    none->setParent(&strip);
    none->move(10, 10);
    // Sources that name no picture: grey tiles with their dots.
    auto* failed = make_card(
        1, {QStringLiteral("mock-mix-1-0"), QStringLiteral("mock-mix-1-1"), QStringLiteral("mock-mix-1-2")});
    failed->setParent(&strip);
    failed->move(20 + 298, 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failed->loading(); }, 10000));
    // One dot for each source, though none of them names a picture.
    EXPECT_EQ(failed->dot_count(), 3);
    test::save_drawn_shot(&strip, QStringLiteral("spotlight_grey_cards"));
}

}  // namespace
}  // namespace ostrevan
