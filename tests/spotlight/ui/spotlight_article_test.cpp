// The article view: what a post shows (texts, meta line, hero and inline
// pictures, link button), late pictures of an earlier post, the layout
// switch at 1080 px, the body's height, Escape, and the inert body (no raw
// HTML, no resources of its own, links that do not react).
#include "manager/spotlight/ui/spotlight_article.h"
#include "manager/app/background.h"
#include "manager/app/rich_text.h"
#include "manager/app/themes.h"
#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"
#include "tests/spotlight/ui/spotlight_article_test_face.h"
#include "tests/support/fake_spotlight.h"
#include "tests/support/spotlight_feed_texts.h"
#include "tests/support/spotlight_pictures.h"
#include "tests/support/test_home.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBoxLayout>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

namespace ostrevan {
namespace {

using detail::SpotlightArticleView;
using detail::SpotlightArticleViewTestFace;
using detail::SpotlightRoundedImage;

QRgb centre(const SpotlightRoundedImage* image) {
    const QImage shown = image->current_pixmap().toImage();
    return shown.isNull() ? 0 : shown.pixel(shown.width() / 2, shown.height() / 2);
}

SpotlightEditorialPost post_with(const Json& raw, const QString& hero = {}) {
    SpotlightEditorialPost post;
    post.title = QStringLiteral("A title");
    post.raw = raw;
    post.hero_image_url = hero;
    return post;
}

class ArticleTest : public test::HomeTest {
protected:
    void SetUp() override {
        spotlight_clear_image_bytes_cache();
        SpotlightPixmapCache::instance().clear();
    }
    void TearDown() override { SpotlightPixmapCache::instance().clear(); }

    QList<SpotlightRoundedImage*> inline_images() const {
        return SpotlightArticleViewTestFace(view).inline_images();
    }
    QList<QRgb> inline_centres() const {
        QList<QRgb> out;
        for (auto* image : inline_images()) out << centre(image);
        return out;
    }

    SpotlightArticleView view;
};

TEST_F(ArticleTest, TextsAndDefaults) {
    SpotlightEditorialPost post;
    view.set_post(post);
    EXPECT_EQ(view.title_lbl->text(), "Untitled");
    EXPECT_EQ(view.section_lbl->text(), "SPOTLIGHT");
    EXPECT_EQ(view.body->toPlainText(), "No content yet.");
    EXPECT_TRUE(view.meta_lbl->text().isEmpty());
    EXPECT_TRUE(view.cta_btn->isHidden());
    EXPECT_TRUE(view.hero->current_pixmap().isNull());  // the grey fill

    post.title = QStringLiteral("Relight");
    post.subtitle = QStringLiteral("In one pass");
    post.body_md = QStringLiteral("## Heading\n\nSome *text*.");
    post.raw = Json{{"section", " Artist Content "}};
    view.set_post(post);
    EXPECT_EQ(view.title_lbl->text(), "Relight");
    EXPECT_EQ(view.subtitle_lbl->text(), "In one pass");
    EXPECT_EQ(view.section_lbl->text(), "ARTIST CONTENT");
    EXPECT_TRUE(view.body->toPlainText().contains("Some text."));
}

// A long article comes in chunks, one per turn of the event loop, and
// stands whole at the end: the headings, lists and code blocks that Qt's
// own reader finds in the whole text, in the same order, and the pictures'
// alt texts. A new post drops the chunks of the one before.
TEST_F(ArticleTest, ALongArticleComesInChunksAndStandsWhole) {
    const QString markdown = test::spotlight_long_article(200 * 1024);
    SpotlightEditorialPost post;
    post.body_md = markdown;
    view.resize(1200, 800);
    view.set_post(post);
    EXPECT_FALSE(view.body_ready());
    const int first_blocks = view.body->document()->blockCount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.body_ready(); }, 60000));

    QTextDocument whole;
    whole.setMarkdown(markdown.trimmed(),
                      QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                      QTextDocument::MarkdownNoHTML));
    const auto shape = [](const QTextDocument* document) {
        QStringList out;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            const QTextBlockFormat f = block.blockFormat();
            if (f.headingLevel() > 0)
                out << QStringLiteral("h%1 ").arg(f.headingLevel()) + block.text();
            else if (block.textList())
                out << QStringLiteral("li%1 ").arg(block.textList()->format().indent()) + block.text();
            else if (f.hasProperty(QTextFormat::BlockCodeFence))
                out << QStringLiteral("code ") + block.text();
        }
        return out;
    };
    const QStringList expected = shape(&whole);
    ASSERT_GT(expected.size(), 100);
    EXPECT_LT(first_blocks, whole.blockCount() / 4);
    EXPECT_EQ(shape(view.body->document()), expected);
    const QString text = view.body->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Shot 1\n")));
    EXPECT_FALSE(text.contains(QChar(TEXT_CUT_MARKER)));
    for (QTextBlock block = view.body->document()->begin(); block.isValid(); block = block.next())
        ASSERT_EQ(block.blockFormat().lineHeight(), 155) << block.text().toStdString();
    // The body is as high as all of it.
    QTest::qWait(10);
    EXPECT_GE(view.body->height(), int(view.body->document()->size().height()));

    view.set_post(post);
    SpotlightEditorialPost short_post;
    short_post.body_md = QStringLiteral("Short.");
    view.set_post(short_post);
    EXPECT_TRUE(view.body_ready());
    QTest::qWait(50);
    EXPECT_EQ(view.body->toPlainText(), QStringLiteral("Short."));
}

