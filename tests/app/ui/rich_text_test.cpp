/*
 * Checks the helpers that make text fit for display: break opportunities in long words, callout
 * HTML, tool tips, cutting to a size, and limiting and splitting Markdown. Most tests run a table
 * of inputs through one helper and compare the exact string that comes back. Where Qt's reading of
 * the result matters more than its spelling, the result is loaded into a QTextDocument and read
 * back from there. The tests hold no changing state in common, so they can run in any order.
 */
#include "manager/app/rich_text.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>

#include <algorithm>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// Comparing as UTF-8 lets a failed check print readable text instead of a list of code units.
std::string utf8_of(const QString& q) {
    return q.toStdString();
}

// The break is the entity for a zero-width space, put after a separator so that the separator
// stays at the line's end. In the run with "&<", the count goes by source characters: eleven
// digits and "&" make twelve, so the break follows the whole "&amp;", and "<" opens the next
// twelve. An accent or the second half of a pair at that place moves the break behind it, and the
// count starts again from there.
TEST(RichText, BreakFriendlyTextBreaksAfterSeparatorsAndInsideLongRuns) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a/b_c", "a/&#8203;b_&#8203;c"},
        {"x\\y-z.w(v)", "x\\&#8203;y-&#8203;z.&#8203;w(&#8203;v)&#8203;"},
        {"<a&b>", "&lt;a&amp;b&gt;"},
        {"\"it's\"", "&quot;it&#x27;s&quot;"},
        {"", ""},
        {"plain", "plain"},
        // A word of up to 24 characters stays whole; a longer run breaks
        // every 12, never inside an escaped character, a pair or before a mark.
        {"123456789012345678901234", "123456789012345678901234"},
        {"Versionsaktualisierungen sind verfügbar", "Versionsaktualisierungen sind verfügbar"},
        {"1234567890123456789012345", "123456789012&#8203;345678901234&#8203;5"},
        {"12345678901&<45678901234567", "12345678901&amp;&#8203;&lt;45678901234&#8203;567"},
        {"123456789012\xCC\x81xxxxxxxxxxxxx", "123456789012\xCC\x81&#8203;xxxxxxxxxxxx&#8203;x"},
        {"12345678901\xF0\x9F\x8E\x89xxxxxxxxxxxxx",
         "12345678901\xF0\x9F\x8E\x89&#8203;xxxxxxxxxxxx&#8203;x"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaa_b", "aaaaaaaaaaaa&#8203;aaaaaaaaaaaa&#8203;a_&#8203;b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_of(_break_friendly_text(QString::fromUtf8(c.in))), c.out) << c.in;
}

// With versions kept, a version word gets no break of its own (a word
// joiner after a hyphen, where Qt would break); the words around it, and a
// version too long for a line, break as before.
TEST(RichText, KeptVersionsBreakOnlyAtTheBlankBeforeThem) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Brackets, a closing full stop and direction isolates may surround or sit in a version
    // without making it break. A slash does end its being a version: "v1.2/x" breaks at the dot
    // too. The last case has 26 characters, two over the length that is kept whole. The literals
    // are split before "0.2.4" because a hex escape takes in every hex digit that follows, and
    // would swallow the 0.
    const Case cases[] = {
        {"\xE3\x82\xA4\xE3\x83\xB3: v1.5.99", "\xE3\x82\xA4\xE3\x83\xB3: v1.5.99"},
        {"Maya \xE2\x86\x92 v\xE2\x81\xA8"
         "0.2.4\xE2\x81\xA9, Nuke \xE2\x86\x92 v1.0.0-rc.1",
         "Maya \xE2\x86\x92 v\xE2\x81\xA8"
         "0.2.4\xE2\x81\xA9, Nuke \xE2\x86\x92 v1.0.0-\xE2\x81\xA0rc.1"},
        {"(v2.0.0) to 3.1.", "(v2.0.0) to 3.1."},
        {"V10.2", "V10.2"},
        // Not versions: a path, a word with a dot, a number without one.
        {"a/b.c 1.2", "a/&#8203;b.&#8203;c 1.2"},
        {"Datei.zip 12-3", "Datei.&#8203;zip 12-&#8203;3"},
        {"v1.2/x", "v1.&#8203;2/&#8203;x"},
        // Longer than 24 characters: breaks as any other run.
        {"1.2.3.4.5.6.7.8.9.10.11.12",
         "1.&#8203;2.&#8203;3.&#8203;4.&#8203;5.&#8203;6.&#8203;7.&#8203;8.&#8203;9.&#8203;"
         "10.&#8203;11.&#8203;12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_of(_break_friendly_text(QString::fromUtf8(c.in), VersionBreaks::Kept)), c.out) << c.in;
    }
    // Without the choice, a version breaks at its dots as a path does.
    EXPECT_EQ(utf8_of(_break_friendly_text(QStringLiteral("v1.5.99"))), "v1.&#8203;5.&#8203;99");
}

