#include "manager/spotlight/ui/spotlight_article.h"

#include "manager/app/background.h"
#include "manager/app/ui/style_markers.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_texts.h"
#include "manager/spotlight/ui/spotlight_card.h"
#include "manager/spotlight/ui/spotlight_pixmaps.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTextList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan::detail {

namespace {

// The document of the body: whatever the Markdown names (images, style
// sheets) stays unloaded, so an article cannot read local files or reach
// out to the network by itself.
class InertDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

const QTextDocument::MarkdownFeatures kBodyMarkdown(QTextDocument::MarkdownDialectGitHub |
                                                    QTextDocument::MarkdownNoHTML);
// A long body is laid out a chunk at a time: a chunk of this size takes the
// GUI thread for a few milliseconds, where 200 KB at once took it for
// longer than a frame many times over.
constexpr qsizetype kBodyChunkChars = 4 * 1024;
constexpr qsizetype kBodyMaxChunkChars = 8 * 1024;
// A body up to this size is laid out again in place at once for a new
// width (a few milliseconds); a longer one beside the shown one, a chunk at
// a time, once the width holds.
constexpr int kBodyInPlaceChars = 12 * 1024;

QPixmap grey_tile(const QColor& color) {
    return spotlight_flat_tile(QSize(400, 250), color);
}

// Links of the body in a light blue that reads on the view's #0f0f10
// (about 9:1); Markdown gives them the palette's default blue otherwise.
const QColor kBodyLinkColour(0x8a, 0xb4, 0xf8);

// The body's images are never loaded; each one gives way to its alt text
// (nothing when it has none) instead of a broken-image glyph. Links take
// the body's link colour.
void settle_body_document(QTextDocument* document) {
    struct Image {
        int position;
        int length;
        QString alt;
        QTextCharFormat format;
    };
    QList<Image> images;
    QList<std::pair<int, int>> links;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            QTextCharFormat format = fragment.charFormat();
            if (format.isImageFormat()) {
                QTextCharFormat plain = format;
                plain.clearProperty(QTextFormat::ObjectType);
                plain.clearProperty(QTextFormat::ImageName);
                images.append({fragment.position(), fragment.length(),
                               format.stringProperty(QTextFormat::ImageAltText), plain});
            } else if (format.isAnchor()) {
                links.append({fragment.position(), fragment.length()});
            }
        }
    }
    // Changed once the walk is over: a change splits and joins fragments.
    for (const auto& [position, length] : std::as_const(links)) {
        QTextCursor cursor(document);
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        QTextCharFormat colour;
        colour.setForeground(kBodyLinkColour);
        cursor.mergeCharFormat(colour);
    }
    // From the end, so that earlier positions stay where they were.
    for (auto it = images.crbegin(); it != images.crend(); ++it) {
        QTextCursor cursor(document);
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        if (!it->alt.isEmpty()) cursor.insertText(it->alt, it->format);
    }
}

// A style sheet gives a text view no line height: the body's 1.55 goes on
// every block.
void set_body_line_height(QTextDocument* document) {
    QTextBlockFormat spacing;
    spacing.setLineHeight(155, QTextBlockFormat::ProportionalHeight);
    QTextCursor all(document);
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(spacing);
}

// The post's date as the program shows dates: local time to the minute;
// a date alone stays a date, and a text that is no ISO date stays as written.
QString shown_date(const QString& raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty()) return text;
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        return date.isValid() ? date.toString(Qt::ISODate) : text;
    }
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!moment.isValid()) return text;
    return moment.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The first chunk of a body (its plain text when it has none) replaces the
// document's content; the others follow with `append_body_chunk`.
void fill_body(QTextDocument* document, const QStringList& chunks) {
    if (chunks.isEmpty())
        document->setPlainText(QStringLiteral("No content yet."));
    else
        document->setMarkdown(chunks.first(), kBodyMarkdown);
    settle_body_document(document);
    set_body_line_height(document);
}

