// The feed card and its picture widgets: what a card shows for its sources
// (cached, arriving later, failing), its slideshow and dots, its click
// payload and chips, and the crossfade of the rounded picture.
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "manager/spotlight/ui/spotlight_row.h"
#include "tests/support/fake_spotlight.h"
#include "tests/support/spotlight_pictures.h"
#include "tests/support/test_home.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QHash>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace ostrevan {
namespace {

using detail::SpotlightBentoCard;
using detail::SpotlightFades;
using detail::SpotlightRoundedImage;
using test::FakeImageServer;
using test::HomeTest;

QPixmap solid(QColor color, QSize size = {40, 30}) {
    QPixmap p(size);
    p.fill(color);
    return p;
}

// Short holds and fades so that a slideshow turns within a test.
SpotlightTimings quick() {
    SpotlightTimings t;
    t.fade_ms = 140;
    t.dot_fade_ms = 140;
    t.hold_min_ms = 20;
    t.hold_max_ms = 30;
    t.hold_floor_ms = 10;
    return t;
}

class CardTest : public HomeTest {
protected:
    void SetUp() override {
        spotlight_clear_image_bytes_cache();
        SpotlightPixmapCache::instance().clear();
        // The cards are styled by the theme's sheet, as in the program.
        apply_theme(QStringLiteral("Dark"));
    }
    void TearDown() override {
        qApp->setStyleSheet(QString());
        if (server_) server_->release_slow();
        ASSERT_TRUE(QTest::qWaitFor([] { return SpotlightImageLoader::instance()->pending() == 0; }, 20000));
    }
    FakeImageServer& server() {
        if (!server_) {
            server_ = std::make_unique<FakeImageServer>(home.path());
            server_->add_image("red.png", test::png_bytes(Qt::red));
            server_->add_image("green.png", test::png_bytes(Qt::green));
            server_->add_image("blue.png", test::png_bytes(Qt::blue));
        }
        return *server_;
    }
    QString img(const char* name) { return server().url() + QStringLiteral("/img/") + QLatin1String(name); }
    QString missing() { return server().url() + QStringLiteral("/missing"); }
    QString slow(const char* name) { return server().url() + QStringLiteral("/slow/") + QLatin1String(name); }

    std::unique_ptr<SpotlightBentoCard> card(QStringList urls, QVariant payload = {},
                                             SpotlightTimings t = {}) {
        SpotlightCardSpec o;
        o.card_id = QStringLiteral(" mix:0:1 ");
        o.title = QStringLiteral("Title");
        o.image_urls = std::move(urls);
        o.payload = spotlight_variant_to_json(payload);
        return std::make_unique<SpotlightBentoCard>(o, t);
    }
    static bool settle(SpotlightBentoCard& c) {
        return QTest::qWaitFor([&] { return !c.loading(); }, 15000);
    }

