#pragma once

// SIGTERM and SIGINT (and their Windows console counterparts) end the
// manager through its normal close handling, so a terminated manager still
// stops its ComfyUI and marks the shared state not running.

#include <QObject>

#include <functional>

namespace ostrevan {

// Calls `on_quit` on `context`'s thread each time one of the signals
// arrives; `context` must live on the GUI thread. Call once per process.
void install_quit_signal_handlers(QObject* context, std::function<void()> on_quit);

}  // namespace ostrevan
