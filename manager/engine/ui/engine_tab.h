#pragma once

// The Engine page: which ComfyUI the bridge uses, and its start and stop.

#include <QPointer>
#include <QString>
#include <QWidget>

namespace ostrevan {

class BridgeManager;

class EngineTab : public QWidget {
    Q_OBJECT
public:
    explicit EngineTab(BridgeManager* main);

    QPointer<BridgeManager> main;

    // "managed" or "local".
    QString _source() const;
    QString _get_comfyui_url() const;
    void _start_comfy();
    void _stop_comfy();
};

}  // namespace ostrevan