    std::unique_ptr<FakeImageServer> server_;
};

QColor centre(const QPixmap& p) {
    return p.toImage().pixelColor(p.width() / 2, p.height() / 2);
}

TEST_F(CardTest, WithoutSourcesShowsOneGreyTileAndNoDots) {
    auto c = card({QStringLiteral("  "), QString()});
    EXPECT_EQ(c->card_id, "mix:0:1");
    EXPECT_FALSE(c->loading());
    ASSERT_EQ(c->picture_count(), 1);
    EXPECT_EQ(centre(c->pictures()[0]), QColor(0x8f, 0x8f, 0x8f));
    EXPECT_FALSE(c->dots_visible());
    EXPECT_FALSE(c->slideshow_armed());
    EXPECT_TRUE(c->active_source().isEmpty());
    const QVariantMap clicked = c->click_payload().toMap();
    EXPECT_TRUE(clicked.isEmpty());  // no payload: none stays none
}

// A hundred demo cards without pictures hold their grey tiles: one pixmap
// per tone and size for all of them, and no rounded copy per card.
TEST_F(CardTest, GreyTilesAreSharedBetweenCards) {
    const QStringList names{QStringLiteral("mock-mix-1-0"), QStringLiteral("mock-mix-1-1"),
                            QStringLiteral("mock-mix-1-2")};
    auto a = card(names);
    auto b = card(names);
    ASSERT_TRUE(settle(*a));
    ASSERT_TRUE(settle(*b));
    ASSERT_EQ(a->picture_count(), 3);
    ASSERT_EQ(b->picture_count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a->pictures()[i].cacheKey(), b->pictures()[i].cacheKey()) << i;
    EXPECT_NE(a->pictures()[0].cacheKey(), a->pictures()[1].cacheKey());  // tones differ

    // Painted as its tone in the rounded shape, as a picture would be.
    QImage shown(a->size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    a->render(&shown);
    EXPECT_EQ(QColor(shown.pixel(149, 100)), centre(a->hero()->current_pixmap()));
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);  // outside the rounded corner
}

TEST_F(CardTest, CachedPicturesShowAtOnce) {
    const QStringList urls{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    const QColor colors[] = {Qt::red, Qt::green, Qt::blue};
    for (int i = 0; i < 3; ++i) SpotlightPixmapCache::instance().store(urls[i], solid(colors[i]));
    auto c = card(urls);
    EXPECT_FALSE(c->loading());
    ASSERT_EQ(c->picture_count(), 3);
    EXPECT_EQ(c->dot_count(), 3);
    EXPECT_TRUE(c->dots_visible());
    EXPECT_TRUE(c->slideshow_armed());
    // The hero shows exactly the picture of the active source.
    const QString active = c->active_source();
    EXPECT_EQ(c->hero()->current_pixmap().cacheKey(),
              SpotlightPixmapCache::instance().find(active).cacheKey());
    // A card's picture stands for itself in a transition, not a rendering of the card.
    EXPECT_EQ(c->transition_pixmap().cacheKey(), c->hero()->current_pixmap().cacheKey());
}

TEST_F(CardTest, OnlySixSourcesAreTaken) {
    QStringList urls;
    for (int i = 0; i < 8; ++i) {
        urls << QStringLiteral("s%1").arg(i);
        SpotlightPixmapCache::instance().store(urls.back(), solid(QColor(i * 20, 0, 0)));
    }
    auto c = card(urls);
    EXPECT_EQ(c->picture_count(), 6);
    EXPECT_EQ(c->dot_count(), 6);
}

// What a card ends with once its reads have ended.
TEST_F(CardTest, FailedSourcesAreDroppedOnceReadsEnd) {
    struct Case {
        const char* name;
        QStringList sources;
        int pictures;
        bool dots;
        bool armed;
        QList<QColor> centres;  // of the pictures, in order
    };
    const Case cases[] = {
        {"all load", {img("red.png"), img("green.png")}, 2, true, true, {Qt::red, Qt::green}},
        {"middle fails", {img("red.png"), missing(), img("blue.png")}, 2, true, true, {Qt::red, Qt::blue}},
        {"one survives", {missing(), img("green.png"), missing()}, 1, false, false, {Qt::green}},
        {"one source", {img("blue.png")}, 1, false, false, {Qt::blue}},
        {"all fail",
         {missing(), QStringLiteral("mock-news-1-0"), QStringLiteral("mock-news-1-1")},
         3,
         true,
         true,
         {QColor(0x8f, 0x8f, 0x8f), QColor(0x96, 0x96, 0x96), QColor(0xa0, 0xa0, 0xa0)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = card(k.sources);
        ASSERT_TRUE(settle(*c));
        ASSERT_EQ(c->picture_count(), k.pictures);
        EXPECT_EQ(c->dots_visible(), k.dots);
        EXPECT_EQ(c->dot_count(), k.dots ? k.pictures : 0);
        EXPECT_EQ(c->slideshow_armed(), k.armed);
        for (int i = 0; i < k.pictures; ++i) EXPECT_EQ(centre(c->pictures()[i]), k.centres[i]) << i;
        EXPECT_EQ(c->hero()->current_pixmap().cacheKey(), c->pictures()[c->current_index()].cacheKey());
    }
}

TEST_F(CardTest, ClickReportsThePictureShownAndItsSource) {
    QVariantMap payload{{QStringLiteral("id"), 7},
                        {QStringLiteral("image_urls"),
                         QVariantList{QStringLiteral(" extra "), QString(), QStringLiteral("extra")}}};
    const QString third = img("blue.png");
    auto c = card({img("red.png"), missing(), third}, payload);
    ASSERT_TRUE(settle(*c));
    c->show_image(1, 0);
    ASSERT_EQ(c->active_source(), third);
    QSignalSpy spy(c.get(), &SpotlightBentoCard::clicked);
    c->resize(298, 404);
    QTest::mouseClick(c.get(), Qt::LeftButton, {}, QPoint(20, 300));
    ASSERT_EQ(spy.count(), 1);
    const QVariantMap got = spy.at(0).at(0).toMap();
    EXPECT_EQ(got.value("id").toInt(), 7);
    EXPECT_EQ(got.value("__clicked_image_index").toInt(), 1);
    EXPECT_EQ(got.value("__clicked_image_url").toString(), third);
    EXPECT_EQ(got.value("image_url").toString(), third);
    EXPECT_EQ(got.value("image_urls").toStringList(), (QStringList{third, QStringLiteral("extra")}));
    // The card's own payload stays as it was given.
    EXPECT_EQ(c->payload.toMap(), payload);
    // Another button is no click.
    QTest::mouseClick(c.get(), Qt::RightButton, {}, QPoint(20, 300));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(CardTest, PayloadThatIsNoDictionaryIsEmittedUnchanged) {
    SpotlightPixmapCache::instance().store(QStringLiteral("a"), solid(Qt::red));
    auto c = card({QStringLiteral("a")}, QVariant(QStringLiteral("plain")));
    EXPECT_EQ(c->click_payload(), QVariant(QStringLiteral("plain")));
}

TEST_F(CardTest, ChipsAndWidth) {
    SpotlightCardSpec o;
    o.footer_left = QStringLiteral("  News ");
    o.footer_right = QStringLiteral("   ");
    SpotlightBentoCard c(o);
    EXPECT_EQ(c.objectName(), "spotlight_bento_card");
    EXPECT_FALSE(c.tag_chip()->isHidden());
    EXPECT_TRUE(c.topic_chip()->isHidden());
    QSignalSpy tags(&c, &SpotlightBentoCard::tag_clicked);
    c.tag_chip()->click();
    ASSERT_EQ(tags.count(), 1);
    EXPECT_EQ(tags.at(0).at(0).toString(), "news");
    EXPECT_EQ(c.base_width(), 298);
    c.lock_width(50);
    EXPECT_EQ(c.minimumWidth(), 120);
    EXPECT_EQ(c.maximumWidth(), 120);
    SpotlightCardSpec small;
    small.width = 10;
    small.height = 10;
    EXPECT_EQ(SpotlightBentoCard(small).base_width(), 120);
}

TEST_F(CardTest, SlideshowTurnsAndPauses) {
    const QStringList urls{QStringLiteral("a"), QStringLiteral("b")};
    SpotlightPixmapCache::instance().store(urls[0], solid(Qt::red));
    SpotlightPixmapCache::instance().store(urls[1], solid(Qt::green));
    auto c = card(urls, {}, quick());
    const int start = c->current_index();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->current_index() != start; }, 5000));
    c->set_slideshow_paused(true);
    EXPECT_FALSE(c->slideshow_armed());
    const int held = c->current_index();
    c->set_slideshow_paused(false);
    EXPECT_TRUE(c->slideshow_armed());
    EXPECT_EQ(c->current_index(), held);  // resuming keeps the picture
}

TEST_F(CardTest, DotOfThePictureShownOnlyRestartsTheHold) {
    const QStringList urls{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    for (const QString& u : urls) SpotlightPixmapCache::instance().store(u, solid(Qt::gray));
    auto c = card(urls);
    const int shown = c->current_index();
    const QPixmap before = c->hero()->current_pixmap();
    c->dots()[shown]->click();
    EXPECT_EQ(c->current_index(), shown);
    EXPECT_FALSE(c->hero()->fading());
    EXPECT_EQ(c->hero()->current_pixmap().cacheKey(), before.cacheKey());
    EXPECT_TRUE(c->slideshow_armed());
    const int other = (shown + 1) % 3;
    c->dots()[other]->click();
    EXPECT_EQ(c->current_index(), other);
    EXPECT_TRUE(c->hero()->fading());
}

TEST_F(CardTest, ResizeDuringACrossfadeShowsItsTarget) {
    const QStringList urls{QStringLiteral("a"), QStringLiteral("b")};
    SpotlightPixmapCache::instance().store(urls[0], solid(Qt::red));
    SpotlightPixmapCache::instance().store(urls[1], solid(Qt::green));
    auto c = card(urls);
    c->show();
    const int target = (c->current_index() + 1) % 2;
    c->show_image(target, 5000);
    ASSERT_TRUE(c->hero()->fading());
    c->lock_width(320);
    c->resize(320, 404);
    ASSERT_EQ(c->width(), 320);
    EXPECT_FALSE(c->hero()->fading());
    EXPECT_EQ(c->hero()->current_pixmap().cacheKey(), c->pictures()[target].cacheKey());
}

// Twenty cards whose pictures are slow to come: building them does not wait
// for the reads, each source is read once, and every card ends with its
// pictures.
TEST_F(CardTest, SlowPicturesDoNotHoldUpBuilding) {
    FakeImageServer& s = server();
    s.add_image("one.png", test::png_bytes(Qt::red));
    s.add_image("two.png", test::png_bytes(Qt::green));
    const QStringList urls{slow("one.png"), slow("two.png"), missing()};
    std::vector<std::unique_ptr<SpotlightBentoCard>> cards;
    for (int i = 0; i < 20; ++i) cards.push_back(card(urls));
    for (const auto& c : cards) {
        // While the pictures are out, grey tiles stand in, one per source.
        EXPECT_TRUE(c->loading());
        EXPECT_EQ(c->picture_count(), 3);
        EXPECT_EQ(c->dot_count(), 3);
    }
    s.release_slow();
    for (const auto& c : cards) {
        ASSERT_TRUE(settle(*c));
        ASSERT_EQ(c->picture_count(), 2);
        EXPECT_EQ(centre(c->pictures()[0]), QColor(Qt::red));
        EXPECT_EQ(centre(c->pictures()[1]), QColor(Qt::green));
        EXPECT_EQ(c->dot_count(), 2);
        EXPECT_EQ(c->hero()->current_pixmap().cacheKey(), c->pictures()[c->current_index()].cacheKey());
    }
    EXPECT_EQ(s.count("/slow/one.png"), 1);
    EXPECT_EQ(s.count("/slow/two.png"), 1);
}

// A large picture is kept no larger than twice the card needs; a card takes
// a cached one only when it is large enough for it, without a new read.
TEST_F(CardTest, LargePicturesAreDecodedForTwiceTheCardSize) {
    FakeImageServer& s = server();
    s.add_image("big.png", test::png_bytes(Qt::red, {1490, 2020}));
    const QString source = img("big.png");
    const auto sized = [&](int width) {
        SpotlightCardSpec o;
        o.image_urls = {source};
        o.width = width;
        return std::make_unique<SpotlightBentoCard>(o);
    };
    auto first = sized(298);
    ASSERT_TRUE(settle(*first));
    ASSERT_EQ(first->picture_count(), 1);
    EXPECT_EQ(first->pictures()[0].size(), QSize(596, 808));
    EXPECT_EQ(centre(first->pictures()[0]), QColor(Qt::red));

    auto narrower = sized(200);  // covered by the picture in the cache: at once
    EXPECT_FALSE(narrower->loading());
    EXPECT_EQ(narrower->pictures()[0].cacheKey(), first->pictures()[0].cacheKey());

    auto wider = sized(400);  // needs 800 px across: decoded again from the kept bytes
    EXPECT_TRUE(wider->loading());
    ASSERT_TRUE(settle(*wider));
    EXPECT_EQ(wider->pictures()[0].size(), QSize(800, 1085));
    EXPECT_EQ(s.count("/img/big.png"), 1);
}

TEST_F(CardTest, CardGoneBeforeItsPicturesArriveIsLeftAlone) {
    FakeImageServer& s = server();
    s.add_image("late.png", test::png_bytes(Qt::red));
    auto c = card({slow("late.png")});
    ASSERT_TRUE(c->loading());
    c.reset();
    s.release_slow();
    // The answer finds no card to update and is dropped.
    ASSERT_TRUE(QTest::qWaitFor([] { return SpotlightImageLoader::instance()->pending() == 0; }, 15000));
    EXPECT_EQ(s.count("/slow/late.png"), 1);
}

// The card keeps its styled background between frames; the hover state and
// a new style sheet still show.
TEST_F(CardTest, StyledBackgroundFollowsHoverAndStyle) {
    auto c = card({});
    const auto shot = [&] {
        QImage out(c->size(), QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        c->render(&out);
        return out;
    };
    const QImage plain = shot();
    EXPECT_EQ(shot(), plain);
    c->setAttribute(Qt::WA_UnderMouse, true);
    EXPECT_NE(shot(), plain);
    c->setAttribute(Qt::WA_UnderMouse, false);
    EXPECT_EQ(shot(), plain);
    c->setStyleSheet(
        QStringLiteral("QFrame#spotlight_bento_card { background: #111111; border: 1px solid #ff0000; "
                       "border-radius: 22px; }"));
    EXPECT_NE(shot(), plain);

    // Through a picture with transparency the background shows, not what lies below the card.
    QPixmap clear(40, 30);
    clear.fill(Qt::transparent);
    SpotlightPixmapCache::instance().store(QStringLiteral("clear"), clear);
    auto see_through = card({QStringLiteral("clear")});
    QImage out(see_through->size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    see_through->render(&out);
    EXPECT_EQ(out.pixelColor(out.width() / 2, 60), QColor(0x11, 0x11, 0x11));
}

// Paint events that reach a widget, one count per widget.
class PaintCounter : public QObject {
public:
    QHash<QObject*, int> paints;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints[watched];
        return false;
    }
};

// The largest difference of a channel between two pictures of one size.
int largest_difference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (x.size() != y.size()) return 255;
    int most = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return most;
}

// In a moving lane a card in sight paints itself from one still picture and
// its child widgets paint nothing, yet they stay as they were: every chip
// and dot is reached by Tab, and screen readers read every text. A card
// with the focus in it paints live, and the still looks as the live card.
TEST_F(CardTest, CardsOfAMovingLanePaintOneStillAndKeepTheirTabOrderAndNames) {
    double now = 1.0;
    detail::SpotlightAutoRow::Options lane;
    lane.speed_px = 0.75;  // 90 px a second
    lane.show_meta = false;
    lane.clock = [&now] { return now; };
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* row = new detail::SpotlightAutoRow(lane);
    layout->addWidget(row);
    window.resize(700, 430);
    QList<QWidget*> list;
    QList<SpotlightBentoCard*> all;
    for (int i = 0; i < 8; ++i) {
        SpotlightCardSpec o;
        o.title = QStringLiteral("Title %1").arg(i);
        o.subtitle = QStringLiteral("Subtitle %1").arg(i);
        o.footer_left = QStringLiteral("tag%1").arg(i);
        o.footer_right = QStringLiteral("News");
        o.image_urls = {img("red.png"), img("green.png")};
        o.width = 200;
        o.height = 300;
        auto* c = new SpotlightBentoCard(o);
        ASSERT_TRUE(settle(*c));
        list << c;
        all << c;
    }
    QCursor::setPos(-1000, -1000);
    row->set_cards(list, true, std::nullopt, 2);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->drifting() && row->loop_span() > 0; }, 5000));
    const auto in_sight = [&] {
        QList<SpotlightBentoCard*> out;
        const QRect seen(row->scroll->horizontalScrollBar()->value(), 0, row->scroll->viewport()->width(),
                         1000);
        for (SpotlightBentoCard* c : all)
            if (c->geometry().intersects(seen)) out << c;
        return out;
    };
    const auto all_still = [&] {
        for (SpotlightBentoCard* c : in_sight())
            if (!c->painting_still()) return false;
        return !in_sight().isEmpty();
    };
    ASSERT_TRUE(QTest::qWaitFor(all_still, 5000));