TEST_F(ArticleTest, MetaLine) {
    const struct {
        const char* published;
        Json raw;
        const char* line;
    } cases[] = {
        {" 2024-05-01 ", Json{{"chip_left", " news "}, {"chip_right", "ops"}},
         "2024-05-01  \u2022  #news  #ops"},
        {"", Json{{"chip_left", "news"}, {"chip_right", "ops"}}, "#news  #ops"},
        {"2024", Json{{"chip_right", "ops"}}, "2024  \u2022  #ops"},
        {"2024", Json::object(), "2024"},
        {"", Json::object(), ""},
        {"", Json{{"chip_left", "<b>x</b>"}}, "#<b>x</b>"},  // shown as written, never as markup
    };
    for (const auto& c : cases) {
        SpotlightEditorialPost post;
        post.published_at = QString::fromUtf8(c.published);
        post.raw = c.raw;
        view.set_post(post);
        QTextDocument shown;
        shown.setHtml(view.meta_lbl->text());
        EXPECT_EQ(shown.toPlainText(), QString::fromUtf8(c.line)) << c.line;
        if (*c.line) {
            EXPECT_EQ(shown.begin().blockFormat().lineHeightType(), int(QTextBlockFormat::ProportionalHeight))
                << c.line;
            EXPECT_DOUBLE_EQ(shown.begin().blockFormat().lineHeight(), 140.0) << c.line;
        }
    }
}

TEST_F(ArticleTest, TheViewsOwnColourShowsThroughTheReadingAreaInEveryTheme) {
    for (const ThemeEntry& theme : THEMES) {
        SCOPED_TRACE(theme.name);
        apply_theme(QString::fromLatin1(theme.name));  // paints plain widgets in its window colour
        SpotlightArticleView shown;
        shown.resize(1700, 900);  // wider than the canvas, so the content shows beside it
        shown.set_post(SpotlightEditorialPost{});
        shown.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.scroll->widget()->width() > 1600; }, 5000));
        const QImage shot = shown.grab().toImage();
        QWidget* left_col = SpotlightArticleViewTestFace(shown).left_col();
        // Beside the columns, and inside the canvas between them and the body.
        for (const QPoint at :
             {shown.scroll->viewport()->mapTo(&shown, QPoint(5, 40)),
              left_col->mapTo(&shown, QPoint(left_col->width() / 2, left_col->height() - 4))}) {
            EXPECT_EQ(QColor(shot.pixel(at)).name(), "#0f0f10") << at.x() << "," << at.y();
        }
    }
    qApp->setStyleSheet(QString());
}

