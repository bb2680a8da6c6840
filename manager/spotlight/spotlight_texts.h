#pragma once

// How much of each text from the Spotlight service its place shows. Longer
// texts are cut before they reach a label or the article's layout, with a
// marker where they were cut (rich_text.h): a title of 100,000 characters,
// or of 5,000 lines, held the window for a minute while a label and the
// article's layout measured it again and again.

#include "manager/app/rich_text.h"

namespace ostrevan {

struct SpotlightTextLimit {
    qsizetype chars;
    int lines;
};

// A card: three or four lines of its title at 21 px in about 270 px.
inline constexpr SpotlightTextLimit SPOTLIGHT_CARD_TITLE{80, 3};
inline constexpr SpotlightTextLimit SPOTLIGHT_CARD_SUBTITLE{200, 3};
// Chips, the section and the meta line's date: one short line each.
inline constexpr qsizetype SPOTLIGHT_CHIP_CHARS = 40;
inline constexpr qsizetype SPOTLIGHT_SECTION_CHARS = 60;
inline constexpr qsizetype SPOTLIGHT_DATE_CHARS = 60;
// The article's title and subtitle beside or under the hero.
inline constexpr SpotlightTextLimit SPOTLIGHT_ARTICLE_TITLE{200, 4};
inline constexpr SpotlightTextLimit SPOTLIGHT_ARTICLE_SUBTITLE{600, 6};
// A field of the article's Markdown that stands on one line (author,
// software, workflow, prompt, addresses).
inline constexpr qsizetype SPOTLIGHT_ARTICLE_FIELD_CHARS = 2000;
// An item's own body, 256 KiB of characters; the article's whole Markdown
// (the body with the template's head and blocks) is cut at 320 KiB, with
// nesting at most 8 deep.
inline constexpr MarkdownLimits SPOTLIGHT_BODY_LIMITS{256 * 1024, 8, 16};
inline constexpr MarkdownLimits SPOTLIGHT_ARTICLE_LIMITS{320 * 1024, 8, 16};

inline QString spotlight_cut(const QString& text, SpotlightTextLimit limit) {
    return cut_text(text, limit.chars, limit.lines);
}

// A word-wrapped label's text: cut, and a long word given places to wrap
// every 10 characters, so that no word is wider than the narrowest column
// that shows it (ten of the widest letters: 400 px at the article's 36 px
// in a column of 460 px, 230 px at the card's 21 px in 270 px).
inline QString spotlight_label_text(const QString& text, SpotlightTextLimit limit) {
    return with_break_opportunities(spotlight_cut(text, limit), 10);
}

}  // namespace ostrevan