void append_body_chunk(QTextDocument* document, const QString& markdown) {
    // Read and settled apart, without a layout, then added at the end: only
    // the new chunk is laid out.
    InertDocument chunk;
    chunk.setUndoRedoEnabled(false);
    chunk.setMarkdown(markdown, kBodyMarkdown);
    settle_body_document(&chunk);
    set_body_line_height(&chunk);
    const QTextBlock first = chunk.firstBlock();
    // The first block's format names its list in the chunk, not in the body;
    // a chunk normally starts with a heading or a paragraph.
    QTextBlockFormat format = first.blockFormat();
    if (first.textList()) {
        format = QTextBlockFormat();
        format.setLineHeight(155, QTextBlockFormat::ProportionalHeight);
    }
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    cursor.insertBlock(format, first.charFormat());
    cursor.insertFragment(QTextDocumentFragment(&chunk));
    cursor.endEditBlock();
}

SpotlightRoundedImage* inline_image(int height, int min_width, QWidget* parent) {
    auto* image = new SpotlightRoundedImage(10, parent);
    image->setFixedHeight(height);
    image->setMinimumWidth(min_width);
    image->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return image;
}

}  // namespace

SpotlightArticleBody::SpotlightArticleBody(QWidget* parent) : QTextEdit(parent) {
    auto* document = new InertDocument(this);
    // Read-only: the chunks of a long body need no undo copy.
    document->setUndoRedoEnabled(false);
    setDocument(document);
    setReadOnly(true);
    // Selectable, but links neither react to the mouse nor to the keyboard.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setLineWrapColumnOrWidth(120);
}

QVariant SpotlightArticleBody::loadResource(int, const QUrl&) {
    return {};
}

void SpotlightArticleBody::wrap_at(int width) {
    // Setting the width lays the whole document out again, even the same one.
    if (width != lineWrapColumnOrWidth()) setLineWrapColumnOrWidth(width);
}

int SpotlightArticleBody::fitting_width() const {
    return std::max(120, viewport()->width());
}

void SpotlightArticleBody::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    if (event->oldSize().width() != event->size().width()) emit width_changed();
}

SpotlightArticleView::SpotlightArticleView(QWidget* parent, int width_settle_ms) : QWidget(parent) {
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    setObjectName(QStringLiteral("SpotlightArticleView"));
    setAttribute(Qt::WA_StyledBackground, true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 8, 12, 10);
    outer->setSpacing(8);
    build_top_bar(outer);
    QWidget* content = build_reading_area(outer);
    build_left_column();
    build_right_column(width_settle_ms);
    cols->addWidget(left_col, 2);
    cols->addWidget(right_col, 3);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &SpotlightArticleView::back_requested);

    // The theme paints every plain widget in its window colour; the reading
    // area's containers (marked articleArea) let the view's own show through.
    // The view, its texts and its back button are styled by the theme's sheet
    // (#SpotlightArticleView and the spotlight_article_ names).
    for (QWidget* area :
         {scroll->viewport(), content, canvas, left_col, right_col, inline_images, inline_images_secondary})
        set_style_marker(area, "articleArea", true);

    section_lbl->setText(QStringLiteral("SPOTLIGHT"));
    set_inline_images({});
}

// The back button above the reading area.
void SpotlightArticleView::build_top_bar(QVBoxLayout* outer) {
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    back_btn = new QToolButton(this);
    back_btn->setIcon(_spotlight_make_triangle_icon(12, QColor(0x9a, 0x9a, 0xa2)));
    back_btn->setIconSize(QSize(12, 12));
    back_btn->setCursor(Qt::PointingHandCursor);
    back_btn->setFixedSize(24, 24);
    back_btn->setObjectName(QStringLiteral("spotlight_article_back"));
    connect(back_btn, &QToolButton::clicked, this, &SpotlightArticleView::back_requested);
    top->addWidget(back_btn);
    top->addStretch(1);
    outer->addLayout(top);
}

