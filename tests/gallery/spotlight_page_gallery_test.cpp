// The Spotlight page in the gallery, in both themes: the demo feed with
// pictures of a placeholder pool, an article, and a card's picture in the
// middle of its flight onto the article, and an article cut from a feed
// item with hostile texts in English and German
// (build/gallery/spotlight_page_*.png).
#include "manager/app/rich_text.h"
#include "manager/app/themes.h"
#include "manager/app/translations.h"
#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_tab.h"
#include "tests/gallery/gallery_shots.h"
#include "tests/spotlight/ui/spotlight_tab_test_face.h"
#include "tests/support/spotlight_feed_texts.h"
#include "tests/support/spotlight_pictures.h"
#include "tests/support/test_home.h"

#include <QAbstractAnimation>
#include <QCursor>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>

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
            if (tab_face(*page).render_count() < 2) return false;  // built, then shown
            for (auto* row : tab_face(*page).lanes())
                for (SpotlightBentoCard* card : tab_face(*page).cards(row))
                    if (card->loading() || card->picture_count() == 0) return false;
            return tab_face(*page).mixed_row()->loop_span() > 0;
        };
        // A sanitizer build on a busy machine needs long to build the lanes.
        EXPECT_TRUE(QTest::qWaitFor(settled, 60000));
        tab_face(*page).set_rows_running(false);
        tab_face(*page).set_card_slides_paused(true);
        return page;
    }
    SpotlightBentoCard* visible_card(SpotlightTab& page) {
        const int left = tab_face(page).mixed_row()->scroll->horizontalScrollBar()->value();
        for (SpotlightBentoCard* card : tab_face(page).cards(tab_face(page).mixed_row()))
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
            tab_face(*page).card_clicked(card->click_payload());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return tab_face(*page).article()->graphicsEffect() == nullptr; }, 5000));
            t.grab(page.get(), QStringLiteral("spotlight_page_article"));
        }
        {
            auto page = settled_page();
            SpotlightBentoCard* card = visible_card(*page);
            ASSERT_NE(card, nullptr);
            emit card->clicked(card->click_payload());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return tab_face(*page).transition_overlay() != nullptr &&
                           tab_face(*page).transition_animation();
                },
                10000));
            // Half way through the flight, held still.
            QAbstractAnimation* flight = tab_face(*page).transition_animation();
            flight->pause();
            flight->setCurrentTime(flight->totalDuration() / 2);
            t.grab(page.get(), QStringLiteral("spotlight_page_flight"));
            flight->resume();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !tab_face(*page).transition_busy(); }, 10000));
        }
    });
}

// A mix card whose item has a title of 100,000 characters and a body of
// 5 MB that opens with 10,000 nested list markers: the card and the article
// show the title cut to their few lines, the flattened list and, at the
// end of the body, the marker where the rest was cut. The page is in each
// language; the feed's texts are its own (German ones for German).
TEST_F(SpotlightPageGallery, AnArticleCutFromAHostileFeedItemInEnglishAndGerman) {
    const struct {
        const char* language;
        QString title;
        QString paragraph;
    } runs[] = {
        {"en", QStringLiteral("Lighting breakdown of the autumn campaign with every pass explained "),
         QStringLiteral("A body far larger than any article, sent whole by a careless service. ")},
        {"de", QStringLiteral("Lichtaufschlüsselung der Herbstkampagne mit jedem Durchgang erklärt "),
         QStringLiteral(
             "Ein Text, weit größer als jeder Artikel, den ein nachlässiger Dienst ganz schickt. ")},
    };
    apply_theme(QStringLiteral("Dark"));
    const QString picture = home.file(QStringLiteral("pool")) + QStringLiteral("/picture_003.jpg");
    for (const auto& run : runs) {
        SCOPED_TRACE(run.language);
        init_language(QString::fromLatin1(run.language));
        QString title;
        while (title.size() < 100000) title += run.title;
        QString body = QStringLiteral("- ").repeated(10000) + QStringLiteral("deep\n\n");
        while (body.size() < 5 * 1024 * 1024) body += run.paragraph.repeated(3) + QStringLiteral("\n\n");
        auto page = settled_page();
        tab_face(*page).render_layout(test::spotlight_layout_with(title, body, picture));
        SpotlightBentoCard* card = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (card = visible_card(*page)) != nullptr && !card->loading(); }, 30000));
        tab_face(*page).set_rows_running(false);
        tab_face(*page).set_card_slides_paused(true);
        test::save_drawn_grab(page.get(), QStringLiteral("spotlight_page_hostile_feed_%1").arg(run.language));

        tab_face(*page).card_clicked(card->click_payload());
        detail::SpotlightArticleView* article = tab_face(*page).article();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return article->graphicsEffect() == nullptr && article->body_ready(); }, 60000));
        QCoreApplication::processEvents();
        test::save_drawn_grab(page.get(),
                              QStringLiteral("spotlight_page_hostile_article_%1").arg(run.language));
        EXPECT_TRUE(article->title_lbl->text().endsWith(QChar(TEXT_CUT_MARKER)));
        // The body's marker stands on a line of its own, and the template's
        // blocks after the body are all there.
        const QString text = article->body->toPlainText();
        EXPECT_TRUE(text.contains(QStringLiteral("\n") + QChar(TEXT_CUT_MARKER) + QStringLiteral("\n")));
        EXPECT_TRUE(text.contains(QStringLiteral("Workflow Context")));

        // The scroll range follows the body's height once the column is laid out again.
        QScrollBar* bar = article->scroll->verticalScrollBar();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const int document = int(article->body->document()->size().height());
                return article->body->height() >= document &&
                       article->scroll->widget()->height() > article->body->height();
            },
            10000));
        bar->setValue(bar->maximum());
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        test::save_drawn_grab(page.get(),
                              QStringLiteral("spotlight_page_hostile_article_end_%1").arg(run.language));
    }
    init_language(QStringLiteral("en"));
}

}  // namespace
}  // namespace ostrevan