// A line with a colon becomes a chip and a value. The heading has nothing after its colon, yet
// still gets an empty value span. In the second line the colon after "seed" stays in the value, as
// just the first one splits.
TEST(RichText, CalloutChipsKeepTheBulletAndSplitAtTheFirstColon) {
    const QString html = _format_callout_html(
        QStringLiteral("Blocked before save:\n\u2022 Required: prompt, seed: 1"), QStringLiteral("warn"));
    // Both rows use the same chip style, taken from the "warn" tone.
    const QString chip = QStringLiteral(
        "<span style=\"display:inline-block;background-color:#3b2818;color:#e0b06d;"
        "border:1px solid rgba(255,255,255,0.06);border-radius:999px;padding:2px 8px;"
        "font-size:10px;font-weight:700;margin-right:8px;\">");
    const QString expected =
        QStringLiteral("<div style=\"margin:0 0 6px 0;\">") + chip +
        QStringLiteral("Blocked before save</span>&nbsp;&nbsp;<span style=\"color:#d9c8a7;\"></span></div>") +
        QStringLiteral("<div style=\"margin:0 0 6px 0;\">") + chip +
        QStringLiteral(
            "\u2022 Required</span>&nbsp;&nbsp;<span style=\"color:#d9c8a7;\">prompt, seed: 1</span></div>");
    EXPECT_EQ(utf8_of(html), utf8_of(expected));
}

// A bullet line without a colon gets no chip: the bullet moves into a span of its own, the blanks
// around the text go, and the text is escaped.
TEST(RichText, CalloutBulletsPlainLinesAndTones) {
    EXPECT_EQ(
        utf8_of(_format_callout_html(QStringLiteral("  \u2022  Map the <prompt>  "), QStringLiteral("ok"))),
        "<div style=\"margin:0 0 6px 0;color:#cde7d4;\"><span "
        "style=\"color:#8fd19e;margin-right:6px;\">\u2022</span>&nbsp;"
        "Map the &lt;prompt&gt;</div>");
    // Blank lines are skipped; an unknown tone uses the info palette.
    EXPECT_EQ(utf8_of(_format_callout_html(QStringLiteral("one\n\n   \ntwo"), QStringLiteral("loud"))),
              "<div style=\"margin:0 0 6px 0;color:#c7c7c7;\">one</div>"
              "<div style=\"margin:0 0 6px 0;color:#c7c7c7;\">two</div>");
    // Leaving the tone out means "info".
    EXPECT_EQ(_format_callout_html(QStringLiteral("x:y")),
              _format_callout_html(QStringLiteral("x:y"), QStringLiteral("info")));
    // The comparison above would also hold for two empty results, so one colour of the palette is
    // looked for as well.
    EXPECT_TRUE(_format_callout_html(QStringLiteral("x:y")).contains(QLatin1String("#1a2230")));
    // Blanks alone give no markup at all, not an empty block.
    EXPECT_EQ(_format_callout_html(QStringLiteral(" \n\t ")), QString());
    EXPECT_EQ(_format_callout_html(QString()), QString());
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

// A received text in a tool tip shows as written: what Qt would read as
// HTML is escaped inside our own markup, anything else is left alone.
TEST(RichText, PlainToolTipShowsTheTextAsWritten) {
    const char* const cases[] = {
        "",
        "my_flow/v2.json",
        "a < b & c",
        "<img src=\"/dev/zero\">",
        "<b>bold</b> and\ntwo lines",
        "Version 1.2 <https://example.com>",
    };
    for (const char* c : cases) {
        const QString text = QString::fromUtf8(c);
        const QString tip = plain_tool_tip(text);
        // Qt's own test decides which branch a case takes, because a tool tip uses the same guess
        // to choose between plain and rich display.
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip, text) << c;
            continue;
        }
        // The escaped tip must still count as rich text, or Qt would show its entities and tags
        // literally.
        ASSERT_TRUE(Qt::mightBeRichText(tip)) << c;
        EXPECT_FALSE(tip.contains(QStringLiteral("<img"))) << c;
        QTextDocument shown;
        shown.setHtml(tip);
        // The round trip covers line breaks too: HTML folds a bare newline into a blank, so the
        // second line survives only if the markup keeps it.
        EXPECT_EQ(shown.toPlainText(), text) << c;
    }
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

