#pragma once

// The main window's work in the background while it is open: the engine's
// status, checked soon after each page build and then on a timer; the
// server's notices; the device's registration for them; and the one check
// that the ffmpeg runtime is there. Answers for an older page build are
// dropped.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QMainWindow;
class QTimer;

namespace ostrevan {

class PageArea;
class PageHost;
struct FfmpegResult;

struct BackgroundCheckTimings {
    std::chrono::milliseconds status_poll{10'000};
    std::chrono::milliseconds startup_check{500};
    std::chrono::milliseconds notification_check{300'000};
    std::chrono::milliseconds first_notification_check{5'000};
    std::chrono::milliseconds device_registration{3'000};
    std::chrono::milliseconds apns_token_retry{10'000};
    std::chrono::milliseconds ffmpeg_check{3'500};
    int ffmpeg_missing_ms = 12'000;
};

struct BackgroundCheckServices {
    // Each empty function means the real one.
    std::function<bool(const QString& url)> check_server;
    std::function<FfmpegResult()> ensure_ffmpeg;
};

class BackgroundChecks : public QObject {
    Q_OBJECT
public:
    // The jobs are `window`'s, so that they end with it; the engine's state
    // goes to `host`, the log lines to the pages of `pages`.
    BackgroundChecks(QMainWindow* window, PageHost& host, PageArea& pages, BackgroundCheckTimings timings,
                     BackgroundCheckServices services);

    // The timers for a new page build; stop() before the next.
    void start();
    void stop();

    void _startup_check();
    void _poll_status();
    void _check_notifications();
    void _register_device();
    // Once per run.
    void _ensure_runtime_ffmpeg();

    bool _ffmpeg_runtime_ensure_started = false;
    QPointer<QTimer> _poll_timer;

private:
    // Checks the active engine's address off the GUI thread.
    void check_engine_in_background(std::function<void(const QString& url, bool ok)> on_answer);

    QMainWindow* window_;
    PageHost& host_;
    PageArea& pages_;
    BackgroundCheckTimings timings_;
    BackgroundCheckServices services_;
    QPointer<QTimer> _notif_timer;
};

}  // namespace ostrevan