// The scrolled, centred canvas with its two columns; returns the scroll
// area's content.
QWidget* SpotlightArticleView::build_reading_area(QVBoxLayout* outer) {
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);

    auto* content = new QWidget;
    auto* content_row = new QHBoxLayout(content);
    content_row->setContentsMargins(0, 0, 0, 0);
    content_row->setSpacing(0);
    canvas = new QWidget(content);
    canvas->setMinimumWidth(700);
    canvas->setMaximumWidth(1320);
    content_row->addStretch(1);
    content_row->addWidget(canvas, 0, Qt::AlignTop);
    content_row->addStretch(1);
    scroll->setWidget(content);
    // setWidget turns the fill on; the view's own colour shows through instead.
    content->setAutoFillBackground(false);

    cols = new QBoxLayout(QBoxLayout::LeftToRight, canvas);
    cols->setContentsMargins(0, 0, 0, 20);
    cols->setSpacing(24);

    return content;
}

// The hero image and the meta line.
void SpotlightArticleView::build_left_column() {
    left_col = new QWidget(canvas);
    left_col->setMinimumWidth(340);
    left_col->setMaximumWidth(540);
    auto* left = new QVBoxLayout(left_col);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(14);
    hero = new SpotlightRoundedImage(12, left_col);
    hero->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    hero->setMinimumHeight(380);
    hero->setMaximumHeight(500);
    meta_lbl = new QLabel(left_col);
    meta_lbl->setTextFormat(Qt::RichText);
    meta_lbl->setWordWrap(true);
    meta_lbl->setObjectName(QStringLiteral("spotlight_article_meta"));
    left->addWidget(hero);
    left->addWidget(meta_lbl);
    left->addStretch(1);
}

// The texts, the inline images, the body and the link button.
void SpotlightArticleView::build_right_column(int width_settle_ms) {
    right_col = new QWidget(canvas);
    right_col->setMinimumWidth(460);
    auto* right = new QVBoxLayout(right_col);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(14);
    // The post's texts are the service's: shown as written, never as markup.
    section_lbl = new QLabel(right_col);
    section_lbl->setTextFormat(Qt::PlainText);
    section_lbl->setObjectName(QStringLiteral("spotlight_article_section"));
    title_lbl = new QLabel(QStringLiteral("Untitled"), right_col);
    title_lbl->setTextFormat(Qt::PlainText);
    title_lbl->setWordWrap(true);
    title_lbl->setObjectName(QStringLiteral("spotlight_article_title"));
    subtitle_lbl = new QLabel(right_col);
    subtitle_lbl->setTextFormat(Qt::PlainText);
    subtitle_lbl->setWordWrap(true);
    subtitle_lbl->setObjectName(QStringLiteral("spotlight_article_subtitle"));

    inline_images = new QWidget(right_col);
    auto* first_row = new QHBoxLayout(inline_images);
    first_row->setContentsMargins(0, 2, 0, 2);
    first_row->setSpacing(10);
    inline_a = inline_image(154, 130, inline_images);
    inline_b = inline_image(154, 130, inline_images);
    inline_c = inline_image(154, 130, inline_images);
    for (auto* image : {inline_a, inline_b, inline_c}) first_row->addWidget(image, 1);
    inline_images_secondary = new QWidget(right_col);
    auto* second_row = new QHBoxLayout(inline_images_secondary);
    second_row->setContentsMargins(0, 0, 0, 2);
    second_row->setSpacing(10);
    inline_d = inline_image(176, 210, inline_images_secondary);
    inline_e = inline_image(176, 210, inline_images_secondary);
    for (auto* image : {inline_d, inline_e}) second_row->addWidget(image, 1);

    // Two bodies take turns: the shown one, and the one a long body is laid
    // out in for a new width, hidden until it is whole.
    body = make_body();
    _spare_body = make_body();
    _spare_body->hide();
    _width_settle = new QTimer(this);
    _width_settle->setSingleShot(true);
    _width_settle->setInterval(std::max(0, width_settle_ms));
    connect(_width_settle, &QTimer::timeout, this, &SpotlightArticleView::start_relayout);

    cta_btn = new QPushButton(QStringLiteral("Open Link"), right_col);
    cta_btn->hide();
    connect(cta_btn, &QPushButton::clicked, this, &SpotlightArticleView::open_cta);

    right->addWidget(section_lbl);
    right->addWidget(title_lbl);
    right->addWidget(subtitle_lbl);
    right->addWidget(inline_images);
    right->addWidget(inline_images_secondary);
    right->addWidget(body);
    right->addWidget(_spare_body);
    right->addWidget(cta_btn, 0, Qt::AlignLeft);
    right->addStretch(1);
}

