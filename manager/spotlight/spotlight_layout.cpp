/*
 * Turns a Spotlight layout into the data that its cards and articles are made of, without touching
 * any widget. A layout is first split into four lane lists, each list is then expanded into card
 * specs, and the payload inside a card is later read again to build the article post. When a
 * layout gives no entries at all, built-in demo rows can feed a parallel path that yields the same
 * kind of card. The payload is the link between the steps: the keys written while building cards
 * are the ones the article code looks up, so both sides must change together. Apart from constant
 * tables created on first use, nothing is kept between calls.
 */
#include "manager/spotlight/spotlight_layout.h"

#include "manager/app/logging.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_texts.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <climits>
#include <cmath>

namespace ostrevan {

namespace {

constexpr const char* kLayoutLog = "ostrevan.spotlight";

QString text_of(const Json& object, const char* key) {
    return spotlight_text(json_find(object, key));
}

// The order of `keys` is the order of preference: the first key with a non-empty text wins, and an
// empty text counts the same as a missing one.
QString first_text(const Json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const QString value = text_of(object, key);
        if (!value.isEmpty()) return value;
    }
    return {};
}

QString or_default(const QString& value, const QString& fallback) {
    return value.isEmpty() ? fallback : value;
}

// Returns a reference, so the fallback has to be a static: a local empty array would be gone by
// the time the caller reads it. In the other case the result points into the caller's own JSON and
// lives only as long as that does.
const Json& list_or_empty(const Json* value) {
    static const Json empty = Json::array();
    return value && value->is_array() ? *value : empty;
}

// Entries without text are dropped, so the result may be shorter than the array and its indexes
// need not match the JSON ones. Anything but an array gives an empty list.
QStringList texts_of_list(const Json* value) {
    QStringList out;
    if (!value || !value->is_array()) return out;
    for (const Json& entry : *value) {
        const QString t = spotlight_text(&entry);
        if (!t.isEmpty()) out << t;
    }
    return out;
}

// Widths repeat in a cycle: with five widths, card 7 takes index 7 % 5 = 2. The empty check also
// keeps the modulo from dividing by zero, and 298 equals the default width of SpotlightCardSpec.
// `i` must not be negative, since the cast would turn it into a huge index.
int width_at(const std::vector<int>& widths, int i) {
    return widths.empty() ? 298 : widths[size_t(i) % widths.size()];
}

Json string_list(const QStringList& list) {
    Json out = Json::array();
    for (const QString& s : list) out.push_back(u8(s));
    return out;
}

// The item with every text longer than any place shows cut, once: each of
// its cards carries it in its payload, and a 5 MB body copied into the four
// cards of a mix item held the window for a tenth of a second.
Json bounded_item(const Json& item) {
    // The limit counts characters while size() counts UTF-8 bytes. A text never has fewer bytes
    // than QString characters, so a string that passes the byte test surely fits and skips the
    // conversion. Only strings at the top level of the item are looked at, and `item` has to be an
    // object because the loop asks for keys.
    const size_t most = size_t(SPOTLIGHT_BODY_LIMITS.max_chars);
    Json out = item;
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (!it->is_string() || it->get_ref<const std::string&>().size() <= most) continue;
        const QString text = qstr(it->get_ref<const std::string&>());
        *it = u8(it.key() == "body" ? cut_markdown(text, SPOTLIGHT_BODY_LIMITS)
                                    : cut_text(text, SPOTLIGHT_BODY_LIMITS.max_chars, INT_MAX));
    }
    return out;
}

}  // namespace

// The position in this array matters: spotlight_lane_lists takes index 0 as the mix and hands 1, 2
// and 3 on as news, training and artist. A reordering here has to be matched there and in
// spotlight_demo_rows.
const std::array<SpotlightLaneSpec, 4>& spotlight_lanes() {
    static const std::array<SpotlightLaneSpec, 4> lanes{{
        {QStringLiteral("Spotlight Mix"),
         QStringLiteral("Priority lane (1-8)"),
         1,
         0.23,
         QStringLiteral("spotlight_mix"),
         4,
         {312, 304, 296, 318, 290, 308, 300, 314}},
        {QStringLiteral("News"),
         QStringLiteral("Text-led updates with media context"),
         -1,
         0.21,
         QStringLiteral("news"),
         3,
         {294, 306, 286, 310, 298}},
        {QStringLiteral("Training"),
         QStringLiteral("Video-focused learning content"),
         1,
         0.22,
         QStringLiteral("training"),
         3,
         {304, 290, 312, 296, 300}},
        {QStringLiteral("Artist Content"),
         QStringLiteral("Showcase posts with likes and credit conversion"),
         -1,
         0.2,
         QStringLiteral("artist"),
         3,
         {308, 292, 300, 314, 286}},
    }};
    return lanes;
}

