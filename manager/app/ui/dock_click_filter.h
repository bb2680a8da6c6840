#pragma once

// Brings the main window back when the application is activated (on macOS
// a click on the Dock icon or a switch to the application) while the
// window is hidden, e.g. closed to the tray. Installed on the application
// object; every event is passed on.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace ostrevan::detail {

class DockClickFilter : public QObject {
    Q_OBJECT
public:
    explicit DockClickFilter(QWidget* window, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace ostrevan::detail