    PaintCounter counter;
    QList<QWidget*> parts;
    for (SpotlightBentoCard* c : all) {
        c->installEventFilter(&counter);
        for (QWidget* part : c->findChildren<QWidget*>()) {
            part->installEventFilter(&counter);
            parts << part;
        }
    }
    QTest::qWait(30);
    counter.paints.clear();
    for (int i = 0; i < 8; ++i) {
        now += 1.0 / 90.0;
        row->step();
        QTest::qWait(15);
    }
    int card_paints = 0;
    for (SpotlightBentoCard* c : all) card_paints += counter.paints.value(c);
    EXPECT_GT(card_paints, 0);
    for (QWidget* part : parts) EXPECT_EQ(counter.paints.value(part), 0) << part->metaObject()->className();

    // What screen readers read stays there.
    for (int i = 0; i < all.size(); ++i) {
        SpotlightBentoCard* c = all[i];
        for (const auto& [widget, text] :
             {std::pair<QWidget*, QString>{c->findChildren<QLabel*>().value(0),
                                           QStringLiteral("Title %1").arg(i)},
              {c->findChildren<QLabel*>().value(1), QStringLiteral("Subtitle %1").arg(i)},
              {c->tag_chip(), QStringLiteral("tag%1").arg(i)}}) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(face, nullptr) << text.toStdString();
            EXPECT_EQ(face->text(QAccessible::Name), text);
            EXPECT_FALSE(face->state().invisible) << text.toStdString();
        }
    }

    // The still looks as the card painted live, on the lane's strip.
    SpotlightBentoCard* shown = in_sight().value(0);
    ASSERT_TRUE(shown->painting_still());
    const auto on_strip = [&](const QImage& card) {
        QImage out(card.size(), QImage::Format_ARGB32_Premultiplied);
        out.fill(row->backdrop());
        QPainter painter(&out);
        painter.drawImage(0, 0, card);
        return out;
    };
    const QImage still = on_strip(shown->grab().toImage());
    shown->set_near_view(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown->painting_still(); }, 2000));
    EXPECT_LE(largest_difference(still, on_strip(shown->grab().toImage())), 2);
    shown->set_near_view(true);

    // Tab reaches every chip and dot of every card; the card holding the
    // focus paints live, and goes back to its still once the focus leaves.
    QSet<QWidget*> wanted;
    for (SpotlightBentoCard* c : all) {
        wanted << c->tag_chip();
        ASSERT_EQ(c->dots().size(), 2);
        for (QToolButton* dot : c->dots()) wanted << dot;
    }
    all[0]->tag_chip()->setFocus(Qt::TabFocusReason);
    QSet<QWidget*> reached;
    for (int i = 0; i < 3 * int(wanted.size()) && reached != wanted; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (wanted.contains(focus)) reached << focus;
        auto* holder = qobject_cast<SpotlightBentoCard*>(focus->parentWidget());
        for (QWidget* w = focus; w && !holder; w = w->parentWidget())
            holder = qobject_cast<SpotlightBentoCard*>(w);
        if (holder) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !holder->painting_still(); }, 2000));
        }
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    EXPECT_EQ(reached.size(), wanted.size());
    window.setFocus();
    ASSERT_TRUE(QTest::qWaitFor(all_still, 5000));
}

