/*
 * Builds a page whose explanation and policy link scroll, while the tick box and the decline
 * button keep their place beneath. The tick box paints itself, because its height has to follow
 * the wrapped text; measuring and painting both start from the same two rectangles, so they agree
 * on where the text lies. The page decides nothing: ticks, declines and link presses leave as
 * signals, and ticked() reads the box itself.
 */
#include "manager/setup/ui/setup_wizard_consent_step.h"

#include "manager/app/rich_text.h"
#include "manager/setup/ui/setup_wizard_parts.h"

#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrevan::wizard {

namespace {

// A tick box whose text wraps to its width, as a long agreement needs in
// some languages: one line of it would widen the wizard's card. The box,
// its spacing and the text's colour come from the sheet as for any box.
class WrappingCheckBox : public QCheckBox {
public:
    // Preferred across lets a layout make the box narrower than its one-line hint, down to
    // minimumSizeHint(); without that the text would have no cause to wrap.
    WrappingCheckBox() { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // The height of 1 << 16 stands for no limit, so that the width alone decides the wrapping.
        // If the style starts the text at 28, a width of 400 leaves 372 for it; a text 900 long
        // then takes at least three lines, or 48 pixels at 16 a line. The floor of 1 below keeps
        // the rectangle valid when the width is less than the indent.
        const QRect text = text_rect(QRect(0, 0, width, 1 << 16));
        const int lines =
            fontMetrics()
                .boundingRect(QRect(0, 0, std::max(text.width(), 1), 1 << 16), Qt::TextWordWrap, this->text())
                .height();
        // A single short line may be lower than the indicator, which must still fit.
        return std::max(indicator_rect(QRect(0, 0, width, lines)).height(), lines);
    }
    QSize minimumSizeHint() const override {
        // The longest word on a line of its own.
        int word = 0;
        for (const QString& w : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            word = std::max(word, fontMetrics().horizontalAdvance(w));
        const QRect whole(0, 0, 1 << 16, fontMetrics().height());
        const int indent = text_rect(whole).left();
        // The extra pixel gives the word room to spare: with an indent of 28 and a word of 90 the
        // width is 119, which leaves 91 for the text.
        return {indent + word + 1, heightForWidth(indent + word + 1)};
    }
    QSize sizeHint() const override {
        // The natural width is that of the unwrapped text; a layout with less room asks
        // heightForWidth() again.
        const QSize one_line = QCheckBox::sizeHint();
        return {one_line.width(), heightForWidth(one_line.width())};
    }

protected:
    // Clicks count anywhere in the widget, the lower lines of a wrapped text included; the base
    // class goes by the style's click area instead.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QStyleOptionButton option = style_option(rect());
        // The primitive fills the rectangle it is given, so it gets the indicator's and not the
        // whole widget's.
        option.rect = indicator_rect(rect());
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
        style()->drawItemText(&painter, text_rect(rect()),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, palette(), isEnabled(),
                              text(), foregroundRole());
    }

private:
    // Filled afresh on each call, so that the checked, enabled and hover states are current. The
    // rectangle is replaced because the size methods measure widths the widget does not have yet.
    QStyleOptionButton style_option(const QRect& rect) const {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.rect = rect;
        return option;
    }
    QRect indicator_rect(const QRect& rect) const {
        const QStyleOptionButton option = style_option(rect);
        return style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    }
    QRect text_rect(const QRect& rect) const {
        const QStyleOptionButton option = style_option(rect);
        QRect text = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
        // The text may use all the room up to the right edge, whatever width the style reckons for
        // it.
        text.setRight(rect.right());
        return text;
    }
};

}  // namespace

ConsentStep::ConsentStep() {
    // The text scrolls when the window is low; the tick box and Decline &
    // Exit stay under it, in view, whatever the language's length.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* text = new StepScroll();
    QVBoxLayout* layout = text->content();
    desc_ = make_label({}, "body", QStringLiteral("font-size: 13px;"));
    desc_->setTextFormat(Qt::RichText);
    desc_->setWordWrap(true);
    layout->addWidget(desc_);
    layout->addSpacing(8);
    policy_card_ = link_card(t("wizard.privacy.policy_link"), site_url(QStringLiteral("/privacy")), {},
                             [this](const QString& url) { emit open_link(url); });
    layout->addWidget(policy_card_);
    // The stretch gives spare height to the scrolling text; the rows below have none.
    column->addWidget(text, 1);
    column->addSpacing(12);
    check_ = new WrappingCheckBox();
    check_->setCursor(Qt::PointingHandCursor);
    check_->setProperty("wizard_part", QStringLiteral("consent"));
    check_->setStyleSheet(QStringLiteral(
        "QCheckBox { font-size: 13px; spacing: 10px; background: transparent; }"
        "QCheckBox::indicator { width: 18px; height: 18px; border-width: 2px; border-style: solid;"
        " border-radius: 4px; }"));
    // toggled also fires when code changes the tick, not just on a click.
    connect(check_, &QCheckBox::toggled, this, &ConsentStep::tick_changed);
    column->addWidget(check_);
    column->addSpacing(16);
    decline_ = new QPushButton();
    decline_->setFlat(true);
    decline_->setCursor(Qt::PointingHandCursor);
    decline_->setProperty("wizard_part", QStringLiteral("decline"));
    decline_->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; font-size: 11px; border: none; padding: 6px 0px; }"));
    connect(decline_, &QPushButton::clicked, this, &ConsentStep::declined);
    column->addWidget(decline_, 0, Qt::AlignHCenter);
    // Comes last, as it writes to the three widgets created above.
    retext();
}

void ConsentStep::retext() {
    desc_->setText(_line_height_html(t("wizard.privacy.desc"), 160));
    check_->setText(t("wizard.privacy.checkbox"));
    // A lone "&" would be taken for a shortcut mark and vanish.
    decline_->setText(t("wizard.privacy.btn_decline").replace(QLatin1Char('&'), QStringLiteral("&&")));
}

bool ConsentStep::ticked() const {
    return check_->isChecked();
}

}  // namespace ostrevan::wizard