const std::vector<SpotlightDemoRow>& spotlight_demo_rows(int lane) {
    static const std::vector<SpotlightDemoRow> news{
        {"Release Note", "Text-led update with media context.", "news", "release", 3},
        {"Pipeline Notice", "Short update for production-ready rollout.", "news", "ops", 2},
        {"Feature Callout", "Detailed explanation for current release.", "news", "feature", 3},
        {"Bugfix Brief", "Compatibility notes and edge-case status.", "news", "hotfix", 2},
        {"Roadmap Pulse", "What is shipping next in Spotlight.", "news", "roadmap", 3},
        {"Live Ops", "Current state and operational update.", "news", "ops", 2},
        {"Creator Signal", "Top creator update with context.", "news", "creator", 3},
        {"Patch Radar", "Fast track notes for active hotfixes.", "news", "patch", 2},
    };
    static const std::vector<SpotlightDemoRow> training{
        {"Video Lesson", "Video-first training with focused guidance.", "training", "lesson", 3},
        {"Workflow Drill", "Step-by-step scene setup exercise.", "training", "practice", 2},
        {"Prompt Lab", "Prompt structure review for better output.", "training", "prompt", 3},
        {"Quality Pass", "Validation checklist for consistency.", "training", "checklist", 2},
        {"Onboarding", "Start path for new artist operators.", "training", "starter", 3},
        {"Render Timing", "Benchmark and optimization walkthrough.", "training", "timing", 2},
        {"A/B Session", "Input/output compare training module.", "training", "compare", 3},
        {"Studio Exercise", "Hands-on scene assignment with review.", "training", "exercise", 2},
    };
    static const std::vector<SpotlightDemoRow> artist{
        {"Artist Breakdown", "Output focus with process metadata.", "artist", "breakdown", 3},
        {"Lookdev Reel", "Image/video showcase with likes.", "artist", "showcase", 2},
        {"Scene Story", "Creative context with workflow notes.", "artist", "story", 3},
        {"A/B Study", "Input-output compare for learning.", "artist", "compare", 2},
        {"Studio Pick", "Featured artist content of the week.", "artist", "featured", 3},
        {"Prompt Story", "Prompt journey and scene evolution.", "artist", "prompt", 2},
        {"Color Pass", "Visual grade and lookdev iteration.", "artist", "lookdev", 3},
        {"Motion Edit", "Video refinement and final polish.", "artist", "motion", 2},
    };
    // Picked from the three tables above, which therefore must be initialized first. The rows keep
    // the tag of their source, so a demo card in the mix lane can show "news" or "training" as its
    // left chip.
    static const std::vector<SpotlightDemoRow> mix{news[0],     training[0], artist[0], news[2],
                                                   training[2], artist[3],   news[3],   artist[4]};
    switch (lane) {
        case 0:
            return mix;
        case 1:
            return news;
        case 2:
            return training;
        // Lane 3 and every number outside 0 to 2 end here, so an odd lane number still gets rows.
        default:
            return artist;
    }
}

// Any picture or video settles the matter at once. After that one weak label is enough, and a
// missing one counts as weak: tag "news" with topic "release" is specific, while tag "news"
// without a topic is generic. Case does not matter, as both texts are lowered before the lookup.
bool spotlight_item_is_generic(const Json& item) {
    if (!text_of(item, "image_url").isEmpty() || !text_of(item, "video_url").isEmpty()) return false;
    if (!texts_of_list(json_find(item, "image_urls")).isEmpty()) return false;
    const QString tag = text_of(item, "tag").toLower();
    const QString topic = text_of(item, "topic").toLower();
    static const QStringList generic_tags{"mix", "spotlight", "spotlightmix", "spotlight_mix"};
    static const QStringList generic_topics{"mockup", "curation", "highlight", "spotlight"};
    return tag.isEmpty() || generic_tags.contains(tag) || topic.isEmpty() || generic_topics.contains(topic);
}