// Paint events that reach a widget, with the region each asked for.
class RegionNote : public QObject {
public:
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

// A lane of cards with two pictures each, shown in a window, every card in
// sight painting its still; the lane's clock stands still.
class StillLane {
public:
    explicit StillLane(const QStringList& urls, SpotlightTimings timings = {}) {
        detail::SpotlightAutoRow::Options lane;
        lane.show_meta = false;
        lane.clock = [] { return 1.0; };
        auto* layout = new QVBoxLayout(&window);
        row = new detail::SpotlightAutoRow(lane);
        layout->addWidget(row);
        window.setStyleSheet(QStringLiteral("background: #203040;"));
        window.resize(700, 430);
        QList<QWidget*> list;
        for (int i = 0; i < 8; ++i) {
            SpotlightCardSpec o;
            o.title = QStringLiteral("Title %1").arg(i);
            o.image_urls = urls;
            o.width = 200;
            o.height = 300;
            auto* c = new SpotlightBentoCard(o, timings);
            list << c;
            cards << c;
        }
        QCursor::setPos(-1000, -1000);
        row->set_cards(list, true, std::nullopt, 2);
    }
    bool show() {
        for (SpotlightBentoCard* c : cards)
            if (!QTest::qWaitFor([&] { return !c->loading(); }, 15000)) return false;
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) return false;
        return QTest::qWaitFor(
            [&] {
                for (SpotlightBentoCard* c : in_sight())
                    if (!c->painting_still()) return false;
                return !in_sight().isEmpty();
            },
            5000);
    }
    QList<SpotlightBentoCard*> in_sight() const {
        QList<SpotlightBentoCard*> out;
        for (SpotlightBentoCard* c : cards)
            if (!c->visibleRegion().isEmpty()) out << c;
        return out;
    }
    QWidget window;
    detail::SpotlightAutoRow* row = nullptr;
    QList<SpotlightBentoCard*> cards;
};

