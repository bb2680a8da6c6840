#pragma once

// The setup run of a product-local workflow, on a worker thread: model
// downloads (streamed into ".part" files, fallback sources, files reused
// under alternate names), custom-node installs into the managed ComfyUI,
// the check that the running ComfyUI knows every node type (with one
// restart of the managed ComfyUI when it does not), and the refresh of the
// cached workflow. It reaches the GUI thread only through the hooks the
// card gives it; the cancel flag is the one value both threads touch.

#include "manager/app/json.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace ostrevan {

// The failure text of a cancelled run.
inline constexpr char DOWNLOAD_CANCELLED_SENTINEL[] = "DOWNLOAD_CANCELLED_SENTINEL";

struct LocalSetupTimings {
    std::chrono::milliseconds download_timeout{600'000};     // to connect, and between two bytes
    std::chrono::milliseconds gui_answer_wait{10'000};       // for the GUI thread to tell the active ComfyUI
    std::chrono::milliseconds restart_request_wait{10'000};  // for the GUI thread to take the restart
    // Once taken, for the Engine page's stop (up to about 15 s) and start to return.
    std::chrono::milliseconds restart_finish_wait{150'000};
    std::chrono::milliseconds restart_poll_limit{120'000};
    std::chrono::milliseconds restart_poll_interval{1'000};
    double restart_check_timeout = 2.5;     // seconds, one reachability check while polling
    double runtime_check_timeout = 10.0;    // seconds
    double runtime_recheck_timeout = 15.0;  // seconds, after the restart
    int max_redirects = 10;
    qint64 report_bytes = 262'144;  // one progress report per this many bytes
};

// The ComfyUI the run talks to, as the GUI side sees it at that moment.
struct LocalSetupEngine {
    bool managed = true;  // the managed ComfyUI is the active one
    QString url;          // without a trailing "/"
};

// What the GUI side's restart of the managed ComfyUI recorded.
struct LocalSetupRestart {
    bool success = false;
    QString message;
    QString url;
    // The restart goes on after the GUI side has recorded this; the value
    // (true: ComfyUI runs) comes once it has ended. Invalid: nothing to wait for.
    std::shared_future<bool> finished;
};

// Fixed when the run starts.
struct LocalSetupJob {
    QString comfyui_dir;
    QString workflow_id;             // the entry's id, trimmed
    std::vector<Json> models;        // for this machine
    QString token;                   // the model-hub token, possibly empty
    std::vector<Json> custom_nodes;  // the card's resolved list
    QStringList required_nodes;      // node types the running ComfyUI must know
    QString packaged_workflows_dir;  // the bridge folder's workflows
    const std::atomic<bool>* cancel = nullptr;
    LocalSetupTimings timings;
    // Download trust and routing (tests point host names at local servers).
    QString ca_bundle;
    QStringList connect_to;
};

struct LocalSetupHooks {
    // Post to the GUI thread; may be called from the worker at any time.
    std::function<void(const QString& line)> log;
    std::function<void(const QString& message, double fraction)> progress;
    // Queues a callable to the GUI thread, in order. False when it can no
    // longer be delivered; a callable may also be dropped later unrun.
    std::function<bool(std::function<void()>)> post_gui;
    // Run on the GUI thread through post_gui.
    std::function<LocalSetupEngine()> engine;
    std::function<LocalSetupRestart()> restart;
};

struct LocalSetupOutcome {
    bool ok = false;
    QString error;          // the failure text (the cancel marker for Cancel)
    bool orphaned = false;  // the card was gone when the run needed it
};

LocalSetupOutcome run_local_workflow_setup(const LocalSetupJob& job, const LocalSetupHooks& hooks);

// Stage 1 alone (the download path; benchmarks and tests use it). The files
// it completed are appended to `created`.
LocalSetupOutcome run_local_model_downloads(const LocalSetupJob& job, const LocalSetupHooks& hooks,
                                            QStringList* created = nullptr);

// The active ComfyUI from the settings, for when the GUI side cannot say.
LocalSetupEngine local_setup_engine_from_settings();

// "a, b, c, d, e, f..." of the first six.
QString missing_nodes_preview(const QStringList& missing);

// One setup run per ComfyUI folder and workflow at a time, across cards: a
// card rebuilt while its predecessor's run still downloads must not start a
// second run into the same files. The claim ends when the holder is released.
class LocalSetupClaim {
public:
    static std::shared_ptr<LocalSetupClaim> acquire(const QString& comfyui_dir, const QString& workflow_key);
    static bool busy(const QString& comfyui_dir, const QString& workflow_key);
    static int active_count();
    ~LocalSetupClaim();
    LocalSetupClaim(const LocalSetupClaim&) = delete;
    LocalSetupClaim& operator=(const LocalSetupClaim&) = delete;

private:
    explicit LocalSetupClaim(QString key) : key_(std::move(key)) {}
    QString key_;
};

}  // namespace ostrevan