Json spotlight_rebuild_generic_mix(const Json& news, const Json& training, const Json& artist, int target) {
    const std::array<std::pair<const Json*, QString>, 3> sources{{{&news, QStringLiteral("news")},
                                                                  {&training, QStringLiteral("training")},
                                                                  {&artist, QStringLiteral("artist")}}};
    Json out = Json::array();
    // Each pass takes the entry at position `p` from every source in turn, so a short list simply
    // drops out. With 2 news, 1 training and 1 artist item and a target of 8, pass 0 gives three
    // items, pass 1 gives the second news item, and pass 2 gives none, which ends the loop with
    // four.
    for (size_t p = 0; int(out.size()) < target; ++p) {
        bool gave = false;
        for (const auto& [list, name] : sources) {
            if (int(out.size()) >= target) break;
            if (!list->is_array() || p >= list->size() || !(*list)[p].is_object()) continue;
            // Works on a copy, since the sources also fill their own lanes. Existing texts are
            // kept and only gaps are filled from the source name, such as "news-0" for a missing
            // id. The priority is the exception: it is always overwritten with the new place in
            // the mix, counted from 1.
            Json item = (*list)[p];
            item["id"] = u8(or_default(text_of(item, "id"), QStringLiteral("%1-%2").arg(name).arg(p)));
            item["template_kind"] = u8(or_default(text_of(item, "template_kind").toLower(), name));
            item["priority"] = int(out.size()) + 1;
            item["tag"] = u8(or_default(text_of(item, "tag").toLower(), name));
            item["topic"] = u8(or_default(text_of(item, "topic").toLower(), name));
            out.push_back(std::move(item));
            gave = true;
        }
        if (!gave) break;
    }
    return out;
}

namespace {

// The entries of `list` up to its `max_items`-th object item; the log tells
// how many object items that left out.
Json first_items(const Json& list, int max_items, const QString& lane) {
    Json out = Json::array();
    std::size_t objects = 0;
    // A negative `max_items` would become a huge limit in this cast; spotlight_lane_lists raises
    // the value to at least 1 before it calls.
    const std::size_t most = std::size_t(max_items);
    for (const Json& entry : list) {
        if (entry.is_object()) {
            // Counting goes on past the limit so that the log can give the full number. For a
            // limit of 2, the list A, "x", B, "y", C yields A, "x", B: "y" comes after the second
            // object and is dropped, and the log reports 3 items with 1 left out.
            if (++objects <= most) out.push_back(entry);
        } else if (objects < most) {
            out.push_back(entry);
        }
    }
    if (objects > most) {
        log_warning(kLayoutLog,
                    QStringLiteral("Spotlight lane %1 lists %2 items: the first %3 are shown, %4 left out.")
                        .arg(lane)
                        .arg(objects)
                        .arg(max_items)
                        .arg(objects - most));
    }
    return out;
}

}  // namespace

std::optional<std::array<Json, 4>> spotlight_lane_lists(const Json& layout, int max_items) {
    static const Json no_rows = Json::object();
    const Json* rows_value = layout.is_object() ? json_find(layout, "rows") : nullptr;
    const Json& rows = rows_value && rows_value->is_object() ? *rows_value : no_rows;
    max_items = std::max(1, max_items);
    std::array<Json, 4> lists;
    for (size_t i = 0; i < 4; ++i) {
        const QString& key = spotlight_lanes()[i].prefix;
        lists[i] = first_items(list_or_empty(json_find(rows, u8(key))), max_items, key);
    }

    Json& mix = lists[0];
    if (!mix.empty()) {
        // Entries that are not objects count as generic, so they cannot block a rebuild, while a
        // single specific item keeps the whole mix as it came. An empty mix is never rebuilt and
        // stays empty.
        const bool all_generic = std::all_of(mix.begin(), mix.end(), [](const Json& entry) {
            return !entry.is_object() || spotlight_item_is_generic(entry);
        });
        if (all_generic) {
            // Runs after all four lists have been cut, so it draws only on items the other lanes
            // keep as well. The target is at least 8 and grows with a longer mix: 3 generic
            // entries ask for 8 items, 12 ask for 12.
            Json rebuilt =
                spotlight_rebuild_generic_mix(lists[1], lists[2], lists[3], std::max(8, int(mix.size())));
            // When the other three lanes have nothing to offer, the generic mix stays, because
            // replacing it would leave the lane empty.
            if (!rebuilt.empty()) mix = std::move(rebuilt);
        }
    }
    if (std::all_of(lists.begin(), lists.end(), [](const Json& list) { return list.empty(); }))
        return std::nullopt;
    return lists;
}