// A card painting its still covers its place whole, its rounded corners in
// the lane's own colour: a frame of its crossfade paints nothing of the
// strip under it, and the corners on screen show what the strip shows.
TEST_F(CardTest, AStillCardCoversItsPlaceWithTheLanesColourInItsCorners) {
    StillLane lane({img("red.png"), img("green.png")});
    ASSERT_TRUE(lane.show());
    SpotlightBentoCard* shown = lane.in_sight().value(0);
    ASSERT_NE(shown, nullptr);
    const QColor behind = lane.row->backdrop();
    EXPECT_EQ(behind, QColor(0x20, 0x30, 0x40));
    RegionNote strip;
    lane.row->track->installEventFilter(&strip);
    QTest::qWait(30);
    strip.painted = {};
    shown->show_image(shown->current_index() + 1, 400);
    ASSERT_TRUE(shown->hero()->fading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown->hero()->fading(); }, 5000));
    EXPECT_TRUE((strip.painted & QRegion(shown->geometry())).isEmpty())
        << strip.painted.boundingRect().width();

    const QImage screen = lane.window.grab().toImage();
    const QPoint at = shown->mapTo(&lane.window, QPoint(0, 0));
    EXPECT_EQ(screen.pixelColor(at), behind);
    EXPECT_EQ(screen.pixelColor(at + QPoint(shown->width() - 1, shown->height() - 1)), behind);
    EXPECT_EQ(screen.pixelColor(at + QPoint(shown->width() / 2, 40)),
              centre(shown->pictures().value(shown->current_index())));
}