TEST_F(ArticleTest, LinkButtonOpensHttpsOnlyThroughTheOpener) {
    QList<QUrl> opened;
    view.open_url = [&](const QUrl& url) {
        opened << url;
        return true;
    };
    const struct {
        const char* url;
        const char* label;
        bool shown;
        const char* text;
    } cases[] = {
        {"https://example.com/video", "", true, "Open Link"},
        {" https://example.com/watch ", "Watch", true, "Watch"},
        {"", "Watch", false, nullptr},
        {"http://example.com/plain", "", false, nullptr},
        {"file:///etc/passwd", "", false, nullptr},
        {"javascript:alert(1)", "", false, nullptr},
    };
    for (const auto& c : cases) {
        opened.clear();
        SpotlightEditorialPost post;
        post.cta_url = QString::fromLatin1(c.url);
        post.cta_label = QString::fromLatin1(c.label);
        view.set_post(post);
        EXPECT_EQ(!view.cta_btn->isHidden(), c.shown) << c.url;
        view.cta_btn->click();  // a hidden button's click must open nothing either
        if (c.shown) {
            EXPECT_EQ(view.cta_btn->text(), QString::fromLatin1(c.text));
            ASSERT_EQ(opened.size(), 1) << c.url;
            EXPECT_EQ(opened[0], QUrl(QString::fromLatin1(c.url).trimmed()));
        } else {
            EXPECT_TRUE(opened.isEmpty()) << c.url;
        }
    }
}

TEST_F(ArticleTest, InlinePicturesFromTheUrlsOrTheHero) {
    const QStringList tones_before = [&] {
        QStringList out;
        for (QRgb c : inline_centres()) out << QColor(c).name();
        return out;
    }();
    view.set_post(post_with(Json::object()));
    EXPECT_EQ(tones_before, (QStringList{"#737373", "#7b7b7b", "#6f6f6f", "#787878", "#828282"}));
    QStringList grey;
    for (QRgb c : inline_centres()) grey << QColor(c).name();
    EXPECT_EQ(grey, tones_before);

    SpotlightPixmapCache& cache = SpotlightPixmapCache::instance();
    QPixmap red(40, 30), blue(40, 30);
    red.fill(Qt::red);
    blue.fill(Qt::blue);
    cache.store(QStringLiteral("pic-red"), red);
    cache.store(QStringLiteral("pic-blue"), blue);

    // A hero without inline URLs fills all five, at once from the cache.
    view.set_post(post_with(Json::object(), QStringLiteral("pic-red")));
    EXPECT_EQ(centre(view.hero), QColor(Qt::red).rgb());
    for (QRgb c : inline_centres()) EXPECT_EQ(c, QColor(Qt::red).rgb());

    // Two URLs alternate: the first in a, c and e.
    view.set_post(post_with(Json{{"image_urls", {" pic-red ", "", "pic-blue"}}}));
    const QRgb r = QColor(Qt::red).rgb(), b = QColor(Qt::blue).rgb();
    EXPECT_EQ(inline_centres(), (QList<QRgb>{r, b, r, b, r}));
}

TEST_F(ArticleTest, LatePicturesOfAnEarlierPostAreDropped) {
    test::FakeImageServer server(home.path());
    server.add_image("first", test::png_bytes(Qt::green));
    server.add_image("second", test::png_bytes(Qt::magenta));
    const QString slow = server.url() + QStringLiteral("/slow/first");
    view.set_post(post_with(Json::object(), slow));
    const int first_token = view.hero_load_token();
    const QString second = server.url() + QStringLiteral("/img/second");
    view.set_post(post_with(Json::object(), second));
    EXPECT_EQ(view.hero_load_token(), first_token + 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return centre(view.hero) == QColor(Qt::magenta).rgb(); }, 10000));
    server.release_slow();
    // Every read has answered on the GUI thread once no job is left.
    ASSERT_TRUE(QTest::qWaitFor([] { return qApp->findChildren<WorkerSignals*>().isEmpty(); }, 15000));
    EXPECT_GE(server.count("/slow/first"), 1);
    EXPECT_EQ(centre(view.hero), QColor(Qt::magenta).rgb());
    for (QRgb c : inline_centres()) EXPECT_EQ(c, QColor(Qt::magenta).rgb());
}

