// What the Spotlight page makes of a layout, without widgets: the lane lists
// (empty layouts calling for the demo rows, the rebuilt generic mix), the
// cards of a lane with their pictures, the demo cards, and the article a
// card payload opens.
#include "manager/spotlight/spotlight_layout.h"
#include "manager/app/logging.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// The text must parse, as the result is dereferenced without a check.
Json J(const char* text) {
    return *parse_json(text);
}

// Collects the ids in list order, so one comparison covers which entries a lane has, how many, and
// in what order.
QStringList ids_of(const Json& list) {
    QStringList out;
    for (const Json& e : list) out << json_string(e, "id");
    return out;
}

TEST(SpotlightLayoutLists, EmptyLayoutsCallForTheDemoRows) {
    // No value is the sign for the demo rows, and it needs all four lanes to be without entries.
    // Values that are no lists count as empty lanes, and lists under other keys, like "mix" and
    // "other", do not count however full they are. A layout that is no object ends the same way.
    for (const char* text : {R"({})", R"({"rows": {}})", R"({"rows": []})", R"({"rows": "x"})",
                             R"({"rows": {"spotlight_mix": [], "news": {}, "training": null, "artist": 3}})",
                             R"({"rows": {"mix": [{"title": "a"}], "other": [{"title": "b"}]}})", R"([])"}) {
        EXPECT_FALSE(spotlight_lane_lists(J(text)).has_value()) << text;
    }
}

TEST(SpotlightLayoutLists, ReadsTheFourKeysInLaneOrder) {
    // The keys are written out of order, since the result has fixed places: 0 mix, 1 news, 2
    // training, 3 artist. The picture in the mix entry matters: without it the mix would be
    // generic and be rebuilt from the other lanes.
    const auto lists = spotlight_lane_lists(J(
        R"({"rows": {"artist": [{"id": "a1"}], "news": [{"id": "n1"}, 5, {"id": "n2"}], "training": "no",
                     "spotlight_mix": [{"id": "m1", "image_url": "https://x/1.png"}]}})"));
    ASSERT_TRUE(lists);
    EXPECT_EQ(ids_of((*lists)[0]), QStringList{"m1"});
    EXPECT_EQ((*lists)[1].size(), 3u);  // entries kept as they came; cards skip non-objects
    // One lane with a wrong value is empty and does not bring the demo rows, as the other lanes
    // have entries.
    EXPECT_TRUE((*lists)[2].empty());
    EXPECT_EQ(ids_of((*lists)[3]), QStringList{"a1"});
}

TEST(SpotlightLayoutLists, GenericMixIsRebuiltInTurnsFromTheOtherLanes) {
    const auto lists = spotlight_lane_lists(J(R"({"rows": {
        "spotlight_mix": [{"title": "m", "tag": "mix"}, {"title": "n"}],
        "news": [{"id": "N1", "tag": "News "}, {"title": "news two"}],
        "training": [{"id": "T1", "template_kind": " Video "}],
        "artist": [{"id": "A1"}, {"id": "A2", "topic": "Portrait"}, {"id": "A3"}]}})"));
    ASSERT_TRUE(lists);
    const Json& mix = (*lists)[0];
    // The lanes give one entry each per round: N1, T1, A1, then news-1 and A2, then A3. A lane
    // that has run out is passed over. The second news entry has no id and gets one from its lane
    // and its position counted from zero. The two old mix entries are gone.
    EXPECT_EQ(ids_of(mix), (QStringList{"N1", "T1", "A1", "news-1", "A2", "A3"}));
    // The entry's own values win, trimmed and in lower case ("News " gives news, " Video " gives
    // video), and the lane's name fills in what is missing.
    const struct {
        const char* tag;
        const char* topic;
        const char* kind;
    } expected[] = {{"news", "news", "news"},         {"training", "training", "video"},
                    {"artist", "artist", "artist"},   {"news", "news", "news"},
                    {"artist", "portrait", "artist"}, {"artist", "artist", "artist"}};
    for (size_t i = 0; i < mix.size(); ++i) {
        // The priority is the place in the new mix, counted from 1.
        EXPECT_EQ(json_int(mix[i], "priority"), qint64(i + 1));
        EXPECT_EQ(json_string(mix[i], "tag"), QString::fromLatin1(expected[i].tag)) << i;
        EXPECT_EQ(json_string(mix[i], "topic"), QString::fromLatin1(expected[i].topic)) << i;
        EXPECT_EQ(json_string(mix[i], "template_kind"), QString::fromLatin1(expected[i].kind)) << i;
    }
}