// The picture a card's next turn brings in is scaled for it while the card
// waits in sight, off the GUI thread: the turn finds it ready, scales
// nothing itself, and shows what a scaling on the spot shows.
TEST_F(CardTest, TheNextTurnsPictureIsScaledAheadWhileTheCardIsInSight) {
    SpotlightTimings t;
    t.hold_min_ms = 60000;  // no turn of its own during the test
    t.hold_max_ms = 60000;
    t.fade_ms = 140;
    // Pictures that show where they are cut and scaled: a band across the middle.
    const auto banded = [&](const char* name, QColor ground, QColor line) {
        QImage band(90, 160, QImage::Format_RGB32);
        band.fill(ground);
        QPainter(&band).fillRect(0, 70, 90, 20, line);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        band.save(&buffer, "PNG");
        server().add_image(name, bytes);
        return img(name);
    };
    StillLane lane({banded("a.png", Qt::red, Qt::green), banded("b.png", Qt::blue, Qt::yellow),
                    banded("c.png", Qt::white, Qt::black)},
                   t);
    ASSERT_TRUE(lane.show());
    SpotlightBentoCard* shown = lane.in_sight().value(0);
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->picture_count(), 3);
    const auto settle_workers = [] {
        if (!QThreadPool::globalInstance()->waitForDone(10000)) return false;
        QCoreApplication::sendPostedEvents();
        return true;
    };
    ASSERT_TRUE(settle_workers());
    // The other cards show these pictures too: only this card's own
    // scalings count, made as the lane moves on.
    SpotlightPixmapCache& cache = SpotlightPixmapCache::instance();
    cache.clear();
    shown->set_near_view(true);
    ASSERT_TRUE(settle_workers());
    const qsizetype ready = cache.size();
    const int next = (shown->current_index() + 1) % shown->picture_count();
    shown->show_image(next);
    ASSERT_TRUE(shown->hero()->fading());
    // The first frame of the crossfade paints both pictures, before any
    // answer of a worker can come in.
    shown->repaint();
    EXPECT_EQ(cache.size(), ready);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown->hero()->fading(); }, 5000));
    ASSERT_TRUE(settle_workers());

    const auto paint = [&] {
        QImage out(shown->hero()->size(), QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        shown->hero()->paint_base(painter);
        return out;
    };
    const QImage ahead = paint();
    cache.clear();
    shown->hero()->set_source_pixmap(shown->pictures().value(next));
    EXPECT_EQ(paint(), ahead);
}

