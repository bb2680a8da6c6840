#pragma once

// The Spotlight page. This build shows one empty lane; the feed, its cards
// and the article view come with the Spotlight feed.

#include "manager/spotlight/ui/spotlight_row.h"

#include <QPointer>
#include <QWidget>

namespace ostrevan {

class PageHost;

class SpotlightTab : public QWidget {
    Q_OBJECT
public:
    explicit SpotlightTab(PageHost* host);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    detail::SpotlightAutoRow* mixed_row = nullptr;
};

}  // namespace ostrevan