// One of the two bodies that take turns, hidden or shown by the caller.
SpotlightArticleBody* SpotlightArticleView::make_body() {
    auto* made = new SpotlightArticleBody(right_col);
    made->setFrameShape(QFrame::NoFrame);
    made->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    made->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    made->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    made->setObjectName(QStringLiteral("spotlight_article_body"));
    made->viewport()->setAutoFillBackground(false);
    connect(made->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this, made] {
                if (made == body) sync_body_height(made);
            });
    connect(made, &SpotlightArticleBody::width_changed, this, [this, made] {
        if (made == body) QTimer::singleShot(0, this, [this] { follow_body_width(); });
    });
    return made;
}

QString SpotlightArticleView::meta_line(const SpotlightEditorialPost& post) {
    const auto raw_text = [&post](const char* key) {
        return post.raw.is_object() ? spotlight_text(json_find(post.raw, key)) : QString();
    };
    QStringList chips;
    for (const char* key : {"chip_left", "chip_right"}) {
        const QString chip = cut_line(raw_text(key), SPOTLIGHT_CHIP_CHARS);
        if (!chip.isEmpty()) chips << QStringLiteral("#") + chip;
    }
    QStringList parts;
    const QString published = shown_date(cut_line(post.published_at, SPOTLIGHT_DATE_CHARS));
    if (!published.isEmpty()) parts << published;
    if (!chips.isEmpty()) parts << chips.join(QStringLiteral("  "));
    return parts.join(QStringLiteral("  \u2022  "));
}