std::vector<SpotlightCardSpec> spotlight_layout_card_specs(const QString& section, const QString& prefix,
                                                           const Json& items, const std::vector<int>& widths,
                                                           const QStringList& pool, int copies) {
    // Filtering and cutting happen once, ahead of the copies. Card numbers count the objects only:
    // in A, "x", B the item B becomes number 1, not 2.
    std::vector<Json> objects;
    if (items.is_array())
        for (const Json& entry : items)
            if (entry.is_object()) objects.push_back(bounded_item(entry));
    std::vector<SpotlightCardSpec> cards;
    if (objects.empty()) return cards;
    // A lane with items gets two copies or more, whatever the caller asks for.
    const int c = std::max(2, copies);
    const int n = int(pool.size());
    for (int k = 0; k < c; ++k) {
        for (int i = 0; i < int(objects.size()); ++i) {
            const Json& item = objects[size_t(i)];
            SpotlightCardSpec card;
            card.title = or_default(text_of(item, "title"), QStringLiteral("Untitled"));
            card.subtitle = first_text(item, {"subline", "subtitle"});
            card.footer_left = or_default(text_of(item, "tag").toLower(), prefix);
            card.footer_right = or_default(text_of(item, "topic").toLower(), QStringLiteral("spotlight"));
            // `image_url` is used only when `image_urls` has no usable text; with both present the
            // single one is ignored here. Duplicates are removed with the order kept, so the first
            // picture named by the item stays in front.
            QStringList own = texts_of_list(json_find(item, "image_urls"));
            const QString single = text_of(item, "image_url");
            if (own.isEmpty() && !single.isEmpty()) own << single;
            QStringList images;
            for (const QString& s : std::as_const(own))
                if (!images.contains(s)) images << s;
            // Pool pictures are added after the item's own and so only fill free places. The check
            // for an empty pool also guards the modulo below.
            if (n > 0) {
                // The start depends on item, copy and prefix length, so neighbours and copies tend
                // to show different pictures, yet the same input always gives the same ones. For
                // prefix "news", item 1, copy 0 and a pool of 12, s is 11 + 0 + 4 = 15 and the
                // walk visits 3, 8, 1, 6 and so on. In a pool of 10 the steps of 5 hit only two
                // places, and the duplicate check drops the repeats.
                const int s = 11 * i + 17 * k + int(prefix.size());
                for (int j = 0; j < std::min(n, 12); ++j) {
                    const QString& path = pool[(s % n + 5 * j) % n];
                    if (!images.contains(path)) images << path;
                }
            }
            while (images.size() > 4) images.removeLast();
            card.image_urls = images;
            // The copy number makes this id unique within the lane. The fallback payload id
            // further down leaves it out, so all copies of one item share the same payload id and
            // lead to the same article id.
            card.card_id = QStringLiteral("%1:%2:%3").arg(prefix).arg(k).arg(i);
            card.width = width_at(widths, i);

            // Starting from the whole item carries along fields the card itself does not show,
            // such as body, video_url or likes, which the article needs later. The assignments
            // that follow replace the shown fields with the values after defaults, so card and
            // article agree.
            Json payload = item;
            payload["id"] = u8(or_default(text_of(item, "id"), QStringLiteral("%1:%2").arg(prefix).arg(i)));
            payload["section"] = u8(section);
            payload["title"] = u8(card.title);
            payload["subtitle"] = u8(card.subtitle);
            payload["chip_left"] = u8(card.footer_left);
            payload["chip_right"] = u8(card.footer_right);
            payload["image_url"] = u8(images.isEmpty() ? single : images.first());
            payload["image_urls"] = string_list(images);
            // Filled with the lane prefix when the item names no kind, so the article normally
            // does not have to derive its kind from the section.
            payload["template_kind"] = u8(or_default(text_of(item, "template_kind"), prefix));
            card.payload = std::move(payload);
            cards.push_back(std::move(card));
        }
    }
    return cards;
}