// One QChar, so the marker takes exactly one unit of any size limit.
const QString kCut = QString(QChar(TEXT_CUT_MARKER));

// The marker is counted in the size: eleven letters at 10 become nine and the marker. Blanks left
// at the cut are dropped, so "word word word" at 6 keeps "word " and then loses its blank. When
// lines run out, the marker joins the last line kept rather than starting another.
TEST(ReceivedTexts, CutToCharactersAndLinesWithTheMarker) {
    const struct {
        const char* name;
        QString in;
        qsizetype chars;
        int lines;
        QString out;
    } cases[] = {
        {"fits", QStringLiteral("A title"), 10, 2, QStringLiteral("A title")},
        {"exactly the size", QStringLiteral("abcdefghij"), 10, 1, QStringLiteral("abcdefghij")},
        {"one too long", QStringLiteral("abcdefghijk"), 10, 1, QStringLiteral("abcdefghi") + kCut},
        {"too many lines", QStringLiteral("one\ntwo\nthree"), 100, 2, QStringLiteral("one\ntwo") + kCut},
        {"CR LF counts once", QStringLiteral("one\r\ntwo\r\nthree"), 100, 2,
         QStringLiteral("one\r\ntwo") + kCut},
        {"paragraph separators", QStringLiteral("one\u2029two\u2028three"), 100, 1,
         QStringLiteral("one") + kCut},
        {"no blank before the marker", QStringLiteral("word word word"), 6, 1, QStringLiteral("word") + kCut},
        {"a pair is never split", QStringLiteral("ab\U0001F600cd"), 4, 1, QStringLiteral("ab") + kCut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cut = cut_text(c.in, c.chars, c.lines);
        EXPECT_EQ(cut.toStdString(), c.out.toStdString());
        EXPECT_LE(cut.size(), c.chars);
        // A result that still went over a limit would lose more text and gain a second marker on
        // each pass.
        EXPECT_EQ(cut_text(cut, c.chars, c.lines), cut);  // cut once
    }
    // Here CR and LF each become a blank, hence the two blanks before "three", while cut_text
    // counts the two as one line end.
    EXPECT_EQ(cut_line(QStringLiteral("one\ntwo\r\nthree"), 100), QStringLiteral("one two  three"));
    EXPECT_EQ(cut_line(QString(100000, u'x'), 50), QString(49, u'x') + kCut);
}

// The break is a real U+200B character, not an entity, so the result is for plain text. With runs
// of 4, "abcdefghij" breaks after "abcd" and "efgh". A pair or a mark at that place makes its run
// longer: "abc" and a pair are five units before the break.
TEST(ReceivedTexts, LongWordsGetBreakOpportunities) {
    const QString zw(QChar(0x200b));
    const struct {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"short words stay", QStringLiteral("A tiny word"), QStringLiteral("A tiny word")},
        {"a run as long as allowed", QStringLiteral("abcd efgh"), QStringLiteral("abcd efgh")},
        {"a longer run", QStringLiteral("abcdefghij k"),
         QStringLiteral("abcd") + zw + QStringLiteral("efgh") + zw + QStringLiteral("ij k")},
        {"never inside a pair", QStringLiteral("abc\U0001F600\U0001F600"),
         QStringLiteral("abc\U0001F600") + zw + QStringLiteral("\U0001F600")},
        {"never before a mark", QStringLiteral("abcd\u0301e"),
         QStringLiteral("abcd\u0301") + zw + QStringLiteral("e")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_break_opportunities(c.in, 4).toStdString(), c.out.toStdString());
    }
}