TEST_F(ArticleTest, LayoutSwitchesAt1080) {
    view.show();
    const struct {
        int width;
        bool two;
    } steps[] = {{1079, false}, {1080, true}, {1400, true}, {900, false}};
    for (const auto& s : steps) {
        view.resize(s.width, 800);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.width() == s.width; }, 2000));
        EXPECT_EQ(view.two_column(), s.two) << s.width;
        EXPECT_EQ(SpotlightArticleViewTestFace(view).cols()->direction(),
                  s.two ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom)
            << s.width;
        EXPECT_EQ(SpotlightArticleViewTestFace(view).left_col()->maximumWidth(),
                  s.two ? 540 : QWIDGETSIZE_MAX)
            << s.width;
    }
}

TEST_F(ArticleTest, BodyIsAsHighAsItsTextAndNeverBelow120) {
    view.resize(1200, 800);
    view.show();
    SpotlightEditorialPost post;
    view.set_post(post);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.body->height() == 120; }, 2000));
    QString long_text;
    for (int i = 0; i < 60; ++i) long_text += QStringLiteral("Paragraph %1 of a long article.\n\n").arg(i);
    post.body_md = long_text;
    view.set_post(post);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.body->height() > 1000; }, 2000));
    EXPECT_EQ(view.body->height(), int(view.body->document()->size().height() + 12));
}

// Watches every turn of the event loop: the most characters of the
// article's bodies laid out in one turn, anew at another width or added.
class BodyLayoutWork : public QObject {
public:
    explicit BodyLayoutWork(const SpotlightArticleView& view) : _view(view) {
        connect(&_turn, &QTimer::timeout, this, [this] { look(); });
        look();
        _turn.start(0);
    }
    int most() const { return _most; }

private:
    void look() {
        for (const detail::SpotlightArticleBody* body : _view.findChildren<detail::SpotlightArticleBody*>()) {
            const QTextDocument* document = body->document();
            const qreal width = document->textWidth();
            const int chars = document->characterCount();
            const auto known = _seen.constFind(document);
            if (known != _seen.cend()) {
                const int work = width != known->width ? chars : std::max(0, chars - known->chars);
                _most = std::max(_most, work);
            }
            _seen[document] = {width, chars};
        }
    }
    struct Seen {
        qreal width;
        int chars;
    };
    const SpotlightArticleView& _view;
    QTimer _turn;
    QHash<const QTextDocument*, Seen> _seen;
    int _most = 0;
};