std::vector<SpotlightCardSpec> spotlight_demo_card_specs(const QString& section, const QString& prefix,
                                                         const std::vector<SpotlightDemoRow>& rows,
                                                         const std::vector<int>& widths,
                                                         const QStringList& pool, int copies) {
    std::vector<SpotlightCardSpec> cards;
    const int c = std::max(2, copies);
    const int n = int(pool.size());
    for (int k = 0; k < c; ++k) {
        for (int i = 0; i < int(rows.size()); ++i) {
            const SpotlightDemoRow& row = rows[size_t(i)];
            // Same idea as for layout cards, with other factors. For prefix "news", row 0 and a
            // pool of 20, copy 0 starts at 4 and takes 4, 11, 18 for three slides; copy 1 has s =
            // 23, starts at 3 and takes 3, 10, 17.
            const int s = 13 * i + 19 * k + int(prefix.size());
            const int m = std::clamp(row.slides, 1, 4);
            QStringList images;
            if (n == 0) {
                // Without a pool the entries are made-up names instead of paths, for example
                // "mock-news-4-0" to "mock-news-4-2" for the first news row with three slides.
                for (int j = 0; j < m; ++j)
                    images << QStringLiteral("mock-%1-%2-%3").arg(prefix).arg(s).arg(j);
            } else {
                // At most 16 tries, ending early once enough distinct pictures are found. A small
                // pool can give fewer than `m`: with 7 pictures each step of 7 lands on the same
                // one, so the card gets a single image.
                for (int j = 0; j < std::min(n, 16) && images.size() < m; ++j) {
                    const QString& path = pool[(s % n + 7 * j) % n];
                    if (!images.contains(path)) images << path;
                }
            }
            SpotlightCardSpec card;
            card.card_id = QStringLiteral("%1:%2:%3").arg(prefix).arg(k).arg(i);
            card.title = row.title;
            card.subtitle = row.subtitle;
            card.footer_left = row.tag;
            card.footer_right = row.chip;
            card.image_urls = images;
            card.width = width_at(widths, i);
            // No template_kind is written here, unlike for layout cards, so
            // spotlight_template_kind falls back to the section title. The id is the card id
            // including the copy number, which gives every demo copy its own article id.
            Json payload = Json::object();
            payload["id"] = u8(card.card_id);
            payload["section"] = u8(section);
            payload["title"] = u8(row.title);
            payload["subtitle"] = u8(row.subtitle);
            payload["chip_left"] = u8(row.tag);
            payload["chip_right"] = u8(row.chip);
            payload["image_url"] = u8(images.isEmpty() ? QString() : images.first());
            payload["image_urls"] = string_list(images);
            card.payload = std::move(payload);
            cards.push_back(std::move(card));
        }
    }
    return cards;
}

// A kind set in the payload wins and is passed through in lower case without a check against the
// known kinds. Otherwise the section is searched in this order, so "Training News" would give
// "training", and a section without any match gives the mix.
QString spotlight_template_kind(const Json& payload) {
    const QString own = text_of(payload, "template_kind").toLower();
    if (!own.isEmpty()) return own;
    const QString section = text_of(payload, "section").toLower();
    if (section.contains(QLatin1String("artist"))) return QStringLiteral("artist");
    if (section.contains(QLatin1String("train"))) return QStringLiteral("training");
    if (section.contains(QLatin1String("news"))) return QStringLiteral("news");
    return QStringLiteral("spotlight_mix");
}

namespace {

double number_of(const Json* value) {
    if (!value) return 0.0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) {
        bool ok = false;
        const double d = qstr(value->get<std::string>()).trimmed().toDouble(&ok);
        if (ok && std::isfinite(d)) return d;
    }
    return 0.0;
}

