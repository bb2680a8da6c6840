/*
 * Supplies the pieces from which the wizard's pages are put together. Style sheets set here fix
 * the shapes, while properties on the widgets let the theme choose the colours. StepScroll ties
 * its own height to its content: a layout request from the inner widget or a change of width calls
 * updateGeometry(), which makes the surrounding layout ask sizeHint() again.
 */
#include "manager/setup/ui/setup_wizard_parts.h"

#include "manager/app/app_context.h"
#include "manager/app/rich_text.h"
#include "manager/app/translations.h"
#include "manager/app/ui/style_markers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan::wizard {

namespace {

// The looks' shapes; their colours are the theme's, chosen by the
// property "look" (theme/pages/setup_wizard.qss).
const char* const kPrimary =
    "QPushButton { border: none; border-radius: 4px; padding: 9px 28px; font-weight: 600; font-size: 12px; }";
const char* const kSecondary =
    "QPushButton { border-width: 1px; border-style: solid; border-radius: 4px; padding: 9px 24px;"
    " font-weight: 500; font-size: 12px; }";
const char* const kRetry =
    "QPushButton { font-weight: bold; border: none; border-radius: 4px; padding: 8px 20px; }";
const char* const kLogLook =
    "QTextEdit { border-width: 1px; border-style: solid; border-radius: 6px; font-size: 11px;"
    " font-family: 'SF Mono', 'Menlo', 'Consolas', monospace; padding: 8px; }";

}  // namespace

QString t(const char* key) {
    return ostrevan::tr(QString::fromLatin1(key));
}

QString site_url(const QString& path) {
    // Trailing slashes go, so a base ending in "//" and the path "/docs" still join with one
    // slash. The path has to bring its own leading slash.
    QString base = app_context().env.website_url;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + path;
}

void set_look(QPushButton* button, const char* look) {
    // Any name other than the two compared below keeps this shape, and "success" relies on that.
    const char* sheet = kPrimary;
    if (qstrcmp(look, "secondary") == 0) sheet = kSecondary;
    if (qstrcmp(look, "retry") == 0) sheet = kRetry;
    button->setStyleSheet(QString::fromLatin1(sheet));
    // Primary and success share a shape: the sheet alone would not restyle.
    set_style_marker(button, "look", QString::fromLatin1(look));
}

QPushButton* make_button(const QString& text, const char* look, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(40);
    button->setCursor(Qt::PointingHandCursor);
    set_look(button, look);
    return button;
}

QLabel* make_label(const QString& text, const char* tone, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Markup in the text shows as typed; callers that want rich text switch the format afterwards.
    label->setTextFormat(Qt::PlainText);
    if (tone) label->setProperty("wizard_tone", QString::fromLatin1(tone));
    // kClear comes last so that its background and border win over any in the style. The style
    // must end with a semicolon, or the two declarations would run together.
    label->setStyleSheet(style + QLatin1String(" ") + QLatin1String(kClear));
    return label;
}

QLabel* info_label(const QString& text) {
    // Starts empty so that the format is already rich when the HTML is set. The text counts as
    // markup and is not escaped.
    auto* label = make_label({}, "info", QStringLiteral("font-size: 13px;"));
    label->setTextFormat(Qt::RichText);
    label->setText(_line_height_html(text, 150));
    label->setWordWrap(true);
    return label;
}

QTextEdit* make_log() {
    auto* log = new QTextEdit();
    log->setReadOnly(true);
    // The fixed height keeps a growing log from stretching the page; long lines scroll sideways
    // instead of wrapping.
    log->setFixedHeight(180);
    log->setLineWrapMode(QTextEdit::NoWrap);
    log->setProperty("wizard_part", QStringLiteral("log"));
    log->setStyleSheet(QString::fromLatin1(kLogLook));
    log->hide();
    return log;
}

QString span(const QString& colour, const QString& text) {
    // Both values go in through one arg() call, so a "%1" inside the text stays as it is instead
    // of being filled in. The colour is not escaped and must be a plain CSS colour.
    return QStringLiteral("<span style=\"color: %1;\">%2</span>").arg(colour, text.toHtmlEscaped());
}

PressCard::PressCard(std::function<void()> on_press, QWidget* parent)
    : QFrame(parent), on_press_(std::move(on_press)) {
    setCursor(Qt::PointingHandCursor);
}

void PressCard::mousePressEvent(QMouseEvent* event) {
    // Presses on the card's labels get here too, since a plain-text QLabel ignores them and Qt
    // passes them to the parent. Accepting the event stops it from going further up.
    if (on_press_) on_press_();
    event->accept();
}

QFrame* link_card(const QString& title, const QString& url, const QString& detail,
                  std::function<void(const QString&)> open) {
    // Both captures are copies held by the card, as the arguments are gone when it is pressed.
    // PressCard checks just its own function, so `open` itself must not be empty.
    auto* card = new PressCard([open = std::move(open), url] { open(url); });
    card->setObjectName(QStringLiteral("wizard_link_card"));
    // The selector names the card because QLabel is a QFrame as well: a bare QFrame rule would
    // draw the border round each label inside.
    card->setStyleSheet(QStringLiteral(
        "QFrame#wizard_link_card { border-width: 1px; border-style: solid; border-radius: 8px; }"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    // Translations run longer than the card is wide: they wrap.
    auto* heading = make_label(title, "accent", QStringLiteral("font-size: 12px; font-weight: 600;"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    if (!detail.isEmpty()) {
        auto* line = make_label(detail, "faint", QStringLiteral("font-size: 11px;"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    row->addLayout(column, 1);
    row->addWidget(make_label(QStringLiteral("\u2197"), "accent", QStringLiteral("font-size: 14px;")));
    return card;
}

StepScroll::StepScroll() {
    setFrameShape(QFrame::NoFrame);
    // The inner widget takes the viewport's width, so wrapping labels fold to it; with no
    // horizontal bar, wider content would be cut off.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    viewport()->setAutoFillBackground(false);
    // Clear, as all that lies on the wizard's pages (theme/pages/setup_wizard.qss).
    auto* inner = new QWidget();
    inner->setAttribute(Qt::WA_TranslucentBackground);
    content_ = new QVBoxLayout(inner);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(12);
    setWidget(inner);
    inner->installEventFilter(this);
}

// QScrollArea limits its own hint to a modest size, so just the width is kept from it. The height
// is the content's at the present viewport width: content 520 high gives 520 plus the frame on
// both sides, which is 0 here. The floor of 1 covers a viewport that has no width yet.
QSize StepScroll::sizeHint() const {
    QSize hint = QScrollArea::sizeHint();
    QLayout* content = widget() ? widget()->layout() : nullptr;
    if (!content) return hint;
    const int w = std::max(1, viewport()->width());
    const int h =
        content->hasHeightForWidth() ? content->totalHeightForWidth(w) : content->totalSizeHint().height();
    hint.setHeight(h + 2 * frameWidth());
    return hint;
}

bool StepScroll::eventFilter(QObject* watched, QEvent* event) {
    // The inner layout posts this request when its content changes, for instance when a log is
    // shown. Without the call the page would keep its old height and just scroll. The event still
    // goes to the base class.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

// A change of height alone is left out: it usually results from the hint itself, and answering it
// would only cause another layout pass.
void StepScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The content's height follows the width.
    if (event->oldSize().width() != event->size().width()) updateGeometry();
}

}  // namespace ostrevan::wizard
