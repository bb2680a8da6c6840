/*
 * Turns SIGTERM and SIGINT into callback runs in the event loop: once a socket pair and its
 * notifier are set up, the installed handler writes one byte to one end, and the notifier on the
 * other drains it and calls on_quit, so signals close together may share one call.
 */
#include "manager/app/quit_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace ostrevan {

namespace {
int g_signal_fds[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the socket, read on the
// GUI thread by the notifier.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_fds[0], &byte, 1);
}
}  // namespace

void install_quit_signal_handlers(QObject* context, std::function<void()> on_quit) {
    if (g_signal_fds[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) return;
    // Non-blocking mode keeps the handler from stalling on a full socket and lets the drain loop
    // stop at an empty one.
    for (int fd : g_signal_fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [on_quit = std::move(on_quit)] {
        char buffer[16];
        while (::read(g_signal_fds[1], buffer, sizeof buffer) > 0) {
        }
        if (on_quit) on_quit();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace ostrevan