QString article_markdown(const Json& payload, const QString& kind, const QString& title,
                         const QString& hero) {
    const auto or_na = [](const QString& s) { return s.isEmpty() ? QStringLiteral("n/a") : s; };
    // Each field is cut to its share before it joins the Markdown, so that
    // one huge field cannot push the others out of the article.
    const auto field = [&payload](const char* key) {
        return cut_line(text_of(payload, key), SPOTLIGHT_ARTICLE_FIELD_CHARS);
    };
    const QString section = or_default(cut_line(text_of(payload, "section"), SPOTLIGHT_SECTION_CHARS),
                                       QStringLiteral("Spotlight"));
    const QString chip_left = cut_line(text_of(payload, "chip_left"), SPOTLIGHT_CHIP_CHARS);
    const QString chip_right = cut_line(text_of(payload, "chip_right"), SPOTLIGHT_CHIP_CHARS);
    const QString author = or_default(field("author_name"), QStringLiteral("Spotlight Team"));
    // The body is the one payload field that may keep its line breaks and Markdown, hence the
    // different cut. The fields cut with cut_line go into headings, list entries or inline code,
    // where a line break would end the element.
    const QString body = or_default(cut_markdown(text_of(payload, "body"), SPOTLIGHT_BODY_LIMITS),
                                    QStringLiteral("No content added yet."));
    const QString image = or_na(cut_line(hero, SPOTLIGHT_ARTICLE_FIELD_CHARS));
    const QString video = or_na(field("video_url"));
    const QString input_video = or_na(field("input_video_url"));
    const QString software = or_na(field("software"));
    const QString workflow = or_na(field("workflow"));
    const QString prompt = or_na(field("prompt"));
    const qint64 likes = _spotlight_safe_int(json_find(payload, "likes"), 0);
    double credits = number_of(json_find(payload, "credits_earned_by_post"));
    // Without positive credits the article shows a tenth of the likes, rounded to one decimal: 37
    // likes give 3.7. A positive value in the payload is left alone.
    if (credits <= 0.0 && likes > 0) credits = std::round(double(likes) * 0.1 * 10.0) / 10.0;
    const QString bio = or_default(field("artist_bio"), QStringLiteral("No bio available."));
    const qint64 priority = _spotlight_safe_int(json_find(payload, "priority"), 0);

    const bool artist = kind == QLatin1String("artist");
    QString md;
    // A heading is one line: the title's line breaks would end it.
    md += QStringLiteral("## %1\n\n").arg(cut_line(title, SPOTLIGHT_ARTICLE_TITLE.chars));
    // The two spaces before the newline are a Markdown hard break; without them section, tags and
    // author would run together in one paragraph.
    md += QStringLiteral("*Section:* **%1**  \n").arg(section);
    // Both chips go in through one arg call on purpose-sensitive ground: chained calls would treat
    // a "%2" inside the first chip as a placeholder and fill the second chip into it.
    md += QStringLiteral("*Tags:* `%1` `%2`  \n").arg(chip_left, chip_right);
    md += QStringLiteral("*%1:* %2\n")
              .arg(artist ? QStringLiteral("Artist") : QStringLiteral("Author"), author);
    // Appends straight to `md`, so the order of the calls below is the order of the sections in
    // the article. The leading newline closes the block before it.
    const auto block = [&md](const QString& heading, const QString& content) {
        md += QStringLiteral("\n### %1\n\n%2\n").arg(heading, content);
    };
    const auto items = [](const QStringList& lines) {
        QStringList out;
        for (const QString& line : lines) out << QStringLiteral("- ") + line;
        return out.join(QLatin1Char('\n'));
    };
    const QString context =
        items({QStringLiteral("Software: ") + software, QStringLiteral("Workflow: ") + workflow,
               QStringLiteral("Prompt: ") + prompt});
    const QString likes_text = QString::number(likes);
    if (kind == QLatin1String("news")) {
        block(QStringLiteral("News Summary"), body);
        block(QStringLiteral("Media"),
              items({QStringLiteral("Image: ") + image, QStringLiteral("Video: ") + video}));
        block(QStringLiteral("Workflow Context"), context);
    } else if (kind == QLatin1String("training")) {
        block(QStringLiteral("Training Focus"), body);
        block(QStringLiteral("Video Lesson"), items({QStringLiteral("Training video: ") + video,
                                                     QStringLiteral("Input reference: ") + input_video}));
        block(QStringLiteral("Setup"), context);
    } else if (artist) {
        block(QStringLiteral("Artist Profile"),
              items({QStringLiteral("Name: ") + author, QStringLiteral("Bio: ") + bio,
                     QStringLiteral("Likes: ") + likes_text,
                     QStringLiteral("Credits earned by this post: ") + QString::number(credits, 'f', 1)}));
        block(QStringLiteral("A/B Compare"), items({QStringLiteral("Input video: ") + input_video,
                                                    QStringLiteral("Output video: ") + video}));
        block(QStringLiteral("Workflow Metadata"), context);
        block(QStringLiteral("Breakdown"), body);
    } else {
        block(QStringLiteral("Spotlight Mix"), body);
        block(QStringLiteral("Priority Placement"),
              items({QStringLiteral("Slot: %1 / 8").arg(priority), QStringLiteral("Likes: ") + likes_text}));
        block(QStringLiteral("Workflow Context"), context);
    }
    return md;
}

}  // namespace