TEST(ReceivedTexts, MarkdownIsCutToItsSizeAtALineEnd) {
    const QString para = QStringLiteral("A paragraph of ordinary text.\n\n");
    const QString body = para.repeated(1000);
    MarkdownLimits limits;
    // Just the size is lowered; the nesting limits keep their defaults.
    limits.max_chars = 1000;
    const QString cut = cut_markdown(body, limits);
    // The marker and the blank line before it may go past max_chars, so the check allows ten
    // characters more.
    EXPECT_LE(cut.size(), 1010);
    // A paragraph has 31 characters with its line ends, so thirty of them make 930 and must
    // survive a limit of 1000.
    EXPECT_TRUE(cut.startsWith(para.repeated(30)));
    EXPECT_TRUE(cut.endsWith(QStringLiteral("\n\n") + kCut + u'\n')) << cut.right(40).toStdString();
    // Within the size, nothing changes.
    EXPECT_EQ(cut_markdown(para.repeated(3), limits), para.repeated(3));
    // A single line too long alone is cut inside.
    EXPECT_LE(cut_markdown(QString(5000, u'x'), limits).size(), 1010);
    // An open code block is closed before the marker.
    const QString code = QStringLiteral("```\n") + QStringLiteral("code line\n").repeated(500);
    const QString cut_code = cut_markdown(code, limits);
    // The fence has to close first, or the marker would show as one more line of code.
    EXPECT_TRUE(cut_code.endsWith(QStringLiteral("\n```\n\n") + kCut + u'\n'))
        << cut_code.right(40).toStdString();
}

// Each list or quote marker is one level, so "> 1. " uses two and four repeats fill the depth of
// 8. Leading blanks use up room as well: after twelve of them just two of the five dashes stay.
// Levels beyond that are replaced by the cut marker, while the text after them is kept. A sign
// without a blank after it, as in "-1" or "+x", is no marker, and lines inside a code fence are
// left alone.
TEST(ReceivedTexts, MarkdownNestingIsFlattenedBeyondTheDepth) {
    const MarkdownLimits limits;  // 8 deep, 16 columns
    const struct {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"ordinary list", QStringLiteral("- one\n  - two\n    - three"),
         QStringLiteral("- one\n  - two\n    - three")},
        {"markers on one line", QStringLiteral("- ").repeated(10000) + QStringLiteral("deep"),
         QStringLiteral("- ").repeated(8) + kCut + QStringLiteral(" deep")},
        {"quotes and numbers", QStringLiteral("> 1. ").repeated(6) + QStringLiteral("x"),
         QStringLiteral("> 1. > 1. > 1. > 1. ") + kCut + QStringLiteral(" x")},
        {"indentation counts", QString(12, u' ') + QStringLiteral("- - - - - x"),
         QString(12, u' ') + QStringLiteral("- - ") + kCut + QStringLiteral(" x")},
        {"deep indentation is dropped", QString(400, u' ') + QStringLiteral("- x"),
         QString(16, u' ') + QStringLiteral("- x")},
        {"deep indentation without markers", QString(400, u' ') + QStringLiteral("text"),
         QString(16, u' ') + kCut + QStringLiteral(" text")},
        {"not markers", QStringLiteral("-1 *em* 1.5 +x"), QStringLiteral("-1 *em* 1.5 +x")},
        {"code stays as written",
         QStringLiteral("```\n") + QStringLiteral("- ").repeated(20) + QStringLiteral("\n```"),
         QStringLiteral("```\n") + QStringLiteral("- ").repeated(20) + QStringLiteral("\n```")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_markdown(c.in, limits).toStdString(), c.out.toStdString());
    }
    // Qt's own reader finds no list deeper than the limit in the flattened text.
    QTextDocument document;
    document.setMarkdown(cut_markdown(QStringLiteral("- ").repeated(10000) + QStringLiteral("deep"), limits));
    int deepest = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        if (block.textList()) deepest = std::max(deepest, block.textList()->format().indent());
    // The lower bound shows that a list was read at all; without it, text that had lost its lists
    // would pass the upper one.
    EXPECT_GE(deepest, 1);
    EXPECT_LE(deepest, 8);
}

