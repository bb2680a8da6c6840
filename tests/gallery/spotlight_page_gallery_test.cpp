// The Spotlight page in the gallery, in both themes: the demo feed with
// pictures of a placeholder pool, an article, and a card's picture in the
// middle of its flight onto the article (build/gallery/spotlight_page_*.png).
#include "manager/app/themes.h"
#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/support/spotlight_pictures.h"
#include "tests/support/test_home.h"

#include <QAbstractAnimation>
#include <QCursor>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

using detail::SpotlightBentoCard;

class SpotlightPageGallery : public test::HomeTest {
protected:
    void SetUp() override {
        SpotlightPixmapCache::instance().clear();
        spotlight_clear_image_bytes_cache();
        test::write_spotlight_pictures(home.file(QStringLiteral("pool")), 24, {600, 800});
        qputenv("OV_SPOTLIGHT_PLACEHOLDER_DIR", home.file(QStringLiteral("pool")).toUtf8());
        QCursor::setPos(-1000, -1000);
    }
    void TearDown() override {
        qunsetenv("OV_SPOTLIGHT_PLACEHOLDER_DIR");
        SpotlightPixmapCache::instance().clear();
        apply_theme(QStringLiteral("Dark"));
    }

    // A page showing the demo feed with every picture in place, still.
    std::unique_ptr<SpotlightTab> settled_page() {
        auto page = std::make_unique<SpotlightTab>(nullptr);
        page->setAttribute(Qt::WA_DontShowOnScreen);
        page->resize(1280, 760);
        page->show();
        const auto settled = [&] {
            if (page->render_count() < 2) return false;  // built, then shown
            for (auto* row : page->_all_rows)
                for (SpotlightBentoCard* card : page->_row_cards(row))
                    if (card->loading() || card->picture_count() == 0) return false;
            return page->mixed_row->loop_span() > 0;
        };
        // A sanitizer build on a busy machine needs long to build the lanes.
        EXPECT_TRUE(QTest::qWaitFor(settled, 60000));
        page->_set_rows_running(false);
        page->_set_card_slides_paused(true);
        return page;
    }
    SpotlightBentoCard* visible_card(SpotlightTab& page) {
        const int left = page.mixed_row->scroll->horizontalScrollBar()->value();
        for (SpotlightBentoCard* card : page._row_cards(page.mixed_row))
            if (card->x() >= left + 300) return card;
        return nullptr;
    }
};

TEST_F(SpotlightPageGallery, FeedArticleAndFlightInBothThemes) {
    test::for_each_theme([&](const test::ThemeShots& t) {
        {
            auto page = settled_page();
            t.grab(page.get(), QStringLiteral("spotlight_page_feed"));

            SpotlightBentoCard* card = visible_card(*page);
            ASSERT_NE(card, nullptr);
            page->_on_mock_card_clicked(card->click_payload());
            ASSERT_TRUE(QTest::qWaitFor([&] { return page->_article_page->graphicsEffect() == nullptr; }, 5000));
            t.grab(page.get(), QStringLiteral("spotlight_page_article"));
        }
        {
            auto page = settled_page();
            SpotlightBentoCard* card = visible_card(*page);
            ASSERT_NE(card, nullptr);
            emit card->clicked(card->click_payload());
            ASSERT_TRUE(QTest::qWaitFor([&] { return page->_transition_overlay != nullptr && page->_transition_anim; },
                                        10000));
            // Half way through the flight, held still.
            QAbstractAnimation* flight = page->_transition_anim.data();
            flight->pause();
            flight->setCurrentTime(flight->totalDuration() / 2);
            t.grab(page.get(), QStringLiteral("spotlight_page_flight"));
            flight->resume();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !page->_transition_busy; }, 10000));
        }
    });
}

}  // namespace
}  // namespace ostrevan
