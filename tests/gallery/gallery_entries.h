#pragma once

// The shared widgets as the gallery shows them, each in the states a page
// puts it in.

#include <QSize>

#include <functional>
#include <vector>

class QWidget;

namespace ostrevan::test {

struct GalleryEntry {
    const char* name;
    QSize size;  // the size it is rendered at; empty: its size hint
    std::function<QWidget*()> build;
};

const std::vector<GalleryEntry>& widget_entries();

}  // namespace ostrevan::test