// The window's edge dragged with a long article open, stacking its columns
// and back: no turn of the event loop lays out more than a chunk of the
// body (it was the whole body at every width), and once the width holds the
// body stands laid out for it: its lines fit, its text is the same, as high
// as its text, and a selection made before is still there.
TEST_F(ArticleTest, ALongBodyFollowsTheWindowsEdgeAChunkATurn) {
    SpotlightArticleView shown(nullptr, 20);
    shown.resize(1400, 900);
    shown.show();
    SpotlightEditorialPost post;
    post.body_md = test::spotlight_long_article(200 * 1024);
    shown.set_post(post);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.body_settled(); }, 60000));
    const QString text = shown.body->toPlainText();
    ASSERT_GT(text.size(), 150000);
    QTextCursor selection(shown.body->document());
    selection.setPosition(1000);
    selection.setPosition(1500, QTextCursor::KeepAnchor);
    shown.body->setTextCursor(selection);
    const QString selected = shown.body->textCursor().selectedText();
    ASSERT_EQ(selected.size(), 500);
    const auto links = [&shown] {
        int count = 0;
        for (QTextBlock block = shown.body->document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) count += it.fragment().charFormat().isAnchor();
        return count;
    };
    const int link_count = links();
    ASSERT_GT(link_count, 100);

    // Where the reader is: the block at the top of the view.
    const auto block_at_top = [&shown] {
        const int y = shown.scroll->verticalScrollBar()->value() -
                      shown.body->viewport()->mapTo(shown.scroll->widget(), QPoint(0, 0)).y();
        const QTextDocument* document = shown.body->document();
        return document->findBlock(document->documentLayout()->hitTest(QPointF(1, y), Qt::FuzzyHit));
    };
    const QTextBlock section = shown.body->document()->find(QStringLiteral("Section 40")).block();
    ASSERT_TRUE(section.isValid());
    shown.scroll->verticalScrollBar()->setValue(
        shown.body->viewport()->mapTo(shown.scroll->widget(), QPoint(0, 0)).y() +
        int(shown.body->document()->documentLayout()->blockBoundingRect(section).top()) + 1);
    ASSERT_EQ(block_at_top().text(), QStringLiteral("Section 40"));

    BodyLayoutWork work(shown);
    int reading = -1;
    for (const int width : {1300, 1000, 960, 1200, 1100, 900}) {
        SCOPED_TRACE(width);
        shown.resize(width, 900);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(shown.body->toPlainText(), text);
        reading = block_at_top().blockNumber();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.body_settled(); }, 60000));
    EXPECT_LE(work.most(), 16 * 1024);
    // The text laid out anew took the place of the old one where the
    // reader was.
    QTest::qWait(10);
    EXPECT_EQ(block_at_top().blockNumber(), reading);

    ASSERT_FALSE(shown.two_column());
    const QTextDocument* document = shown.body->document();
    EXPECT_EQ(shown.body->toPlainText(), text);
    EXPECT_EQ(int(document->textWidth()), shown.body->viewport()->width());
    EXPECT_LE(document->idealWidth(), document->textWidth());
    EXPECT_GE(shown.body->height(), int(document->size().height()));
    EXPECT_EQ(shown.body->textCursor().selectedText(), selected);
    EXPECT_EQ(links(), link_count);
    EXPECT_TRUE(shown.body->isVisible());

    // A new post while the body is laid out again for a new width: the
    // long text never comes back over it.
    shown.resize(1400, 900);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.body_settled(); }, 2000));
    QTest::qWait(40);
    SpotlightEditorialPost short_post;
    short_post.body_md = QStringLiteral("Short.");
    shown.set_post(short_post);
    QTest::qWait(200);
    EXPECT_TRUE(shown.body_settled());
    EXPECT_EQ(shown.body->toPlainText(), QStringLiteral("Short."));
    EXPECT_TRUE(shown.body->isVisible());
}

// A short body is laid out again at once for every width, without waiting
// for the width to hold.
TEST_F(ArticleTest, AShortBodyFollowsEveryWidthAtOnce) {
    SpotlightArticleView shown(nullptr, 3600 * 1000);
    shown.resize(1400, 900);
    shown.show();
    SpotlightEditorialPost post;
    for (int i = 0; i < 40; ++i)
        post.body_md += QStringLiteral("Paragraph %1 of a short article.\n\n").arg(i);
    shown.set_post(post);
    for (const int width : {1000, 1300, 900}) {
        SCOPED_TRACE(width);
        shown.resize(width, 900);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown.body_settled(); }, 2000));
        EXPECT_EQ(int(shown.body->document()->textWidth()), shown.body->viewport()->width());
        EXPECT_EQ(shown.body->height(), int(shown.body->document()->size().height() + 12));
    }
}

TEST_F(ArticleTest, EveryBlockOfTheBodyHasTheLineHeight) {
    // Headings, paragraphs, list items and the empty-body text alike, also
    // after a second post replaced the document.
    for (const char* body_md :
         {"# Heading\n\nA paragraph.\n\n- one\n- two\n\n> quoted", "", "Just one line."}) {
        SCOPED_TRACE(body_md);
        SpotlightEditorialPost post;
        post.body_md = QString::fromUtf8(body_md);
        view.set_post(post);
        int blocks = 0;
        for (QTextBlock block = view.body->document()->begin(); block.isValid();
             block = block.next(), ++blocks) {
            SCOPED_TRACE(block.text().toStdString());
            EXPECT_EQ(block.blockFormat().lineHeightType(), int(QTextBlockFormat::ProportionalHeight));
            EXPECT_DOUBLE_EQ(block.blockFormat().lineHeight(), 155.0);
        }
        EXPECT_GE(blocks, 1);
    }
}

