#pragma once

// The Spotlight page. This build shows one empty lane; the feed, its cards
// and the article view come with the Spotlight feed.

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QScrollArea;

namespace ostrevan {

class PageHost;

namespace detail {

// One carousel lane: its cards in order in track_layout, inside scroll.
class SpotlightAutoRow : public QWidget {
    Q_OBJECT
public:
    explicit SpotlightAutoRow(QWidget* parent = nullptr);

    QHBoxLayout* track_layout = nullptr;  // 6 px spacing, no margins
    QScrollArea* scroll = nullptr;        // 410 px high, no scroll bars
};

}  // namespace detail

class SpotlightTab : public QWidget {
    Q_OBJECT
public:
    explicit SpotlightTab(PageHost* host);

    // The window that holds the page; null in a test that builds it alone.
    PageHost* host = nullptr;
    detail::SpotlightAutoRow* mixed_row = nullptr;
};

}  // namespace ostrevan