TEST(SpotlightLayoutLists, RebuildStopsAtTheTargetAndKeepsAMixWithMedia) {
    // Nine news items and a generic mix of two: the target is eight.
    Json news = Json::array();
    // Appended, not "n" + std::to_string(i): GCC 12 at -O3 warns wrongly on that.
    for (int i = 0; i < 9; ++i) {
        std::string id = "n";
        id += std::to_string(i);
        news.push_back(Json{{"id", id}});
    }
    // Both entries are generic, one by its tag and one by its topic, so the mix is rebuilt from
    // the news alone.
    Json layout = J(R"({"rows": {"spotlight_mix": [{"tag": "spotlight"}, {"topic": "curation"}]}})");
    layout["rows"]["news"] = news;
    EXPECT_EQ((*spotlight_lane_lists(layout))[0].size(), 8u);

    // One entry with a picture (even tagged "spotlight"), a video, or a real
    // tag and topic keeps the mix as it came.
    for (const char* entry :
         {R"({"tag": "spotlight", "image_url": "https://x/a.png"})",
          R"({"tag": "spotlight", "video_url": "https://x/v.mp4"})",
          R"({"image_urls": [" ", "https://x/b.png"]})", R"({"tag": "news", "topic": "ops"})"}) {
        // Each row starts from a fresh copy of the layout with its two generic entries. A size of
        // 3 then means the mix was kept, since a rebuilt one would have 8.
        Json with = layout;
        with["rows"]["spotlight_mix"].push_back(J(entry));
        EXPECT_EQ((*spotlight_lane_lists(with))[0].size(), 3u) << entry;
    }
    // Nothing to rebuild from: the mix stays.
    EXPECT_EQ((*spotlight_lane_lists(J(R"({"rows": {"spotlight_mix": [{"tag": "mix"}]}})")))[0].size(), 1u);
}

// A lane takes at most 200 object items of a layout, in order, and the log
// says how many it left out: 10,000 items would each be made into a card
// once per copy of the lane.
class SpotlightLaneBound : public test::HomeTest {};

TEST_F(SpotlightLaneBound, ALaneTakesAtMostTwoHundredItemsAndLogsTheRest) {
    const QString log_path = home.file(QStringLiteral("manager.log"));
    // Logging has to run before the lists are read, because that is when the left-out items are
    // reported.
    ASSERT_TRUE(init_logging(log_path));
    // Each list starts with a text that is no item, to show that it takes none of the 200 places.
    // The tag and topic are not generic, so the mix is kept and not rebuilt from the other lanes.
    const auto items = [](const char* prefix, int count) {
        Json list = Json::array();
        list.push_back("not an item");
        for (int i = 0; i < count; ++i) {
            std::string id = prefix;
            id += std::to_string(i);
            list.push_back(Json{{"id", id}, {"tag", "news"}, {"topic", "ops"}});
        }
        return list;
    };
    Json layout = Json::object();
    // The four sizes surround the bound: exactly at it, far over it, one over it, and well below
    // it.
    layout["rows"]["spotlight_mix"] = items("m", 200);
    layout["rows"]["news"] = items("n", 10000);
    layout["rows"]["training"] = items("t", 201);
    layout["rows"]["artist"] = items("a", 3);
    const auto lists = spotlight_lane_lists(layout);
    // Logging is ended before the file is read, so that the lines are in it.
    shutdown_logging();
    ASSERT_TRUE(lists);
    const struct {
        QString first, last;
        std::size_t entries;  // the leading entry that is no item stays where it was
    } expected[] = {{"m0", "m199", 201}, {"n0", "n199", 201}, {"t0", "t199", 201}, {"a0", "a2", 4}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Json& list = (*lists)[i];
        ASSERT_EQ(list.size(), expected[i].entries);
        // Index 1 is the first real item, as the text is still at index 0. First and last id
        // together show that the leading items were taken in order.
        EXPECT_EQ(json_string(list[1], "id"), expected[i].first);
        EXPECT_EQ(json_string(list.back(), "id"), expected[i].last);
    }
    const SpotlightLaneSpec& news = spotlight_lanes()[1];
    // 200 items in three copies make 600 cards; the text entry gives none.
    EXPECT_EQ(spotlight_layout_card_specs(news.title, news.prefix, (*lists)[1], news.widths, {}, news.copies)
                  .size(),
              600u);

    const QString logged = QString::fromUtf8(home.read(QStringLiteral("manager.log")));
    EXPECT_TRUE(logged.contains(
        QStringLiteral("Spotlight lane news lists 10000 items: the first 200 are shown, 9800 left out.")))
        << logged.toStdString();
    EXPECT_TRUE(logged.contains(
        QStringLiteral("Spotlight lane training lists 201 items: the first 200 are shown, 1 left out.")))
        << logged.toStdString();
    // A lane with exactly 200 items loses none, so it must not be reported.
    EXPECT_FALSE(logged.contains(QStringLiteral("lane spotlight_mix"))) << logged.toStdString();
    EXPECT_FALSE(logged.contains(QStringLiteral("lane artist"))) << logged.toStdString();

    // A smaller bound asked for is kept to as well.
    EXPECT_EQ((*spotlight_lane_lists(layout, 5))[3].size(), 4u);
    // With a bound of 5 the three artist items all fit, which makes 4 entries with the text. With
    // 2 it is two items and the text, so the text is not counted here either.
    EXPECT_EQ((*spotlight_lane_lists(layout, 2))[3].size(), 3u);
}

TEST(SpotlightGenericItem, Table) {
    const struct {
        const char* item;
        bool generic;
    } cases[] = {
        {R"({})", true},
        {R"({"tag": "Mix", "topic": "ops"})", true},
        {R"({"tag": "news", "topic": " Highlight"})", true},
        {R"({"tag": "news", "topic": "ops"})", false},
        {R"({"tag": "spotlightmix", "topic": "ops"})", true},
        {R"({"tag": "news", "topic": "ops", "image_urls": ["", " "]})", false},
        {R"({"tag": "mix", "image_urls": ["https://x/a.png"]})", false},
        {R"({"tag": "mix", "video_url": "https://x/v"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(spotlight_item_is_generic(J(c.item)), c.generic) << c.item;
}

TEST(SpotlightLayoutCards, FieldsDefaultsAndCopies) {
    // The number between the two objects' places is taken by a text, and the first object has both
    // subline and subtitle, to show that subline wins.
    const Json items =
        J(R"([{"id": 7, "title": " Hello ", "subline": "Sub", "subtitle": "ignored", "tag": "NEWS",
                             "topic": "Ops", "video_url": "https://v/1", "template_kind": " Artist "},
                            "not an object", {"subtitle": "Only subtitle", "likes": 3}])");
    const auto& lane = spotlight_lanes()[1];
    const auto cards = spotlight_layout_card_specs(lane.title, lane.prefix, items, lane.widths, {}, 1);
    ASSERT_EQ(cards.size(), 4u);  // two object items, at least two copies
    // A card id is the lane's prefix, the copy and the item's index. The skipped text does not use
    // up an index, so the second object is item 1.
    EXPECT_EQ(cards[0].card_id, "news:0:0");
    EXPECT_EQ(cards[1].card_id, "news:0:1");
    EXPECT_EQ(cards[2].card_id, "news:1:0");
    EXPECT_EQ(cards[0].title, "Hello");
    EXPECT_EQ(cards[0].subtitle, "Sub");
    EXPECT_EQ(cards[0].footer_left, "news");
    EXPECT_EQ(cards[0].footer_right, "ops");
    // The widths are taken in turn by item, 294 and then 306, while the height is the same for
    // both cards.
    EXPECT_EQ(cards[0].width, 294);
    EXPECT_EQ(cards[1].width, 306);
    EXPECT_EQ(cards[0].height, 404);
    EXPECT_EQ(json_string(cards[0].payload, "id"), "7");
    EXPECT_EQ(json_string(cards[0].payload, "section"), "News");
    // The payload keeps the case of the template kind and just trims it, whereas the tag and topic
    // shown in the footer are put in lower case.
    EXPECT_EQ(json_string(cards[0].payload, "template_kind"), "Artist");
    EXPECT_EQ(json_string(cards[0].payload, "video_url"), "https://v/1");  // the item's own fields stay

    EXPECT_EQ(cards[1].title, "Untitled");
    EXPECT_EQ(cards[1].subtitle, "Only subtitle");
    EXPECT_EQ(cards[1].footer_left, "news");
    EXPECT_EQ(cards[1].footer_right, "spotlight");
    // The id made up for an item has no copy number, so it differs from the card id: "news:1" as
    // against "news:0:1".
    EXPECT_EQ(json_string(cards[1].payload, "id"), "news:1");
    EXPECT_EQ(json_string(cards[1].payload, "template_kind"), "news");
    EXPECT_TRUE(cards[1].image_urls.isEmpty());
    // Without an object among the items there is nothing to copy, and the result is empty; the
    // least number of copies does not bring forth a card.
    EXPECT_TRUE(spotlight_layout_card_specs("x", "x", J("[1, 2]"), {300}, {}).empty());
}

TEST(SpotlightLayoutCards, OwnPictureFirstThenThePoolInStepsOfFive) {
    // The names are numbers, so an expected picture can be read straight off as an index into the
    // pool.
    QStringList pool;
    for (int i = 0; i < 10; ++i) pool << QStringLiteral("/pool/%1.png").arg(i);
    const auto& lane = spotlight_lanes()[1];  // prefix "news", 4 characters
    const auto cards = spotlight_layout_card_specs(
        lane.title, lane.prefix, J(R"([{"image_url": "https://x/own.png"}])"), lane.widths, pool, 3);
    ASSERT_EQ(cards.size(), 3u);
    // Copy 0: seed 4 gives 4, 9, then 4 again (left out); copy 1: seed 21 gives 1, 6.
    EXPECT_EQ(cards[0].image_urls, (QStringList{"https://x/own.png", "/pool/4.png", "/pool/9.png"}));
    // The second copy starts 17 places further on, at seed 21, so the copies of one item do not
    // show the same pool pictures.
    EXPECT_EQ(cards[1].image_urls, (QStringList{"https://x/own.png", "/pool/1.png", "/pool/6.png"}));
    EXPECT_EQ(json_string(cards[0].payload, "image_url"), "https://x/own.png");

    // A pool with an odd size fills four places.
    pool.removeLast();  // nine pictures
    const auto nine = spotlight_layout_card_specs(
        lane.title, lane.prefix, J(R"([{"image_urls": [" https://x/a.png ", "", "https://x/a.png"]}])"),
        lane.widths, pool, 2);
    // The item's list holds the same picture twice and a blank, which leaves one. From the pool
    // come 4, then 9 modulo 9 = 0, then 14 modulo 9 = 5, all different.
    EXPECT_EQ(nine[0].image_urls,
              (QStringList{"https://x/a.png", "/pool/4.png", "/pool/0.png", "/pool/5.png"}));
}

TEST(SpotlightDemoCards, LanesRowsAndPictures) {
    int total = 0;
    for (int lane = 0; lane < 4; ++lane) {
        const auto& spec = spotlight_lanes()[size_t(lane)];
        const auto cards = spotlight_demo_card_specs(spec.title, spec.prefix, spotlight_demo_rows(lane),
                                                     spec.widths, {}, spec.copies);
        // Each lane has eight rows. The mix is shown in four copies, 8 * 4 = 32, and the others in
        // three, 8 * 3 = 24, so the total is 32 + 3 * 24 = 104.
        EXPECT_EQ(int(cards.size()), lane == 0 ? 32 : 24) << lane;
        total += int(cards.size());
    }
    EXPECT_EQ(total, 104);

    const QStringList mix_titles = [] {
        QStringList out;
        for (const auto& row : spotlight_demo_rows(0)) out << row.title;
        return out;
    }();
    EXPECT_EQ(mix_titles, (QStringList{"Release Note", "Video Lesson", "Artist Breakdown", "Feature Callout",
                                       "Prompt Lab", "A/B Study", "Bugfix Brief", "Studio Pick"}));

    const auto& mix = spotlight_lanes()[0];
    // No pool: named plain slides, as many as the row's slide count.
    const auto plain =
        spotlight_demo_card_specs(mix.title, mix.prefix, spotlight_demo_rows(0), mix.widths, {}, 4);
    // The 13 is the seed of the first card, the length of "spotlight_mix"; the last number counts
    // the slides from zero.
    EXPECT_EQ(plain[0].image_urls,
              (QStringList{"mock-spotlight_mix-13-0", "mock-spotlight_mix-13-1", "mock-spotlight_mix-13-2"}));
    // With eight rows per copy, index 9 is row 1 of copy 1.
    EXPECT_EQ(plain[9].card_id, "spotlight_mix:1:1");
    EXPECT_EQ(plain[9].width, 304);
    EXPECT_EQ(json_string(plain[0].payload, "section"), "Spotlight Mix");
    EXPECT_EQ(json_string(plain[0].payload, "chip_left"), "news");
    EXPECT_EQ(json_string(plain[0].payload, "image_url"), "mock-spotlight_mix-13-0");

    // A pool of ten: steps of seven from the seed, without repeats.
    QStringList pool;
    for (int i = 0; i < 10; ++i) pool << QStringLiteral("/p/%1").arg(i);
    const auto& news = spotlight_lanes()[1];
    const auto pictured =
        spotlight_demo_card_specs(news.title, news.prefix, spotlight_demo_rows(1), news.widths, pool, 3);
    // From seed 4 in steps of 7, modulo 10: 4, 11 gives 1, 18 gives 8. The next row's seed is 13
    // higher: 17 gives 7, 24 gives 4.
    EXPECT_EQ(pictured[0].image_urls, (QStringList{"/p/4", "/p/1", "/p/8"}));  // seed 4, three slides
    EXPECT_EQ(pictured[1].image_urls, (QStringList{"/p/7", "/p/4"}));          // seed 17, two slides
}

// ---- the article of a payload ----

TEST(SpotlightMockPost, FieldsAndDefaults) {
    // A payload without an id gets a made-up one. It must be the same for the same payload, so
    // that opening a card twice gives one article and not two.
    const SpotlightEditorialPost empty = _build_mock_post(J(R"({"title": "Same"})"));
    EXPECT_TRUE(empty.id.startsWith("mock-"));
    EXPECT_EQ(_build_mock_post(J(R"({"title": "Same"})")).id, empty.id);
    EXPECT_EQ(empty.subtitle, "Spotlight article preview");
    EXPECT_TRUE(empty.cta_url.isEmpty());
    // Without created_at the time is taken from the clock, so just the UTC offset at its end can
    // be checked.
    EXPECT_TRUE(empty.published_at.endsWith("+00:00")) << empty.published_at.toStdString();
    EXPECT_EQ(_build_mock_post(J("{}")).title, "Untitled");

    // The clicked picture is the second of the list, so that its move to the front can be seen.
    const SpotlightEditorialPost post = _build_mock_post(J(R"({"id": "p1", "title": "T", "subtitle": "S",
        "video_url": "https://v/x", "created_at": "2024-01-02", "priority": "3", "image_url": "https://x/a.png",
        "image_urls": ["https://x/a.png", "https://x/b.png"], "__clicked_image_url": "https://x/b.png",
        "section": "News"})"));
    EXPECT_EQ(post.id, "p1");
    EXPECT_EQ(post.kind, "news");
    EXPECT_EQ(post.cta_url, "https://v/x");
    EXPECT_TRUE(post.cta_label.isEmpty());
    EXPECT_EQ(post.published_at, "2024-01-02");
    EXPECT_EQ(post.order_hint, 3);
    // The clicked picture becomes the hero and leads the list, ahead of image_url. The list in raw
    // holds each picture once.
    EXPECT_EQ(post.hero_image_url, "https://x/b.png");
    EXPECT_EQ(post.raw["image_urls"], J(R"(["https://x/b.png", "https://x/a.png"])"));
    EXPECT_EQ(json_string(post.raw, "section"), "News");
}

TEST(SpotlightMockPost, TemplateKindFromTheKindOrTheSection) {
    const struct {
        const char* payload;
        const char* kind;
        const char* first_block;
    } cases[] = {
        {R"({"section": "Spotlight Mix"})", "spotlight_mix", "### Spotlight Mix"},
        {R"({"section": "Artist Content"})", "artist", "### Artist Profile"},
        {R"({"section": "Training"})", "training", "### Training Focus"},
        {R"({"section": "Daily news"})", "news", "### News Summary"},
        {R"({"section": "News", "template_kind": " TRAINING "})", "training", "### Training Focus"},
        {R"({"section": "News", "template_kind": "poster"})", "poster", "### Spotlight Mix"},
    };
    for (const auto& c : cases) {
        const SpotlightEditorialPost post = _build_mock_post(J(c.payload));
        EXPECT_EQ(post.kind, QString::fromLatin1(c.kind)) << c.payload;
        EXPECT_TRUE(post.body_md.contains(QString::fromLatin1(c.first_block))) << c.payload;
    }
}

TEST(SpotlightMockPost, MixTemplateOfADemoCard) {
    const auto& mix = spotlight_lanes()[0];
    const auto cards =
        spotlight_demo_card_specs(mix.title, mix.prefix, spotlight_demo_rows(0), mix.widths, {}, 4);
    const SpotlightEditorialPost post = _build_mock_post(cards[0].payload);
    // The whole text is compared, so the order of the blocks and the empty lines count too. Two
    // blanks before a line end are a Markdown line break and must not be trimmed.
    EXPECT_EQ(post.body_md,
              "## Release Note\n\n"
              "*Section:* **Spotlight Mix**  \n"
              "*Tags:* `news` `release`  \n"
              "*Author:* Spotlight Team\n"
              "\n### Spotlight Mix\n\nNo content added yet.\n"
              "\n### Priority Placement\n\n- Slot: 0 / 8\n- Likes: 0\n"
              "\n### Workflow Context\n\n- Software: n/a\n- Workflow: n/a\n- Prompt: n/a\n");
}

TEST(SpotlightMockPost, ArtistCredits) {
    const struct {
        const char* payload;
        const char* line;
    } cases[] = {
        {R"({"template_kind": "artist", "likes": 37})", "- Credits earned by this post: 3.7"},
        {R"({"template_kind": "artist", "likes": 0, "credits_earned_by_post": "2"})",
         "- Credits earned by this post: 2.0"},
        {R"({"template_kind": "artist", "likes": "x", "credits_earned_by_post": "lots"})",
         "- Credits earned by this post: 0.0"},
        {R"({"template_kind": "artist", "likes": 5, "credits_earned_by_post": 1.24})",
         "- Credits earned by this post: 1.2"},
    };
    for (const auto& c : cases) {
        const QString md = _build_mock_post(J(c.payload)).body_md;
        EXPECT_TRUE(md.contains(QString::fromLatin1(c.line))) << c.payload << "\n" << md.toStdString();
        EXPECT_TRUE(md.contains("*Artist:* Spotlight Team"));
    }
}

TEST(SpotlightPayloadVariant, RoundTrip) {
    // The payload holds each kind of JSON value, with a null inside an object and a list of mixed
    // types, as these are the ones most easily lost on the way through a QVariant.
    const Json payload = J(R"({"a": "text", "b": 3, "c": 1.5, "d": true, "e": [1, "x"], "f": {"g": null}})");
    EXPECT_EQ(spotlight_variant_to_json(spotlight_json_to_variant(payload)), payload);
}

}  // namespace
}  // namespace ostrevan
