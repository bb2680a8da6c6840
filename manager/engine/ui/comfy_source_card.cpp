/*
 * Builds a clickable card with a title row, a description, a meta line and an extra area, stacked
 * from top to bottom. A left press only emits a signal; the card does not select itself, so
 * whoever handles the signal sets the selection. The selected state is kept in a field and
 * mirrored in a style marker, from which the theme takes the colours.
 */
#include "manager/engine/ui/comfy_source_card.h"

#include "manager/app/ui/style_markers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace ostrevan {

ComfySourceCard::ComfySourceCard(const QString& title, const QString& description, const QString& badge,
                                 QWidget* parent)
    : QFrame(parent) {
    // The card's own style rule matches this name. QLabel is a QFrame too, so a rule for the bare
    // type would put a border around the labels as well.
    setObjectName(QStringLiteral("comfy_source_card"));
    setMinimumHeight(132);
    setCursor(Qt::PointingHandCursor);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(6);

    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    title_lbl = new QLabel(title, this);
    // By default a label guesses whether its text is rich text; plain text shows characters such
    // as "<" as they are.
    title_lbl->setTextFormat(Qt::PlainText);
    title_lbl->setObjectName(QStringLiteral("comfy_source_title"));
    title_lbl->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: bold; background: transparent; border: none;"));
    title_row->addWidget(title_lbl);
    // The stretch takes up the free width and pushes the badge to the right edge.
    title_row->addStretch(1);
    // Without a badge text no label is created, so an empty one takes no space in the row.
    if (!badge.isEmpty()) {
        badge_lbl = new QLabel(badge, this);
        badge_lbl->setTextFormat(Qt::PlainText);
        badge_lbl->setObjectName(QStringLiteral("comfy_source_badge"));
        badge_lbl->setStyleSheet(QStringLiteral("font-size: 10px; background: transparent; border: none;"));
        title_row->addWidget(badge_lbl);
    }
    layout->addLayout(title_row);

    desc_lbl = new QLabel(description, this);
    desc_lbl->setTextFormat(Qt::PlainText);
    desc_lbl->setWordWrap(true);
    desc_lbl->setObjectName(QStringLiteral("comfy_source_desc"));
    desc_lbl->setStyleSheet(QStringLiteral("font-size: 11px; background: transparent; border: none;"));
    layout->addWidget(desc_lbl);

    meta_lbl = new QLabel(this);
    meta_lbl->setTextFormat(Qt::PlainText);
    meta_lbl->setObjectName(QStringLiteral("comfy_source_meta"));
    meta_lbl->setStyleSheet(QStringLiteral("font-size: 10px; background: transparent; border: none;"));
    layout->addWidget(meta_lbl);

    extra_container = new QWidget(this);
    extra_container->setObjectName(QStringLiteral("comfy_source_card_extra"));
    extra_layout = new QVBoxLayout(extra_container);
    extra_layout->setContentsMargins(0, 4, 0, 0);
    extra_layout->setSpacing(6);
    // Layouts skip hidden widgets, so the card stays compact until the area is shown.
    extra_container->setVisible(false);
    layout->addWidget(extra_container);

    // The theme gives the card its colours, the chosen one by its marker.
    setStyleSheet(QStringLiteral(
        "QFrame#comfy_source_card { border-width: 1px; border-style: solid; border-radius: 6px; }"
        " QWidget#comfy_source_card_extra { background: transparent; border: none; }"));
    // Sets the marker from the start, so the theme finds a value before the first selection.
    set_selected(false);
}

void ComfySourceCard::set_selected(bool selected) {
    selected_ = selected;
    set_style_marker(this, "selected", selected);
}

void ComfySourceCard::set_meta(const QString& text) {
    meta_lbl->setText(text);
}

void ComfySourceCard::set_extra_visible(bool visible) {
    extra_container->setVisible(visible);
}

void ComfySourceCard::mousePressEvent(QMouseEvent* event) {
    // Reacts to the press, not the release. Other buttons get the default handling.
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

}  // namespace ostrevan
