/*
 * Checks the folders of ComfyUI and the hosts, fills in empty ones by detection, and saves the
 * outcome to the settings. run_path_validation drives it: detect_empty_rows adds found folders to
 * the result's paths, ComfyUI is saved and judged, validate_hosts judges the rest, and a last save
 * stores the paths. Finder and validator calls run on their own threads with a time limit, so a
 * hanging one costs a warning and not the whole run. The steps share one ValidationResult through
 * ValidationRun, and both saves are dropped once a newer run has taken over.
 */
#include "manager/setup/path_validation.h"

#include "manager/app/background.h"
#include "manager/app/config.h"
#include "manager/app/settings.h"
#include "manager/app/settings_folder.h"
#include "manager/engine/comfyui_folder.h"
#include "manager/setup/host_folders.h"
#include "manager/setup/host_spec.h"
#include "manager/setup/release_states.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ostrevan {

namespace {

// Runs the call on a counted thread and waits at most the limit. The outcome is "ok" with a value,
// "error" with a text, or "timeout" with neither. A timed-out call is not stopped: it goes on in
// its thread and its late result is dropped with the shared state.
template <class T>
TimedCall<T> run_with_timeout(std::function<T()> call, std::chrono::milliseconds limit) {
    // Shared with the thread, which may outlive this wait.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::optional<T> value;
        std::optional<QString> error;
    };
    auto shared = std::make_shared<Shared>();
    // Captures by value only. A reference to this function's locals would dangle once the wait has
    // timed out and returned.
    start_counted_thread([shared, call = std::move(call)] {
        std::optional<T> value;
        std::optional<QString> error;
        // An exception leaving a thread's function would end the process, so every kind is caught
        // here and turned into an error text.
        try {
            value = call();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        {
            // The result and the flag are set under one lock, so a waiter that sees finished also
            // sees the value or error that belongs to it.
            std::lock_guard lock(shared->mutex);
            shared->value = std::move(value);
            shared->error = std::move(error);
            shared->finished = true;
        }
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    // The predicate covers a call that finishes before the wait begins as well as spurious
    // wake-ups. It is tested once more when the limit runs out, so a result arriving just then
    // still counts.
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->finished; }))
        return {QStringLiteral("timeout"), {}, {}};
    if (shared->error) return {QStringLiteral("error"), {}, *shared->error};
    return {QStringLiteral("ok"), std::move(shared->value), {}};
}

std::optional<QString> real_finder(const QString& key) {
    const HostSpec* spec = host_spec_for_validation_key(key);
    // An unknown key or a host without a finder gives nothing, which detection reports as "no
    // install found" and not as a failure.
    if (!spec || !spec->find) return std::nullopt;
    return spec->find(current_host_system());
}

Status real_validator(const QString& key, const QString& path) {
    // ComfyUI has no row in host_specs, so it is handled before the lookup, which would otherwise
    // end in "No validator".
    if (key == QLatin1String("comfy")) return validate_comfyui(path);
    const HostSpec* spec = host_spec_for_validation_key(key);
    if (!spec || !spec->validate) return Status::failure(QStringLiteral("No validator for %1").arg(key));
    return spec->validate(path);
}

// One settings change that happens only while the run is current; false
// when a newer run owns the folders. Throws when the write fails.
bool save_while_current(const std::function<bool()>& is_current, const std::function<void(Json&)>& change) {
    // Thrown out of the change so that update_config skips its save.
    struct Stale {};
    Status saved;
    try {
        saved = update_config([&](Json& settings) {
            // Tested inside the change, right before the edit, and not before update_config is
            // called: a newer run may start while this one waits to save. An empty is_current
            // means that the run always counts as current.
            if (is_current && !is_current()) throw Stale{};
            change(settings);
        });
    } catch (const Stale&) {
        return false;
    }
    // Unlike a stale run, a failed write is an error. Nothing in run_path_validation catches it,
    // so the run ends without a result.
    if (!saved) throw std::runtime_error(save_failed_text(saved).toStdString());
    return true;
}

}  // namespace

const std::vector<ValidationKey>& validation_keys() {
    static const std::vector<ValidationKey> keys = [] {
        // ComfyUI comes first and has an empty dcc_id. The loops over hosts use that empty id to
        // pass over it.
        std::vector<ValidationKey> rows{{"comfy", "", "", "ComfyUI", settings::comfyui_path.key.data()}};
        for (const HostSpec& spec : host_specs()) {
            // Hosts without a validation key get no row, so they are neither detected, validated
            // nor saved by a run.
            if (!spec.validation_key) continue;
            rows.push_back(
                {spec.validation_key, spec.id(), spec.detect_label, spec.validate_label, spec.setting()});
        }
        return rows;
    }();
    return keys;
}

// An empty answer means either an unknown key or ComfyUI, whose row names no host.
QString validation_key_host(const QString& key) {
    for (const ValidationKey& row : validation_keys()) {
        if (key == QLatin1String(row.key)) return QString::fromLatin1(row.dcc_id);
    }
    return {};
}