TEST_F(ArticleTest, EscapeEmitsBackOncePerPress) {
    QSignalSpy back(&view, &SpotlightArticleView::back_requested);
    view.show();
    view.activateWindow();
    view.focus_default();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.hasFocus(); }, 2000));
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_EQ(back.count(), 1);
    view.body->setFocus();
    QTest::keyClick(view.body, Qt::Key_Escape);
    EXPECT_EQ(back.count(), 2);
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_EQ(back.count(), 2);
    view.back_btn->click();
    EXPECT_EQ(back.count(), 3);
}

TEST_F(ArticleTest, BodyShowsNoHtmlLoadsNothingAndLinksDoNotReact) {
    const QString secret = home.file(QStringLiteral("secret.png"));
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(test::png_bytes(Qt::red));
    file.close();
    const QUrl local = QUrl::fromLocalFile(secret);
    SpotlightEditorialPost post;
    post.body_md =
        QStringLiteral(
            "Before <b>bold</b> <img src=\"%1\"> after\n\n![pic](%1)\n\n[link](https://example.com)")
            .arg(local.toString());
    view.set_post(post);
    const QString text = view.body->toPlainText();
    EXPECT_TRUE(text.contains("<b>bold</b>")) << text.toStdString();  // raw HTML stays text
    EXPECT_TRUE(view.body->document()->resource(QTextDocument::ImageResource, local).isNull());
    EXPECT_TRUE(view.body->loadResource(QTextDocument::ImageResource, local).isNull());
    const Qt::TextInteractionFlags flags = view.body->textInteractionFlags();
    EXPECT_FALSE(flags & Qt::LinksAccessibleByMouse);
    EXPECT_FALSE(flags & Qt::LinksAccessibleByKeyboard);
    EXPECT_TRUE(view.body->isReadOnly());
}

// A text of the service that looks like HTML would, as markup, show a local
// picture no placeholder pool lists (or make the label read /dev/zero).
// Every label fed from a layout or post field shows it as written.
TEST_F(ArticleTest, TextsFromTheServiceNeverTurnIntoMarkup) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage big(600, 600, QImage::Format_RGB32);
    big.fill(Qt::red);
    // Upper case, so that the section's capitals name the same file.
    ASSERT_TRUE(big.save(dir.filePath(QStringLiteral("PIC.PNG")), "PNG"));
    const QString old_dir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    const QString markup = QStringLiteral("<img src=\"PIC.PNG\">");

    SpotlightCardSpec o;
    o.title = markup;
    o.subtitle = markup;
    o.footer_left = QStringLiteral("news");
    o.footer_right = markup;
    detail::SpotlightBentoCard card(o);
    SpotlightEditorialPost post;
    post.title = markup;
    post.subtitle = markup;
    post.raw = Json{{"section", markup.toStdString()}};
    view.set_post(post);

    const struct {
        const char* name;
        QLabel* label;
    } labels[] = {
        {"card title", card.findChildren<QLabel*>().value(0)},
        {"card subtitle", card.findChildren<QLabel*>().value(1)},
        {"card topic", card.topic_chip()},
        {"article title", view.title_lbl},
        {"article subtitle", view.subtitle_lbl},
        {"article section", view.section_lbl},
    };
    for (const auto& c : labels) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.label, nullptr);
        EXPECT_TRUE(c.label->text().contains(QStringLiteral("src="), Qt::CaseInsensitive));
        // As markup the label would be as high as the picture.
        EXPECT_LT(c.label->sizeHint().height(), 200);
        EXPECT_LT(c.label->heightForWidth(300), 300);
    }
    QDir::setCurrent(old_dir);
}

