#pragma once

// The Balance and Account pages' frame: a scroll area filling the page
// whose content resizes with it; returns the content's layout (margins
// 12, 16, 20, 16, spacing 16).

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace ostrevan::detail {

inline QVBoxLayout* scrolled_page_layout(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(16);
    return layout;
}

}  // namespace ostrevan::detail