// A caller can replace the finder through calls; the real one is used only when that member is
// empty. validate_path_for_key follows the same pattern.
std::optional<QString> find_host_dir_for_key(const PathValidationCalls& calls, const QString& key) {
    return calls.find_host_dir ? calls.find_host_dir(key) : real_finder(key);
}

Status validate_path_for_key(const PathValidationCalls& calls, const QString& key, const QString& path) {
    return calls.validate_path ? calls.validate_path(key, path) : real_validator(key, path);
}

TimedCall<std::optional<QString>> _run_finder_with_timeout(std::function<std::optional<QString>()> call,
                                                           std::chrono::milliseconds limit) {
    return run_with_timeout<std::optional<QString>>(std::move(call), limit);
}

TimedCall<Status> _run_validator_with_timeout(std::function<Status()> call, std::chrono::milliseconds limit) {
    return run_with_timeout<Status>(std::move(call), limit);
}

// Rounds to one decimal with integers only, and an exact half goes to the even tenth: 250 ms gives
// 0.2, 350 ms gives 0.4 and 1999 ms gives 2.0. Negative limits read as 0.0.
QString timeout_seconds_text(std::chrono::milliseconds limit) {
    const qint64 ms = std::max<qint64>(0, limit.count());
    qint64 tenths = ms / 100;
    const qint64 rest = ms % 100;
    if (rest > 50 || (rest == 50 && tenths % 2 == 1)) ++tenths;
    return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

namespace {

// What each step of a validation run works with.
struct ValidationRun {
    // References into run_path_validation's arguments and locals, valid only during that call.
    // Work handed to a timed thread must copy what it needs instead.
    ValidationResult& result;
    const PathValidationCalls& calls;
    const PathValidationTimings& timings;
    const InstallLogCallback& on_log;
    void log(const QString& line) const { _emit_install_log(on_log, line); }
};

// Auto-detection of the empty rows of enabled hosts.
void detect_empty_rows(const ValidationRun& run) {
    for (const ValidationKey& row : validation_keys()) {
        const QString key = QString::fromLatin1(row.key);
        const QString id = QString::fromLatin1(row.dcc_id);
        // Text already in a row is left alone, even if it is wrong; judging it is the validator's
        // task.
        if (id.isEmpty() || !is_plugin_softlaunch_enabled(id) || !run.result.paths.value(key).isEmpty())
            continue;
        const QString label = QString::fromLatin1(row.detect_label);
        run.log(QStringLiteral("[RUN] ") + label);
        // The calls and the key are copied into the lambda because a timed-out finder may still be
        // using them after the run has ended.
        const auto found =
            _run_finder_with_timeout([calls = run.calls, key] { return find_host_dir_for_key(calls, key); },
                                     run.timings.finder_timeout);
        if (found.outcome == QLatin1String("ok")) {
            // Two layers of optional: the outer one says that the call returned, the inner one
            // whether it found a folder.
            const std::optional<QString> folder = found.value ? *found.value : std::nullopt;
            if (folder && !folder->isEmpty()) {
                // Stored in the result's paths, where validate_hosts and the final save pick it
                // up.
                run.result.paths[key] = *folder;
                run.log(QStringLiteral("[OK] %1: found %2").arg(label, *folder));
            } else {
                run.log(QStringLiteral("[OK] %1: no install found").arg(label));
            }
        } else if (found.outcome == QLatin1String("timeout")) {
            // The row stays empty, so validate_hosts will also count it as skipped: one hanging
            // finder adds one warning and one skip.
            ++run.result.warn_count;
            run.log(
                QStringLiteral("[WARN] %1 timed out after %2s — leaving %3 empty for manual Browse selection")
                    .arg(label, timeout_seconds_text(run.timings.finder_timeout), key));
        } else {
            ++run.result.warn_count;
            run.log(QStringLiteral("[WARN] %1 failed: %2").arg(label, found.error));
        }
    }
}

// One validator call: its status, its count, and the line's tag and
// message.
std::pair<QString, QString> judge(const ValidationRun& run, const QString& key, const QString& path,
                                  const QString& timeout_message) {
    // Copies for the same reason as in detection: the validator's thread may outlive this call.
    const auto checked = _run_validator_with_timeout(
        [calls = run.calls, key, path] { return validate_path_for_key(calls, key, path); },
        run.timings.validator_timeout);
    if (checked.outcome == QLatin1String("ok")) {
        const bool ok = checked.value && checked.value->ok;
        const QString message = checked.value ? checked.value->message : QString();
        ok ? ++run.result.ok_count : ++run.result.fail_count;
        run.result.status_map[key] = {QStringLiteral("status"), ok, message};
        return std::pair{ok ? QStringLiteral("OK") : QStringLiteral("FAIL"), message};
    }
    if (checked.outcome == QLatin1String("timeout")) {
        ++run.result.warn_count;
        // The empty optional marks the folder as not judged, as opposed to false for a rejected
        // one. The path itself stays in the result and is saved.
        run.result.status_map[key] = {QStringLiteral("info"), std::nullopt, timeout_message};
        return std::pair{QStringLiteral("WARN"), timeout_message};
    }
    const QString message = QStringLiteral("Validation failed: ") + checked.error;
    // A validator that throws counts as a failure, while a finder that throws only counts as a
    // warning.
    ++run.result.fail_count;
    run.result.status_map[key] = {QStringLiteral("status"), false, message};
    return std::pair{QStringLiteral("FAIL"), message};
}

// The hosts in table order.
void validate_hosts(const ValidationRun& run) {
    for (const ValidationKey& row : validation_keys()) {
        const QString key = QString::fromLatin1(row.key);
        const QString id = QString::fromLatin1(row.dcc_id);
        if (id.isEmpty()) continue;
        const QString label = QString::fromLatin1(row.validate_label);
        const QString path = run.result.paths.value(key);
        // Comes before the empty-path test, so a disabled host shows its soft-launch message
        // whether or not it has a path.
        if (!is_plugin_softlaunch_enabled(id)) {
            const QString message = _plugin_softlaunch_message(id);
            run.result.status_map[key] = {QStringLiteral("info"), std::nullopt, message};
            ++run.result.skipped_count;
            const QString line = QStringLiteral("[INFO] %1: %2").arg(label, message);
            run.result.lines << line;
            run.log(line);
            continue;
        }
        if (path.isEmpty()) {
            run.result.status_map[key] = {QStringLiteral("skip"), std::nullopt,
                                          QStringLiteral("Skipped (path empty)")};
            ++run.result.skipped_count;
            const QString line = QStringLiteral("[SKIP] %1: path empty").arg(label);
            run.result.lines << line;
            run.log(line);
            continue;
        }
        run.log(QStringLiteral("[RUN] %1 validation: %2").arg(label, path));
        const auto [tag, message] =
            judge(run, key, path,
                  QStringLiteral("Validation timed out — path kept, use Browse/manual install if needed"));
        // The result's lines hold one verdict per row; the log also gets the [RUN] line and adds
        // the word "validation".
        run.result.lines << QStringLiteral("[%1] %2: %3").arg(tag, label, message);
        run.log(QStringLiteral("[%1] %2 validation: %3").arg(tag, label, message));
    }
}

}  // namespace

ValidationResult run_path_validation(int request_id, const QMap<QString, QString>& snapshot,
                                     const PathValidationCalls& calls, const PathValidationTimings& timings,
                                     const InstallLogCallback& on_log,
                                     const std::function<bool()>& is_current) {
    ValidationResult result;
    result.request_id = request_id;
    result.paths = snapshot;
    const ValidationRun run{result, calls, timings, on_log};
    const auto& keys = validation_keys();
    // Must run before validate_hosts, which would otherwise skip rows that detection could have
    // filled.
    detect_empty_rows(run);

    // ComfyUI: resolved, made the configured folder, then validated.
    const QString comfy = _resolve_selected_comfyui_dir(snapshot.value(QStringLiteral("comfy")));
    // Starts as the resolved folder, so a run whose save is dropped as stale still has a path to
    // validate and report.
    QString configured = comfy;
    save_while_current(is_current, [&](Json& settings) {
        // Nested in this change: the folder's own save cannot interleave.
        configured = _set_configured_comfyui_dir(comfy);
        settings::put_comfyui_folder(settings, configured);
    });
    result.paths[QStringLiteral("comfy")] = configured;
    run.log(QStringLiteral("[RUN] ComfyUI validation: ") + configured);
    {
        const auto [tag, message] =
            judge(run, QStringLiteral("comfy"), configured,
                  QStringLiteral("Validation timed out — path kept, please retry or Browse manually"));
        run.log(QStringLiteral("[%1] ComfyUI validation: %2").arg(tag, message));
        result.lines << QStringLiteral("[%1] ComfyUI: %2").arg(tag, message);
    }

    validate_hosts(run);

    // The folders after detection; hosts that are not enabled keep their
    // row text.
    save_while_current(is_current, [&](Json& settings) {
        settings::put_comfyui_folder(settings, configured);
        for (const ValidationKey& row : keys) {
            if (!*row.dcc_id) continue;
            // A fixed folder is found anew each time, never stored.
            const HostSpec* spec = host_spec(QString::fromLatin1(row.dcc_id));
            if (spec && spec->folder_fixed) continue;
            // An enabled host whose detection found nothing is stored with an empty path, so the
            // next run searches for it again.
            settings::host_folder(row.setting)
                .put(settings, u8(result.paths.value(QString::fromLatin1(row.key))));
        }
    });
    return result;
}

}  // namespace ostrevan