void SpotlightArticleView::set_post(const SpotlightEditorialPost& post) {
    _post = post;
    const int token = ++_hero_load_token;
    // Every text is cut to what its place shows before a label measures it.
    title_lbl->setText(post.title.isEmpty() ? QStringLiteral("Untitled")
                                            : spotlight_label_text(post.title, SPOTLIGHT_ARTICLE_TITLE));
    subtitle_lbl->setText(spotlight_label_text(post.subtitle, SPOTLIGHT_ARTICLE_SUBTITLE));
    const QString section =
        cut_line(post.raw.is_object() ? spotlight_text(json_find(post.raw, "section")) : QString(),
                 SPOTLIGHT_SECTION_CHARS);
    section_lbl->setText((section.isEmpty() ? QStringLiteral("Spotlight") : section).toUpper());
    // A style sheet gives a label no line height: the meta line's 1.4 comes
    // with its text, escaped, since the post's fields are the service's.
    const QString meta = meta_line(post);
    meta_lbl->setText(meta.isEmpty()
                          ? QString()
                          : QStringLiteral("<div style=\"line-height:140%; white-space:pre-wrap\">%1</div>")
                                .arg(meta.toHtmlEscaped()));

    // The body is cut to a size and a depth, and shown a chunk at a time:
    // the first chunk now, the others each in a turn of its own.
    ++_body_token;
    _body_step_queued = false;
    _width_settle->stop();
    _relayout_width = 0;
    const QString markdown = cut_markdown(post.body_md.trimmed(), SPOTLIGHT_ARTICLE_LIMITS);
    _body_chunks =
        markdown.isEmpty() ? QStringList() : split_markdown(markdown, kBodyChunkChars, kBodyMaxChunkChars);
    // The first chunk replaces the last post's text before the new width is
    // set, so that only the chunk is laid out at it.
    fill_body(body->document(), _body_chunks);
    body->chunks = std::min(1, int(_body_chunks.size()));
    body->wrap_at(body->fitting_width());
    if (_spare_body->chunks > 0) {
        _spare_body->document()->clear();
        _spare_body->chunks = 0;
    }
    QTimer::singleShot(0, this, [this] { follow_body_width(); });
    schedule_body_step();

    const QString cta = spotlight_https_url(post.cta_url.trimmed());
    cta_btn->setText(post.cta_label.trimmed().isEmpty() ? QStringLiteral("Open Link")
                                                        : cut_line(post.cta_label, SPOTLIGHT_CHIP_CHARS));
    cta_btn->setVisible(!cta.isEmpty());

    const QString hero_url = post.hero_image_url.trimmed();
    if (hero_url.isEmpty())
        hero->set_source_pixmap(QPixmap());
    else
        load_hero(hero_url, token);

    QStringList urls;
    if (post.raw.is_object()) {
        if (const Json* list = json_find(post.raw, "image_urls"); list && list->is_array()) {
            for (const Json& entry : *list) {
                const QString url = spotlight_text(&entry);
                if (!url.isEmpty()) urls << url;
            }
        }
    }
    if (urls.isEmpty() && !hero_url.isEmpty()) urls << hero_url;
    set_inline_images(urls);
}

QSize SpotlightArticleView::picture_need() const {
    // The hero is at most 540 px wide beside the text, as wide as the canvas
    // (1320 px) stacked, and at most 500 px high: its pictures are decoded
    // to cover twice that, sharp on a screen of twice the density, and a
    // 5000 px photograph is never decoded whole.
    return QSize(2 * (_two_column ? 540 : 1320), 2 * 500);
}

void SpotlightArticleView::load_hero(const QString& url, int token) {
    // Whatever is decoded already shows at once (the card's smaller picture
    // among them); a decode that covers the hero comes from the picture
    // workers and stays in the pixmap cache for the next opening. Nothing is
    // decoded on the GUI thread.
    const QPixmap cached = SpotlightPixmapCache::instance().find(url);
    if (!cached.isNull()) hero->set_source_pixmap(cached);
    const QPixmap sharp =
        spotlight_load_pixmap(url, 12.0, picture_need(), this, [this, token](const QPixmap& pixmap) {
            if (token == _hero_load_token && !pixmap.isNull()) hero->set_source_pixmap(pixmap);
        });
    if (!sharp.isNull()) hero->set_source_pixmap(sharp);
}

void SpotlightArticleView::set_inline_images(const QStringList& urls) {
    const int token = ++_inline_load_token;
    const std::array<SpotlightRoundedImage*, 5> targets{inline_a, inline_b, inline_c, inline_d, inline_e};
    const std::array<QColor, 5> tones{QColor(0x73, 0x73, 0x73), QColor(0x7b, 0x7b, 0x7b),
                                      QColor(0x6f, 0x6f, 0x6f), QColor(0x78, 0x78, 0x78),
                                      QColor(0x82, 0x82, 0x82)};
    for (size_t i = 0; i < targets.size(); ++i) targets[i]->set_source_pixmap(grey_tile(tones[i]));
    if (urls.isEmpty()) return;
    for (int i = 0; i < int(targets.size()); ++i) {
        const QString url = urls[i % urls.size()].trimmed();
        if (url.isEmpty()) continue;
        // Any decode of the source will do for these small tiles; without
        // one, the hero's decode serves them too: the loader reads and
        // decodes a source once for every waiter.
        if (const QPixmap now = SpotlightPixmapCache::instance().find(url); !now.isNull()) {
            targets[size_t(i)]->set_source_pixmap(now);
            continue;
        }
        QPointer<QObject> target(targets[size_t(i)]);
        spotlight_load_pixmap(url, 8.0, picture_need(), this, [this, token, target](const QPixmap& pixmap) {
            if (token != _inline_load_token || !_qt_object_alive(target) || pixmap.isNull()) return;
            static_cast<SpotlightRoundedImage*>(target.data())->set_source_pixmap(pixmap);
        });
    }
}

