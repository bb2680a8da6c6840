#pragma once

// What the window's and the chrome's tests read and trigger inside the page
// area: the pages made on first opening (without making them), the Updates
// page's place, the page fade, a page switch and the sidebar's alignment.

#include "manager/shell/ui/page_area.h"

#include <QPointer>
#include <QPropertyAnimation>

namespace ostrevan {

class PageAreaTestFace {
public:
    explicit PageAreaTestFace(PageArea* area) : area_(area) {}

    // Null until the page is first opened.
    const QPointer<SetupTab>& setup_tab() const { return area_->setup_tab; }
    const QPointer<CloudTab>& cloud_tab() const { return area_->cloud_tab; }
    const QPointer<AccountTab>& account_tab() const { return area_->account_tab; }
    int tab_index_updates() const { return area_->_tab_index_updates; }
    const QPointer<QPropertyAnimation>& fade_anim() const { return area_->_fade_anim; }

    QWidget* page_at(int index) const { return area_->page_at(index); }
    void switch_page(int index) const { area_->_switch_page(index); }
    void align_sidebar_icons_with_spotlight_top(int retries = 8) const {
        area_->_align_sidebar_icons_with_spotlight_top(retries);
    }

private:
    PageArea* area_;
};

inline PageAreaTestFace face(PageArea* area) {
    return PageAreaTestFace(area);
}

}  // namespace ostrevan
