#pragma once

// The detection and validation run behind the Applications page's Validate
// Paths: each empty host folder is looked for, every folder is judged, each
// call under a time limit so that a slow or hung disk cannot hold the run,
// and the folders found are saved. Runs on a worker thread.

#include "manager/app/json.h"
#include "manager/app/status.h"
#include "manager/setup/install_helpers.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace ostrevan {

// One row of the run: validation key, host id (empty for ComfyUI), the
// labels of its lines and the settings key it is saved to.
struct ValidationKey {
    const char* key;
    const char* dcc_id;
    const char* detect_label;
    const char* validate_label;
    const char* setting;
};
// ComfyUI first, then the eight hosts in the page's order (no Figma).
const std::vector<ValidationKey>& validation_keys();
// The host id of a validation key ("c4d" to "cinema4d"); empty for "comfy".
QString validation_key_host(const QString& key);

// The finder and validator of each key; an empty member means the real ones.
struct PathValidationCalls {
    std::function<std::optional<QString>(const QString& key)> find_host_dir;
    std::function<Status(const QString& key, const QString& path)> validate_path;
};
std::optional<QString> find_host_dir_for_key(const PathValidationCalls& calls, const QString& key);
Status validate_path_for_key(const PathValidationCalls& calls, const QString& key, const QString& path);

struct PathValidationTimings {
    std::chrono::milliseconds finder_timeout{1250};
    std::chrono::milliseconds validator_timeout{2000};
};

// One key's outcome: kind "status" (ok or not), "info" or "skip".
struct ValidationStatus {
    QString kind;
    std::optional<bool> ok;
    QString message;
};

struct ValidationResult {
    int request_id = 0;
    QMap<QString, QString> paths;
    QMap<QString, ValidationStatus> status_map;
    QStringList lines;
    int ok_count = 0;
    int fail_count = 0;
    int warn_count = 0;
    int skipped_count = 0;
};

// The outcome of a call under a time limit: "ok" with its value, "error"
// with the text of what it threw, or "timeout".
template <class T>
struct TimedCall {
    QString outcome;
    std::optional<T> value;
    QString error;
};

// Runs `call` on a thread of its own and waits at most `limit`; a call
// that times out runs on until it ends by itself and its value is dropped.
TimedCall<std::optional<QString>> _run_finder_with_timeout(std::function<std::optional<QString>()> call,
                                                           std::chrono::milliseconds limit);
TimedCall<Status> _run_validator_with_timeout(std::function<Status()> call, std::chrono::milliseconds limit);

// A limit in seconds with one decimal, ties to even: 1250 ms is "1.2".
QString timeout_seconds_text(std::chrono::milliseconds limit);

// Runs one validation over the rows' trimmed texts (`snapshot`, by key).
// The ComfyUI folder is resolved and, with the folders found, saved in one
// settings change that runs only while `is_current()` holds inside it, so
// a run that a newer one has replaced writes nothing. Throws when the
// settings cannot be written.
ValidationResult run_path_validation(int request_id, const QMap<QString, QString>& snapshot,
                                     const PathValidationCalls& calls, const PathValidationTimings& timings,
                                     const InstallLogCallback& on_log,
                                     const std::function<bool()>& is_current);

}  // namespace ostrevan
