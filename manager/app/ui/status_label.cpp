#include "manager/app/ui/status_label.h"

#include "manager/app/ui/plain_status.h"
#include "manager/app/ui/style_markers.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace ostrevan {

namespace {

// A layout asks for no more than this many average characters per line
// when it has the room; a narrower row wraps the text into more lines.
constexpr int kPreferredChars = 80;
// Below this many characters a line would hold too little to read; a row
// narrower still breaks the text anyway rather than grow.
constexpr int kMinimumChars = 6;

QString layout_text(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return out;
}

}  // namespace

// A status label shows its text as written and breaks it anywhere it must,
// so an error that quotes the system needs nothing more.
void set_error_plain(StatusLabel* label, const QString& text) {
    if (label) label->set_error(text);
}

StatusLabel::StatusLabel(const QString& text, const QString& status, QWidget* parent)
    : WrappedLabel(text, parent) {
    setProperty("status", status);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StatusLabel::set_status(const QString& status) {
    set_style_marker(this, "status", status);
}

void StatusLabel::set_ok(const QString& text) {
    setText(text);
    set_status(QStringLiteral("ok"));
}

void StatusLabel::set_error(const QString& text) {
    setText(text);
    set_status(QStringLiteral("error"));
}

void StatusLabel::set_warn(const QString& text) {
    setText(text);
    set_status(QStringLiteral("warn"));
}

void StatusLabel::set_info(const QString& text) {
    setText(text);
    set_status(QStringLiteral("info"));
}

QMargins StatusLabel::text_margins() const {
    const int m = margin();
    return contentsMargins() + QMargins(m, m, m, m);
}

int StatusLabel::lay_out(QTextLayout& layout, int width) const {
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setText(layout_text(text()));
    layout.setFont(font());
    layout.setTextOption(option);
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(y));
}

int StatusLabel::single_line_width() const {
    int widest = 0;
    const QFontMetrics metrics(font());
    for (const QString& line : text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest + 1;
}

int StatusLabel::measure_height(int width) const {
    if (text().isEmpty()) return text_margins().top() + text_margins().bottom();
    const QMargins m = text_margins();
    QTextLayout layout;
    return lay_out(layout, width - m.left() - m.right()) + m.top() + m.bottom();
}

QSize StatusLabel::sizeHint() const {
    const QMargins m = text_margins();
    const int preferred = QFontMetrics(font()).averageCharWidth() * kPreferredChars;
    const int width = std::min(single_line_width(), preferred) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

QSize StatusLabel::minimumSizeHint() const {
    const QMargins m = text_margins();
    const int least = QFontMetrics(font()).averageCharWidth() * kMinimumChars;
    const int width = std::min(single_line_width(), least) + m.left() + m.right();
    const int one_line = text().isEmpty() ? 0 : QFontMetrics(font()).height();
    return {width, std::max(one_line + m.top() + m.bottom(), minimumHeight())};
}

void StatusLabel::paintEvent(QPaintEvent* event) {
    // The frame and the style sheet's box as any label has them; the text
    // is laid out here, since a label breaks no word that is too long.
    QFrame::paintEvent(event);
    if (text().isEmpty()) return;
    const QRect area = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    QTextLayout layout;
    const int height = lay_out(layout, area.width());
    int top = area.top();
    if (alignment() & Qt::AlignVCenter)
        top += std::max(0, (area.height() - height) / 2);
    else if (alignment() & Qt::AlignBottom)
        top += std::max(0, area.height() - height);
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layout.draw(&painter, QPointF(area.left(), top));
}

}  // namespace ostrevan
