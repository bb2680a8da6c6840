/*
 * Records SIGINT and SIGTERM in an atomic flag that a 200 ms timer on the context swaps back to
 * false before calling on_quit, which therefore runs in the event loop and not in the handler.
 */
#include "manager/app/quit_signals.h"

#include <QTimer>

#include <atomic>
#include <csignal>

namespace ostrevan {

namespace {
std::atomic<bool> g_quit_requested{false};
void on_signal(int) {
    g_quit_requested = true;
}
}  // namespace

void install_quit_signal_handlers(QObject* context, std::function<void()> on_quit) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    auto* timer = new QTimer(context);
    timer->setInterval(200);
    QObject::connect(timer, &QTimer::timeout, context, [on_quit = std::move(on_quit)] {
        if (g_quit_requested.exchange(false) && on_quit) on_quit();
    });
    timer->start();
}

}  // namespace ostrevan