void SpotlightArticleView::focus_default() {
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);
}

void SpotlightArticleView::open_cta() {
    if (!_post) return;
    // Only https addresses leave the program; anything else stays unopened.
    const QString url = spotlight_https_url(_post->cta_url.trimmed());
    if (url.isEmpty() || !open_url) return;
    open_url(QUrl(url));
}

void SpotlightArticleView::apply_layout_mode(bool two_column) {
    if (two_column == _two_column) return;
    _two_column = two_column;
    if (two_column) {
        cols->setDirection(QBoxLayout::LeftToRight);
        left_col->setMaximumWidth(540);
    } else {
        cols->setDirection(QBoxLayout::TopToBottom);
        left_col->setMaximumWidth(QWIDGETSIZE_MAX);
    }
}

void SpotlightArticleView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    apply_layout_mode(width() >= 1080);
    QTimer::singleShot(0, this, [this] { follow_body_width(); });
}

void SpotlightArticleView::hold_body(bool hold) {
    if (hold == _body_held) return;
    _body_held = hold;
    if (!hold) schedule_body_step();
}

bool SpotlightArticleView::body_settled() const {
    return body_ready() && _relayout_width == 0 && !_width_settle->isActive() &&
           body->wrap_width() == body->fitting_width();
}

void SpotlightArticleView::follow_body_width() {
    const int width = body->fitting_width();
    if (body->wrap_width() == width || body->document()->characterCount() <= kBodyInPlaceChars) {
        // Laid out for this width already, or short enough to lay out again
        // at once: a relayout under way beside it is of no use any more.
        _width_settle->stop();
        if (_relayout_width != 0) {
            _relayout_width = 0;
            QTimer::singleShot(0, this, [this, token = _body_token] {
                if (token == _body_token && _relayout_width == 0 && _spare_body->chunks > 0) {
                    _spare_body->document()->clear();
                    _spare_body->chunks = 0;
                }
            });
        }
        body->wrap_at(width);
        sync_body_height(body);
        schedule_body_step();
        return;
    }
    // A long body: laid out once the width holds.
    _width_settle->start();
}

void SpotlightArticleView::start_relayout() {
    const int width = body->fitting_width();
    if (body->wrap_width() == width) return follow_body_width();
    if (_relayout_width == width) return;
    _relayout_width = width;
    // Emptied first, so that the first chunk alone is laid out at the width;
    // styled while empty, since a font from the style sheet lays it out anew.
    _spare_body->document()->clear();
    _spare_body->ensurePolished();
    _spare_body->wrap_at(width);
    fill_body(_spare_body->document(), _body_chunks);
    _spare_body->chunks = std::min(1, int(_body_chunks.size()));
    if (_spare_body->chunks >= _body_chunks.size())
        show_relaid_body();
    else
        schedule_body_step();
}

void SpotlightArticleView::schedule_body_step() {
    if (_body_step_queued || _body_held) return;
    const bool work = _relayout_width != 0 ? _spare_body->chunks < _body_chunks.size() : !body_ready();
    if (!work) return;
    _body_step_queued = true;
    QTimer::singleShot(1, this, [this, token = _body_token] { body_step(token); });
}