// ---- the rounded picture ----

TEST(RoundedImage, Crossfade) {
    SpotlightRoundedImage image;
    image.resize(60, 40);
    const QPixmap red = solid(Qt::red), green = solid(Qt::green), blue = solid(Qt::blue);
    image.transition_to_pixmap(QPixmap());
    EXPECT_TRUE(image.current_pixmap().isNull());
    image.transition_to_pixmap(red);  // nothing shown yet: at once
    EXPECT_FALSE(image.fading());
    EXPECT_EQ(image.current_pixmap().cacheKey(), red.cacheKey());
    image.transition_to_pixmap(red);  // the picture shown: nothing
    EXPECT_FALSE(image.fading());
    image.transition_to_pixmap(green, 10000);
    ASSERT_TRUE(image.fading());
    image.set_blend_progress(0.6f);
    EXPECT_EQ(image.current_pixmap().cacheKey(), green.cacheKey());
    // A new crossfade keeps the picture that was at least half faded in.
    image.transition_to_pixmap(blue, 10000);
    EXPECT_EQ(image.base_pixmap().cacheKey(), green.cacheKey());
    image.set_blend_progress(0.4f);
    image.transition_to_pixmap(red, 10000);
    EXPECT_EQ(image.base_pixmap().cacheKey(), green.cacheKey());
    image.set_blend_progress(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(image.blend_progress(), 0.0f);
    image.set_blend_progress(7.0f);
    EXPECT_EQ(image.blend_progress(), 1.0f);
    image.set_source_pixmap(blue);
    EXPECT_FALSE(image.fading());
    EXPECT_EQ(image.current_pixmap().cacheKey(), blue.cacheKey());
}

TEST(RoundedImage, CrossfadeEndsOnItsTarget) {
    SpotlightRoundedImage image;
    image.resize(60, 40);
    const QPixmap red = solid(Qt::red), green = solid(Qt::green);
    image.set_source_pixmap(red);
    image.transition_to_pixmap(green, 0);  // lasts at least 140 ms
    ASSERT_TRUE(QTest::qWaitFor([&] { return !image.fading(); }, 5000));
    EXPECT_EQ(image.base_pixmap().cacheKey(), green.cacheKey());
}

// A card's picture paints its crossfade on the shared frames of about
// sixty a second, and its last frame; counted through the repaints it asks of
// the card while its own updates are off, as a card's still picture has them.
TEST(RoundedImage, ACardsCrossfadePaintsOnTheSharedFrames) {
    SpotlightRoundedImage image;
    image.set_card_picture();
    image.resize(60, 40);
    image.set_source_pixmap(solid(Qt::red));
    image.setUpdatesEnabled(false);
    int frames = 0;
    int shared = 0;
    QObject::connect(&image, &SpotlightRoundedImage::repaint_wanted, [&] { ++frames; });
    const QMetaObject::Connection counting =
        QObject::connect(SpotlightFades::instance(), &SpotlightFades::frame, [&] { ++shared; });
    image.transition_to_pixmap(solid(Qt::green), 600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !image.fading(); }, 10000));
    QObject::disconnect(counting);
    // No repaint but on a shared frame, and the last one.
    EXPECT_LE(frames, shared + 1);
    EXPECT_GE(frames, 3);
    EXPECT_EQ(image.base_pixmap().toImage().pixelColor(0, 0), QColor(Qt::green));
}