SpotlightEditorialPost _build_mock_post(const Json& payload_in) {
    // Anything but an object is treated as an empty one, so the lookups below run into their
    // defaults and a post is still returned.
    const Json payload = payload_in.is_object() ? payload_in : Json::object();
    SpotlightEditorialPost post;
    const QString title = text_of(payload, "title");
    post.title = or_default(spotlight_cut(title, SPOTLIGHT_ARTICLE_TITLE), QStringLiteral("Untitled"));
    post.id = text_of(payload, "id");
    // The hash is taken from the full title, before the cut, so long titles that differ only at
    // the end can still get different ids. The mask keeps 31 bits. Equal titles without an id
    // share one.
    if (post.id.isEmpty()) post.id = QStringLiteral("mock-%1").arg(qHash(title) & 0x7fffffffu);
    post.kind = spotlight_template_kind(payload);
    post.subtitle = or_default(spotlight_cut(text_of(payload, "subtitle"), SPOTLIGHT_ARTICLE_SUBTITLE),
                               QStringLiteral("Spotlight article preview"));
    // The picture that was clicked outranks the card's first picture, so the article opens with
    // what was selected.
    post.hero_image_url = first_text(payload, {"__clicked_image_url", "image_url"});
    post.cta_label.clear();
    post.cta_url = text_of(payload, "video_url");
    post.published_at = first_text(payload, {"published_at", "created_at"});
    if (post.published_at.isEmpty())
        post.published_at = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
                            QStringLiteral("+00:00");
    post.order_hint = _spotlight_safe_int(json_find(payload, "priority"), 0);
    // Needs kind, title and hero image, so it has to come after the lines that set them.
    post.body_md = article_markdown(payload, post.kind, post.title, post.hero_image_url);

    post.raw = payload;
    QStringList images = texts_of_list(json_find(payload, "image_urls"));
    const QString clicked = text_of(payload, "__clicked_image_url");
    // Removing every occurrence before prepending leaves the clicked picture exactly once, in
    // front: a, b, c with b clicked becomes b, a, c. A clicked picture that was not in the list is
    // added.
    if (!clicked.isEmpty()) {
        images.removeAll(clicked);
        images.prepend(clicked);
    }
    // Written back even when nothing was clicked, so raw always holds `image_urls` as an array of
    // non-empty texts, whatever the payload had there.
    post.raw["image_urls"] = string_list(images);
    return post;
}

// Containers are converted recursively and JSON null becomes an invalid QVariant, which
// spotlight_variant_to_json turns back into null.
QVariant spotlight_json_to_variant(const Json& value) {
    if (value.is_object()) {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(qstr(it.key()), spotlight_json_to_variant(*it));
        return map;
    }
    if (value.is_array()) {
        QVariantList list;
        for (const Json& entry : value) list << spotlight_json_to_variant(entry);
        return list;
    }
    if (value.is_string()) return qstr(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>();
    // Must be asked before is_number_integer, which is true for unsigned values too: the other way
    // round, a number above the signed 64-bit range would come out negative.
    if (value.is_number_unsigned()) return QVariant::fromValue(qulonglong(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return QVariant::fromValue(qlonglong(value.get<std::int64_t>()));
    if (value.is_number_float()) return value.get<double>();
    // Integers handled here travel as text, so after the way back through
    // spotlight_variant_to_json they are strings, not numbers.
    if (is_big_integer(value)) return qstr(big_integer_text(value));
    return {};
}

Json spotlight_variant_to_json(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QVariantMap: {
            Json out = Json::object();
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it)
                out[u8(it.key())] = spotlight_variant_to_json(it.value());
            return out;
        }
        case QMetaType::QVariantList:
        // A QStringList shares the list branch because toList converts it to a list of variants.
        case QMetaType::QStringList: {
            Json out = Json::array();
            for (const QVariant& entry : value.toList()) out.push_back(spotlight_variant_to_json(entry));
            return out;
        }
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
            return value.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return value.toULongLong();
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        case QMetaType::QString:
            return u8(value.toString());
        default:
            // Types without a case of their own are stored as whatever text QVariant makes of
            // them, so they do not come back as their original type.
            return value.isValid() ? Json(u8(value.toString())) : Json();
    }
}

}  // namespace ostrevan
