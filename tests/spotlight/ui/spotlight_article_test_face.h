#pragma once

// The parts of the Spotlight article that its tests measure and that the
// page itself never reaches: the columns and the inline pictures.

#include "manager/spotlight/ui/spotlight_article.h"

#include <QList>

namespace ostrevan::detail {

class SpotlightArticleViewTestFace {
public:
    explicit SpotlightArticleViewTestFace(const SpotlightArticleView& view) : _view(view) {}

    QBoxLayout* cols() const { return _view.cols; }
    QWidget* left_col() const { return _view.left_col; }
    QList<SpotlightRoundedImage*> inline_images() const {
        return {_view.inline_a, _view.inline_b, _view.inline_c, _view.inline_d, _view.inline_e};
    }

private:
    const SpotlightArticleView& _view;
};

}  // namespace ostrevan::detail