// Card pictures of one source and size share one scaling through the pixmap
// cache and paint alike; other pictures keep theirs to themselves.
TEST(RoundedImage, CardPicturesOfOneSizeShareTheirScaling) {
    SpotlightPixmapCache& cache = SpotlightPixmapCache::instance();
    cache.clear();
    QPixmap source(200, 300);
    source.fill(Qt::red);
    {
        QPainter p(&source);
        p.fillRect(0, 140, 200, 20, Qt::green);
    }
    const auto paint = [&](bool card, QSize size) {
        SpotlightRoundedImage image;
        if (card) image.set_card_picture();
        image.resize(size);
        image.set_source_pixmap(source);
        QImage out(size, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        image.render(&out, {}, {}, QWidget::RenderFlags());
        return out;
    };
    const QImage first = paint(true, {60, 80});
    EXPECT_EQ(cache.size(), 1);
    EXPECT_EQ(paint(true, {60, 80}), first);
    EXPECT_EQ(cache.size(), 1);
    EXPECT_EQ(first.pixelColor(30, 40), QColor(Qt::green));
    paint(true, {70, 80});
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(paint(false, {60, 80}), first);
    EXPECT_EQ(cache.size(), 2);
    cache.clear();
}

TEST(RoundedImage, PaintsCoverScaledInARoundedClip) {
    SpotlightRoundedImage image(10);
    image.resize(100, 50);
    QImage out(100, 50, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    image.render(&out, {}, {}, QWidget::RenderFlags());
    EXPECT_EQ(out.pixelColor(50, 25), QColor(0x8f, 0x8f, 0x8f));  // no picture: the grey
    EXPECT_EQ(out.pixelColor(0, 0).alpha(), 0);                   // outside the rounding
    // A tall picture covers the width; its middle band is what shows.
    QPixmap tall(10, 30);
    tall.fill(Qt::red);
    {
        QPainter p(&tall);
        p.fillRect(0, 14, 10, 2, Qt::green);
    }
    image.set_source_pixmap(tall);
    out.fill(Qt::transparent);
    image.render(&out, {}, {}, QWidget::RenderFlags());
    EXPECT_EQ(out.pixelColor(50, 25), QColor(Qt::green));
    EXPECT_EQ(out.pixelColor(99 - 20, 2), QColor(Qt::red));
}

}  // namespace
}  // namespace ostrevan