void SpotlightArticleView::body_step(int token) {
    if (token != _body_token) return;
    _body_step_queued = false;
    if (_body_held) return;
    // One chunk a turn: to the body being laid out for a new width when
    // there is one (the shown one gives way to it when it is whole), else to
    // the shown one.
    SpotlightArticleBody* target = _relayout_width != 0 ? _spare_body : body;
    if (target->chunks >= _body_chunks.size()) return;
    append_body_chunk(target->document(), _body_chunks[target->chunks]);
    ++target->chunks;
    if (target == _spare_body && target->chunks >= _body_chunks.size())
        show_relaid_body();
    else
        schedule_body_step();
}

void SpotlightArticleView::show_relaid_body() {
    SpotlightArticleBody* old = body;
    SpotlightArticleBody* relaid = _spare_body;
    _relayout_width = 0;
    // The same text at the same positions: a selection goes over as it was.
    const QTextCursor was = old->textCursor();
    if (was.hasSelection()) {
        const int end = relaid->document()->characterCount() - 1;
        QTextCursor now(relaid->document());
        now.setPosition(std::min(was.anchor(), end));
        now.setPosition(std::min(was.position(), end), QTextCursor::KeepAnchor);
        relaid->setTextCursor(now);
    }
    // The text at the top of the view stays there, though laid out for the
    // new width it stands higher or lower in the body.
    QScrollBar* bar = scroll->verticalScrollBar();
    QWidget* content = scroll->widget();
    const int reading = bar->value() - old->viewport()->mapTo(content, QPoint(0, 0)).y();
    int kept_block = -1;
    qreal kept_share = 0;
    if (reading > 0 && old->isVisible()) {
        QAbstractTextDocumentLayout* layout = old->document()->documentLayout();
        const QTextBlock block =
            old->document()->findBlock(layout->hitTest(QPointF(1, reading), Qt::FuzzyHit));
        if (block.isValid()) {
            const QRectF rect = layout->blockBoundingRect(block);
            kept_block = block.blockNumber();
            kept_share =
                rect.height() > 0 ? std::clamp((reading - rect.top()) / rect.height(), 0.0, 1.0) : 0.0;
        }
    }
    const bool focused = old->hasFocus();
    body = relaid;
    _spare_body = old;
    sync_body_height(relaid);
    relaid->show();
    old->hide();
    if (focused) relaid->setFocus(Qt::OtherFocusReason);
    if (kept_block >= 0) {
        const auto keep_reading = [this, relaid, bar, content, kept_block, kept_share] {
            if (body != relaid) return;
            const QTextBlock block = relaid->document()->findBlockByNumber(kept_block);
            if (!block.isValid()) return;
            const QRectF rect = relaid->document()->documentLayout()->blockBoundingRect(block);
            bar->setValue(relaid->viewport()->mapTo(content, QPoint(0, 0)).y() +
                          int(std::lround(rect.top() + kept_share * rect.height())));
        };
        // Placed now with the column laid out, and again once the scroll
        // area has followed the new height.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        keep_reading();
        QTimer::singleShot(0, this, keep_reading);
    }
    // The text it showed goes in a turn of its own.
    QTimer::singleShot(0, this, [this, old, token = _body_token] {
        if (token != _body_token || old != _spare_body || _relayout_width != 0) return;
        old->document()->clear();
        old->chunks = 0;
    });
    // The width may have moved on meanwhile; asked once the body shown now
    // has its place in the column.
    QTimer::singleShot(0, this, [this] { follow_body_width(); });
}

void SpotlightArticleView::sync_body_height(SpotlightArticleBody* target) {
    if (_syncing_body) return;
    _syncing_body = true;
    // The document is laid out at its wrap width already: reading its
    // height lays out nothing more.
    const int h = int(target->document()->size().height() + 12);
    target->setFixedHeight(std::max(120, h));
    _syncing_body = false;
}

void SpotlightArticleView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit back_requested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace ostrevan::detail
