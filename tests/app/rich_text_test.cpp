/*
 * Pins the HTML that plain text is turned into for labels, callouts and tool tips. The break and
 * callout tests compare whole strings, so a change of colour, spacing or entity form in the markup
 * has to be repeated here. The tool tip test instead renders the result and compares the text a
 * reader would see.
 */
#include "manager/app/rich_text.h"

#include <QTextDocument>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

std::string utf8_of(const QString& q) { return q.toStdString(); }

TEST(RichText, BreakFriendlyTextBreaksAfterSeparatorsAndInsideLongRuns) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The entity &#8203; is a zero-width space, where a line may wrap without anything showing.
    // Lengths count before escaping: in the row with "&<", eleven digits and the ampersand make
    // twelve, so the break falls between the two entities. A combining mark or the second half of
    // a pair moves the break behind it. In these literals a hex escape also swallows following
    // digits and the letters a to f, so the filler after one must be another letter, such as x.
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
    for (const Case& c : cases) EXPECT_EQ(utf8_of(_break_friendly_text(QString::fromUtf8(c.in))), c.out) << c.in;
}

TEST(RichText, CalloutChipsKeepTheBulletAndSplitAtTheFirstColon) {
    // The first line has nothing after its colon and still gets its empty second span. In the
    // other only the first colon splits, so "seed: 1" stays whole.
    const QString html = _format_callout_html(
        QStringLiteral("Blocked before save:\n\u2022 Required: prompt, seed: 1"), QStringLiteral("warn"));
    const QString chip = QStringLiteral(
        "<span style=\"display:inline-block;background-color:#3b2818;color:#e0b06d;"
        "border:1px solid rgba(255,255,255,0.06);border-radius:999px;padding:2px 8px;"
        "font-size:10px;font-weight:700;margin-right:8px;\">");
    const QString expected = QStringLiteral("<div style=\"margin:0 0 6px 0;\">") + chip +
                             QStringLiteral("Blocked before save</span>&nbsp;&nbsp;<span style=\"color:#d9c8a7;\"></span></div>") +
                             QStringLiteral("<div style=\"margin:0 0 6px 0;\">") + chip +
                             QStringLiteral("\u2022 Required</span>&nbsp;&nbsp;<span style=\"color:#d9c8a7;\">prompt, seed: 1</span></div>");
    EXPECT_EQ(utf8_of(html), utf8_of(expected));
}

TEST(RichText, CalloutBulletsPlainLinesAndTones) {
    // Without a colon there is no chip: the bullet gets a span of its own, and the blanks around
    // it and the text are dropped.
    EXPECT_EQ(utf8_of(_format_callout_html(QStringLiteral("  \u2022  Map the <prompt>  "), QStringLiteral("ok"))),
              "<div style=\"margin:0 0 6px 0;color:#cde7d4;\"><span style=\"color:#8fd19e;margin-right:6px;\">\u2022</span>&nbsp;"
              "Map the &lt;prompt&gt;</div>");
    // Blank lines are skipped; an unknown tone uses the info palette.
    EXPECT_EQ(utf8_of(_format_callout_html(QStringLiteral("one\n\n   \ntwo"), QStringLiteral("loud"))),
              "<div style=\"margin:0 0 6px 0;color:#c7c7c7;\">one</div>"
              "<div style=\"margin:0 0 6px 0;color:#c7c7c7;\">two</div>");
    EXPECT_EQ(_format_callout_html(QStringLiteral("x:y")), _format_callout_html(QStringLiteral("x:y"), QStringLiteral("info")));
    EXPECT_TRUE(_format_callout_html(QStringLiteral("x:y")).contains(QLatin1String("#1a2230")));
    // Text with only blank lines gives an empty string, not an empty div, so a caller can test the
    // result for emptiness.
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
        // Qt's own test sorts the rows, not the table, so a new row needs no mark saying which way
        // it should go.
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip, text) << c;
            continue;
        }
        // If Qt took the escaped tip for plain text, the reader would see the entities themselves.
        ASSERT_TRUE(Qt::mightBeRichText(tip)) << c;
        EXPECT_FALSE(tip.contains(QStringLiteral("<img"))) << c;
        QTextDocument shown;
        shown.setHtml(tip);
        // The round trip also covers the line break, which HTML would otherwise fold into a space.
        EXPECT_EQ(shown.toPlainText(), text) << c;
    }
}

}  // namespace
}  // namespace ostrevan