TEST(ReceivedTexts, MarkdownSplitsIntoChunksBeforeHeadingsAndParagraphs) {
    QString md;
    // The code block holds a blank line on purpose: "more code" after it looks like the start of a
    // paragraph, so a splitter that does not follow fences would cut there.
    for (int i = 0; i < 40; ++i)
        md += QStringLiteral(
                  "## Part %1\n\nSome text of part %1.\n\n- a list item\n- another\n\n```\ncode\n\nmore "
                  "code\n```\n\n")
                  .arg(i);
    const QStringList chunks = split_markdown(md, 200, 2000);
    // Chunks are plain slices: joined in order they give back the text, with no character added or
    // dropped.
    EXPECT_EQ(chunks.join(QString()), md);
    ASSERT_GT(chunks.size(), 5);
    // The first chunk starts where the text does, so it is no evidence of where cuts are made.
    for (const QString& chunk : chunks.mid(1)) {
        // Each starts a block of its own: a heading or a paragraph, never a
        // list item or the inside of a code block.
        EXPECT_TRUE(chunk.startsWith(QStringLiteral("## ")) || chunk.startsWith(QStringLiteral("Some text")))
            << chunk.left(30).toStdString();
        // An odd number of fences would mean a chunk that opens or closes a code block shared with
        // its neighbour.
        EXPECT_EQ(chunk.count(QStringLiteral("```")) % 2, 0) << chunk.toStdString();
    }
    // Without such a place a chunk ends at its largest size, a line that
    // long after a blank.
    const QString list = QStringLiteral("- item\n").repeated(1000);
    const QStringList list_chunks = split_markdown(list, 200, 700);
    EXPECT_EQ(list_chunks.join(QString()), list);
    for (const QString& chunk : list_chunks) EXPECT_LE(chunk.size(), 700);
    const QString line = QStringLiteral("word ").repeated(1000);
    const QStringList line_chunks = split_markdown(line, 200, 700);
    EXPECT_EQ(line_chunks.join(QString()), line);
    for (const QString& chunk : line_chunks) {
        EXPECT_LE(chunk.size(), 700);
        // The blank stays at the end of the earlier chunk, so the next one starts with a whole
        // word.
        EXPECT_TRUE(chunk.startsWith(QStringLiteral("word"))) << chunk.left(10).toStdString();
    }
    // Empty text gives one empty chunk, not an empty list.
    EXPECT_EQ(split_markdown(QString(), 10, 20), QStringList{QString()});
    EXPECT_EQ(split_markdown(QStringLiteral("short"), 10, 20), QStringList{QStringLiteral("short")});
}

}  // namespace
}  // namespace ostrevan
