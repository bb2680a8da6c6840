// Received texts cut to their place, and kept from turning the direction
// of the line around them.
#include "manager/app/received_text.h"

#include <QApplication>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace ostrevan {
namespace {

// The limit counts UTF-16 units and includes the mark. For "abc", the pair and "x" at 5, four
// units are left for text, which would end inside the pair, so just three stay. A letter and its
// accent go together in the same way. A letter with 9000 marks is wider than the limit by itself,
// so it is cut after its first three marks.
TEST(ReceivedText, CutsToTheLimitWithAMarkAndNeverSplitsACharacter) {
    const QString e_acute = QStringLiteral("e\u0301");            // a letter and its mark
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\x89");  // a surrogate pair
    struct Case {
        const char* name;
        QString text;
        qsizetype limit;
        QString cut;
    };
    const Case cases[] = {
        {"short", QStringLiteral("abc"), 5, QStringLiteral("abc")},
        {"exactly the limit", QStringLiteral("abcde"), 5, QStringLiteral("abcde")},
        {"one over", QStringLiteral("abcdef"), 5, QStringLiteral("abcd\u2026")},
        {"pair at the cut", QStringLiteral("abc") + emoji + QStringLiteral("x"), 5,
         QStringLiteral("abc\u2026")},
        {"mark at the cut", QStringLiteral("abc") + e_acute + QStringLiteral("xy"), 5,
         QStringLiteral("abc\u2026")},
        {"pair before the cut", emoji + emoji + QStringLiteral("xyz"), 5,
         emoji + emoji + QStringLiteral("\u2026")},
        {"one letter with thousands of marks", QStringLiteral("a") + QString(9000, QChar(0x0301)), 5,
         QStringLiteral("a\u0301\u0301\u0301\u2026")},
        {"empty", QString(), 5, QString()},
        {"no room", QStringLiteral("abc"), 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cut = cut_received_text(c.text, c.limit);
        EXPECT_EQ(cut, c.cut);
        EXPECT_LE(cut.size(), std::max<qsizetype>(c.limit, 0));
        EXPECT_EQ(cut_received_text(cut, c.limit), cut);  // a cut text stays as it is
    }
    // The size is exact here: 1999 letters and the mark.
    const QString mib(1 << 20, QLatin1Char('x'));
    EXPECT_EQ(cut_received_text(mib, 2000).size(), 2000);
}

// Where each character of `line` stands on screen, laid out on one line.
std::vector<qreal> x_positions(const QString& line) {
    QTextLayout layout(line, QApplication::font());
    layout.beginLayout();
    QTextLine text_line = layout.createLine();
    // Wide enough to keep these lines from wrapping, since a wrapped part would have no position
    // on this line.
    text_line.setLineWidth(100000);
    layout.endLayout();
    std::vector<qreal> xs;
    // One entry more than there are characters: the last is the end of the line, which the caller
    // reads as the position after the final character.
    for (int i = 0; i <= line.size(); ++i) xs.push_back(text_line.cursorToX(i));
    return xs;
}

TEST(ReceivedText, AnIsolatedNameKeepsItsOverrideToItself) {
    // The text after the name reads left to right whatever the name holds.
    const QString tails[] = {QStringLiteral("\u202E"), QStringLiteral("\u202E\u2069"),
                             QStringLiteral("\u2067"), QStringLiteral("\u202B\u202E"),
                             QStringLiteral("\u2069\u2069\u202E")};
    for (const QString& tail : tails) {
        // Just the first code unit labels a failure, so the two tails that start with U+202E share
        // a label.
        SCOPED_TRACE(QString::number(tail.front().unicode(), 16).toStdString());
        const QString name = QStringLiteral("After Effects") + tail;
        const QString after = QStringLiteral(" \u2192 v0.2.1, Houdini \u2192 v2.0");
        const QString line = bidi_isolated(name) + after;
        const std::vector<qreal> xs = x_positions(line);
        const qsizetype from = line.size() - after.size();
        // Each step to the right shows left-to-right order: an override that leaked out of the
        // name would mirror the text after it and make x fall as the index rises.
        for (qsizetype i = from + 1; i < line.size(); ++i) {
            EXPECT_LT(xs[size_t(i)], xs[size_t(i) + 1]) << "at " << i - from;
        }
    }
    // An empty name gets no isolate characters, so it adds nothing invisible to a line.
    EXPECT_EQ(bidi_isolated(QString()), QString());
    EXPECT_EQ(bidi_isolated(QStringLiteral("Maya")), QStringLiteral("\u2068Maya\u2069"));
}

}  // namespace
}  // namespace ostrevan
