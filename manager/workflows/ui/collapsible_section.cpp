/*
 * Puts a flat button above a content widget and folds that content away when the button is
 * clicked. The flag expanded_ drives both the content's visibility and the arrow in the header, so
 * toggle changes it first and then updates the two from it.
 */
#include "manager/workflows/ui/collapsible_section.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace ostrevan {
namespace detail {

CollapsibleSection::CollapsibleSection(const QString& title, bool expanded, QWidget* parent)
    : QWidget(parent), title_(title), expanded_(expanded) {
    setObjectName(QStringLiteral("_CollapsibleSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new QPushButton(this);
    header_->setFlat(true);
    header_->setCursor(Qt::PointingHandCursor);
    // Styled by the theme, by this name.
    header_->setObjectName(QStringLiteral("workflows_section_header"));
    connect(header_, &QPushButton::clicked, this, &CollapsibleSection::toggle);
    layout->addWidget(header_);
    content_ = new QWidget(this);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(0, 4, 0, 0);
    content_layout_->setSpacing(8);
    layout->addWidget(content_);
    content_->setVisible(expanded_);
    write_header(std::nullopt);
}

void CollapsibleSection::set_count(int count) {
    write_header(count);
}

void CollapsibleSection::toggle() {
    expanded_ = !expanded_;
    content_->setVisible(expanded_);
    write_header(std::nullopt);
}

// The text is rebuilt from title_, not from the button's present text, so repeated calls never
// pile up arrows or counts. With the title "Image", a count of 3 ends the header in "Image  (3)"
// and 0 still shows "(0)"; nullopt leaves the brackets out.
void CollapsibleSection::write_header(std::optional<int> count) {
    QString text = (expanded_ ? QStringLiteral("\u25be  ") : QStringLiteral("\u25b8  ")) + title_;
    if (count) text += QStringLiteral("  (%1)").arg(*count);
    header_->setText(text);
}

}  // namespace detail
}  // namespace ostrevan
