#pragma once

// The frameless window's own chrome: the title bar with its window buttons
// and the icon sidebar that switches the pages.

#include <QPointer>
#include <QWidget>

namespace ostrevan {

class BridgeManager;

namespace detail {

class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(BridgeManager* window);
    // Glyph and tool tip of the maximise button follow the window state.
    void _update_maximize_button();

private:
    QPointer<BridgeManager> window_;
};

class IconSidebar : public QWidget {
    Q_OBJECT
public:
    explicit IconSidebar(QWidget* parent = nullptr, bool enable_spotlight = false);

    // Checks the button at index and unchecks the others, without emitting;
    // -1 unchecks all.
    void set_current(int index);
    int updates_index() const { return updates_index_; }
    void set_balance_label(const QString& text);
    void set_engine_running(bool running);
    void expand();
    void collapse();

signals:
    void page_changed(int index);

private:
    int updates_index_ = 3;
};

// The sidebar's column: expands the sidebar while the pointer is over it.
class HoverColumn : public QWidget {
    Q_OBJECT
public:
    explicit HoverColumn(IconSidebar* sidebar, QWidget* parent = nullptr);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPointer<IconSidebar> sidebar_;
};

}  // namespace detail
}  // namespace ostrevan