// A large photograph is decoded by the picture workers, bounded by the
// hero's size, and kept: the GUI thread never decodes it, neither on the
// first opening (uncached) nor on the next (whose decode is then at hand).
TEST_F(ArticleTest, OpeningAnArticleWithALargePictureDecodesItOffTheGuiThread) {
    test::FakeImageServer server(home.path());
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(test::spotlight_picture_image(3, QSize(5000, 3000)).save(&buffer, "JPG", 80));
    }
    server.add_image("large", jpeg, "image/jpeg");
    const QString url = server.url() + QStringLiteral("/img/large");

    const auto opened = [&] {
        const QPixmap shown = view.hero->current_pixmap();
        return !shown.isNull() && shown.width() >= 1000;
    };
    for (const char* opening : {"uncached", "decoded before"}) {
        SCOPED_TRACE(opening);
        view.set_post(SpotlightEditorialPost{});
        view.set_post(post_with(Json::object(), url));
        // The picture is read and decoded on the picture workers, never while
        // the post is set (how long the GUI thread is held meanwhile is
        // bench_spotlight_article's figure).
        if (std::string(opening) == "uncached") {
            EXPECT_FALSE(opened()) << "decoded while the post was set";
        }
        ASSERT_TRUE(QTest::qWaitFor(opened, 30000));
        const QSize shown = view.hero->current_pixmap().size();
        // Decoded to the smallest size that covers the need, never whole.
        const QSize need = view.picture_need();
        EXPECT_GE(shown.width(), need.width() - 1) << shown.width();
        EXPECT_GE(shown.height(), need.height() - 1) << shown.height();
        EXPECT_TRUE(shown.width() <= need.width() + 1 || shown.height() <= need.height() + 1)
            << shown.width() << " x " << shown.height();
        for (SpotlightRoundedImage* image : inline_images())
            EXPECT_EQ(image->current_pixmap().cacheKey(), view.hero->current_pixmap().cacheKey());
    }
    EXPECT_EQ(server.count("/img/large"), 1);
}

// Links read on the view's dark ground, and a body's picture, which is never
// loaded, shows its alt text instead of a broken-image glyph.
TEST_F(ArticleTest, BodyLinksReadAndBlockedPicturesGiveWayToTheirAltText) {
    SpotlightEditorialPost post;
    post.body_md = QStringLiteral(
        "See [the notes](https://example.com/notes).\n\n"
        "![A lit room](https://example.com/room.png)\n\nEnd ![](https://example.com/x.png).");
    view.set_post(post);
    const QTextDocument* document = view.body->document();
    const QString text = view.body->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("A lit room"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QChar::ObjectReplacementCharacter)) << text.toStdString();
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double ground = luminance(QColor(0x0f, 0x0f, 0x10));
    int links = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            EXPECT_FALSE(format.isImageFormat()) << it.fragment().text().toStdString();
            if (!format.isAnchor()) continue;
            ++links;
            const QColor colour = format.foreground().color();
            const double contrast = (luminance(colour) + 0.05) / (ground + 0.05);
            EXPECT_GE(contrast, 4.5) << colour.name().toStdString();
        }
    }
    EXPECT_EQ(links, 1);
}

// The meta line gives the post's date as the program's other dates: local
// time to the minute; a bare date or a text that is no date as written.
TEST_F(ArticleTest, MetaLineShowsTheDateReadably) {
    const QByteArray old_tz = qgetenv("TZ");
    qputenv("TZ", "UTC");
    const struct {
        const char* published;
        const char* shown;
    } cases[] = {
        {"2024-05-01T09:30:15+00:00", "2024-05-01 09:30"},
        {"2024-05-01T09:30:15.123Z", "2024-05-01 09:30"},
        {"2024-05-01T23:30:00-02:00", "2024-05-02 01:30"},
        {" 2024-05-01 ", "2024-05-01"},
        {"yesterday", "yesterday"},
    };
    for (const auto& c : cases) {
        SpotlightEditorialPost post;
        post.published_at = QString::fromUtf8(c.published);
        EXPECT_EQ(SpotlightArticleView::meta_line(post), QString::fromUtf8(c.shown)) << c.published;
    }
    if (old_tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", old_tz);
}
}  // namespace
}  // namespace ostrevan
