/*
 * Sets up a workflow in a ComfyUI folder in four stages: model files are put in place, custom-node
 * repositories installed, the running engine asked whether it knows the required node types, and
 * the packaged workflow, if there is one, saved to the cache. SetupRun works through the stages in
 * the caller's thread and stops at the first that fails. What it needs from the GUI thread goes
 * through GuiCall, which posts a callable and waits for it with a limit. The run functions take no
 * LocalSetupClaim themselves; a caller that wants one run at a time per folder and workflow has to
 * hold one.
 */
#include "manager/workflows/local_workflow_setup.h"

#include "manager/app/config.h"
#include "manager/app/files.h"
#include "manager/app/http_client.h"
#include "manager/app/settings.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/node_definitions.h"
#include "manager/workflows/local_workflow_requirements.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_meta.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace ostrevan {

namespace {

// A cancelled run is told apart from a failed one by this text in the outcome, so it must be
// passed on unchanged, without a prefix or a model name.
const QString kCancelled = QLatin1String(DOWNLOAD_CANCELLED_SENTINEL);

// Gives an empty string for a missing key as well as for null, so callers need only one test. A
// value that is not a string, such as a number, is turned into text first.
QString trimmed_field(const Json& object, std::string_view key) {
    const Json* value = json_find(object, key);
    if (!value || value->is_null()) return {};
    return (value->is_string() ? qstr(value->get_ref<const std::string&>()) : json_to_text(*value)).trimmed();
}

// A job without a cancel flag can't be cancelled.
bool cancelled(const LocalSetupJob& job) {
    return job.cancel && job.cancel->load();
}

// The last field stays false here; it is true only in outcomes where the GUI side went away before
// it could answer.
LocalSetupOutcome failure(QString text) {
    return {false, std::move(text), false};
}

// Takes off every slash at the end, not just one: "host:80//" becomes "host:80".
QString without_trailing_slash(QString url) {
    url = url.trimmed();
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// A callable handed to the GUI thread, and what the worker learns of it:
// taken (it started), done, or dropped (destroyed without having run, as
// when its card went away with the callable still queued).
class GuiCall {
    // Shared by the worker and the posted callable, because either may outlive the other: the
    // worker can give up at its limit while the callable is still queued.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool taken = false;
        bool done = false;
        bool dropped = false;
    };
    // Its destructor is the only sign that a queued callable was thrown away. It is held through a
    // shared pointer, so copies of the callable share one guard and the mark is set when the last
    // copy goes; a copyable guard would report a drop too early.
    struct DropGuard {
        explicit DropGuard(std::shared_ptr<State> s) : state(std::move(s)) {}
        DropGuard(const DropGuard&) = delete;
        DropGuard& operator=(const DropGuard&) = delete;
        std::shared_ptr<State> state;
        ~DropGuard() {
            std::lock_guard lock(state->mutex);
            if (!state->done) state->dropped = true;
            state->cv.notify_all();
        }
    };

public:
    // Posts the work at once. `work` may run after this object is gone, so it must own what it
    // uses and capture no locals of the waiting function by reference.
    GuiCall(const std::function<bool(std::function<void()>)>& post, std::function<void()> work)
        : state_(std::make_shared<State>()) {
        auto guard = std::make_shared<DropGuard>(state_);
        auto call = [guard, work = std::move(work)] {
            {
                // The lock covers only the flag. Held during the work, it would keep wait_taken
                // from returning until the work had ended.
                std::lock_guard lock(guard->state->mutex);
                guard->state->taken = true;
            }
            guard->state->cv.notify_all();
            try {
                work();
            } catch (...) {
                // the work records its own failure; nothing may reach the event loop
            }
            {
                // Also reached when the work threw, so done means that it ended, not that it
                // succeeded; the result has to be carried in what the work writes.
                std::lock_guard lock(guard->state->mutex);
                guard->state->done = true;
            }
            guard->state->cv.notify_all();
        };
        guard.reset();  // from here only the posted callable holds it
        // A missing or refusing `post` counts as dropped, so the waits return at once instead of
        // using up their limit. If the callable has already run to its end, done stands.
        if (!post || !post(std::move(call))) {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) state_->dropped = true;
        }
    }

    // True once taken; false when dropped or the limit passed first.
    bool wait_taken(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, limit, [this] { return state_->taken || state_->dropped; });
        return state_->taken;
    }
    // Blocks the calling thread, so it must not be the thread that is to run the posted callable:
    // the work could not start before the limit had passed.
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, limit, [this] { return state_->done || state_->dropped; });
        return state_->done;
    }
    // Tells the two reasons for a failed wait apart: true means the callable will never run, false
    // that it may still run later.
    bool dropped() {
        std::lock_guard lock(state_->mutex);
        return state_->dropped && !state_->done;
    }

private:
    std::shared_ptr<State> state_;
};

// One run over one job. It keeps references to the job and the hooks, so both must outlive it.
class SetupRun {
public:
    SetupRun(const LocalSetupJob& job, const LocalSetupHooks& hooks) : job_(job), hooks_(hooks) {
        models_dir_ = QDir(job.comfyui_dir).filePath(QStringLiteral("models"));
        custom_nodes_dir_ = QDir(job.comfyui_dir).filePath(QStringLiteral("custom_nodes"));
    }

    ~SetupRun() {
        // Whatever ended the run, no ".part" file of it stays behind.
        for (const QString& part : temporaries_) QFile::remove(part);
    }

    // The order matters: the runtime check restarts the engine to load what the custom-node stage
    // put on disk, and the workflow is cached only when everything before it went through.
    LocalSetupOutcome run() {
        LocalSetupOutcome outcome = models();
        if (!outcome.ok) return outcome;
        outcome = custom_nodes();
        if (!outcome.ok) return outcome;
        outcome = runtime_check();
        if (!outcome.ok) return outcome;
        return cached_workflow();
    }

    // Models are fetched one after another and counted from 1, since the count appears in messages
    // and sets each model's share of the bar. Models finished before a failure stay on disk.
    LocalSetupOutcome models() {
        const int n = static_cast<int>(job_.models.size());
        for (int i = 1; i <= n; ++i) {
            LocalSetupOutcome one = model(job_.models[static_cast<size_t>(i - 1)], i, n);
            if (!one.ok) return one;
        }
        return {true, {}, false};
    }

    // Holds only files downloaded by this run; those found in place or made from an alias are not
    // listed.
    const QStringList& created() const { return created_; }

private:
    void log(const QString& line) const {
        const QString text = line.trimmed();
        if (!text.isEmpty() && hooks_.log) hooks_.log(text);
    }
    void progress(const QString& message, double fraction) const {
        if (hooks_.progress) hooks_.progress(message, fraction);
    }

    // ----------------------------------------------------------- stage 1

    LocalSetupOutcome model(const Json& entry, int i, int n) {
        const QString filename = trimmed_field(entry, "filename");
        const QString shown = filename.isEmpty() ? QStringLiteral("model") : filename;
        const QString count = QStringLiteral("(%1/%2)").arg(i).arg(n);
        // Checked before the disk is looked at, so an entry without any source fails even if its
        // file is there.
        const QStringList sources = model_urls(entry);
        if (sources.isEmpty()) return failure(QStringLiteral("Missing download URL for %1").arg(shown));
        // Names from the manifest stay inside the models folder.
        const QString target = local_model_file(models_dir_, entry);
        if (target.isEmpty()) return failure(QStringLiteral("Invalid model path for %1").arg(shown));
        const QString folder = QFileInfo(target).absolutePath();
        if (const Status made = ensure_dir(folder); !made) return failure(made.message);

        if (QFileInfo(target).isFile()) {
            log(QStringLiteral("[OK] %1 already installed %2").arg(filename, count));
            progress(QStringLiteral("%1 already installed %2").arg(filename, count), double(i) / n);
            return {true, {}, false};
        }
        // An alternate counts only as a regular file in the target's own folder; a name for which
        // safe_child_path gives nothing is passed over.
        for (const QString& alias : model_alternate_filenames(entry)) {
            const auto source = safe_child_path(folder, alias);
            if (!source || !QFileInfo(*source).isFile()) continue;
            if (materialize_model_alias(*source, target)) {
                log(QStringLiteral("[OK] %1 already installed via alias (%2) %3")
                        .arg(filename, alias, count));
                progress(QStringLiteral("%1 already installed via alias %2").arg(filename, count),
                         double(i) / n);
                return {true, {}, false};
            }
            break;  // the first alternate present decides; it could not be reused, so download
        }

        // Downloads go to this name beside the target, so an unfinished file is never taken for an
        // installed model by the isFile test above. A leftover from an earlier run is removed
        // first.
        const QString part = target + QStringLiteral(".part");
        QFile::remove(part);
        // Each model owns an equal part of the bar: the second of four starts at 0.25 and ends at
        // 0.5, whatever its size.
        const double start = double(i - 1) / n;
        progress(QStringLiteral("Downloading %1 %2...").arg(filename, count), start);
        log(QStringLiteral("[RUN] Downloading %1 %2").arg(filename, count));

        const QString expected_sha256 = trimmed_field(entry, "sha256");
        const int m = static_cast<int>(sources.size());
        // Sources are tried in order until one delivers. Only the last one's error is returned;
        // earlier ones lead to a retry message.
        for (int k = 1; k <= m; ++k) {
            const QString& url = sources[k - 1];
            if (k > 1) {
                progress(QStringLiteral("Retrying %1 via fallback source (%2/%3)...")
                             .arg(filename, QString::number(k), QString::number(m)),
                         start);
                log(QStringLiteral("[RUN] Retrying %1 via fallback (%2/%3)")
                        .arg(filename, QString::number(k), QString::number(m)));
            }
            const Fetch fetched = fetch(url, target, part, filename, expected_sha256, i, n);
            // From here this function removes the part file itself. The list matters when fetch is
            // left by an exception, where the destructor does it. Each redirect hop adds the name
            // again, hence removeAll.
            temporaries_.removeAll(part);
            if (fetched.ok) {
                // A Cancel that came while the last bytes landed still wins.
                if (cancelled(job_)) {
                    QFile::remove(target);
                    return failure(kCancelled);
                }
                // Entered only after the cancel test, so the list never names a file that was just
                // removed again.
                created_ << target;
                progress(QStringLiteral("Downloaded %1 %2").arg(filename, count), double(i) / n);
                log(QStringLiteral("[OK] Downloaded %1 %2").arg(filename, count));
                return {true, {}, false};
            }
            QFile::remove(part);
            // A cancel ends the run here; going on would start the next fallback source.
            if (fetched.cancelled) return failure(kCancelled);
            if (k == m) {
                // Looks at the address that answered last, not the first one asked: a 403 from a
                // host outside the hub after a redirect keeps its own error text. With a token
                // set, the plain error is shown too.
                if ((fetched.status == 401 || fetched.status == 403) && is_hub_host(fetched.url) &&
                    job_.token.isEmpty()) {
                    return failure(QStringLiteral(
                        "Hugging Face access denied for this model and no public fallback worked."));
                }
                return failure(fetched.error);
            }
        }
        return failure(QStringLiteral("Missing download URL for %1").arg(shown));
    }

    struct Fetch {
        bool ok = false;
        bool cancelled = false;
        int status = 0;
        QString error;
        QString url;  // of the last answer
    };

    // GET with redirects followed here, hop by hop, so that the token goes
    // only where the rule allows it and is dropped on a hop that leaves.
    Fetch fetch(const QString& first_url, const QString& target, const QString& part, const QString& filename,
                const QString& expected_sha256, int i, int n) {
        Fetch out;
        QString url = first_url;
        // The first request is hop 0, so a limit of 5 allows six requests, and a redirect in the
        // sixth answer ends in the error below.
        for (int hop = 0; hop <= job_.timings.max_redirects; ++hop) {
            out.url = url;
            if (cancelled(job_)) {
                out.cancelled = true;
                return out;
            }
            HttpRequest request;
            request.url = url;
            request.headers = {{QStringLiteral("User-Agent"), QStringLiteral("OstrevanManager")}};
            // The headers are built anew for each hop and the rule is tested on that hop's
            // address, so a token sent to the hub is not carried along to another host.
            if (!job_.token.isEmpty() && hub_token_allowed(url)) {
                request.headers.emplace_back(QStringLiteral("Authorization"),
                                             QStringLiteral("Bearer ") + job_.token);
            }
            request.connect_timeout = job_.timings.download_timeout;
            request.timeout = std::chrono::milliseconds(0);
            request.stall_timeout = job_.timings.download_timeout;
            // The client must hand back the 3xx answer itself; if it followed redirects, the token
            // rule above would not be applied to the new address.
            request.follow_redirects = false;
            request.ca_bundle = job_.ca_bundle;
            request.connect_to = job_.connect_to;
            request.cancel = job_.cancel;

            qint64 reported = 0;
            DownloadOptions options;
            options.part_path = part;
            options.expected_sha256 = expected_sha256;
            // Limits messages to one per `report_bytes`. With a step of 8 MiB, calls at 5, 9 and
            // 15 MiB report only the one at 9; the next comes at 17 or later. It captures locals
            // by reference, which is fine as http_download is waited for in this scope.
            options.progress = [&](qint64 received, qint64 total) {
                if (received - reported < job_.timings.report_bytes) return;
                reported = received;
                report(filename, i, n, received, total);
            };
            temporaries_ << part;
            const DownloadResult result = http_download(request, target, options);
            out.status = result.response.status;
            if (result.ok()) {
                // Brings the display to the final size when the last bytes fell short of a full
                // step.
                if (result.bytes != reported) report(filename, i, n, result.bytes, total_of(result.response));
                if (result.bytes == 0) {
                    // An empty answer is no model: the next source is tried.
                    QFile::remove(target);
                    out.error = QStringLiteral("Empty download for %1").arg(filename);
                    return out;
                }
                out.ok = true;
                return out;
            }
            if (result.response.error_kind == HttpError::Cancelled) {
                out.cancelled = true;
                return out;
            }
            const int status = result.response.status;
            const QString location = result.response.header(QStringLiteral("Location")).trimmed();
            // A redirect status without a Location can't be followed and falls through to the
            // error below.
            if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                !location.isEmpty()) {
                // Kept percent-encoded: a decoded "%20" is no valid address.
                url = QString::fromLatin1(QUrl(url).resolved(QUrl(location)).toEncoded());
                continue;
            }
            out.error = result.response.error;
            return out;
        }
        out.error = QStringLiteral("Too many redirects for %1").arg(first_url);
        return out;
    }

    // Gives -1 for a missing, unreadable or zero length, which report() shows as an unknown total.
    static qint64 total_of(const HttpResponse& response) {
        bool ok = false;
        const qint64 length = response.header(QStringLiteral("Content-Length")).toLongLong(&ok);
        return ok && length > 0 ? length : -1;
    }

    // Example: 50 of 200 MiB for model 2 of 4 gives "50/200 MB (25%)" and a bar at (1 + 0.25) / 4
    // = 0.3125. The percentage is cut, not rounded, so 100 appears only once all bytes are there.
    // Without a total the bar rests at the model's start, 0.25 here.
    void report(const QString& filename, int i, int n, qint64 count, qint64 total) const {
        constexpr double kMiB = 1048576.0;
        const qint64 a = std::llround(double(count) / kMiB);
        if (total > 0) {
            const qint64 b = std::llround(double(total) / kMiB);
            const qint64 p = count * 100 / total;
            progress(QStringLiteral("Downloading %1 — %2/%3 MB (%4%)")
                         .arg(filename, QString::number(a), QString::number(b), QString::number(p)),
                     (double(i - 1) + double(count) / double(total)) / n);
        } else {
            progress(QStringLiteral("Downloading %1 — %2 MB").arg(filename, QString::number(a)),
                     double(i - 1) / n);
        }
    }

    // ----------------------------------------------------------- engine

    // Asks the GUI side which ComfyUI is active. Nothing when the card is
    // gone; the settings when the GUI thread does not answer in time.
    std::optional<LocalSetupEngine> active_engine() {
        // Without the hooks there is no GUI side to ask, so the saved settings decide.
        if (!hooks_.post_gui || !hooks_.engine) return local_setup_engine_from_settings();
        // Shared with the callable, which may write its answer after the wait below has given up
        // and this function has returned.
        auto answer = std::make_shared<LocalSetupEngine>();
        GuiCall call(hooks_.post_gui, [answer, engine = hooks_.engine] { *answer = engine(); });
        if (call.wait_done(job_.timings.gui_answer_wait)) {
            LocalSetupEngine found = *answer;
            found.url = without_trailing_slash(found.url);
            return found;
        }
        // Must be asked after the wait failed: a dropped call ends the run, while a mere timeout
        // goes on with the settings.
        if (call.dropped()) return std::nullopt;
        return local_setup_engine_from_settings();
    }

    // ----------------------------------------------------------- stage 2

    LocalSetupOutcome custom_nodes() {
        // Asked even when there are no custom nodes, so a card that has gone away ends the run
        // here.
        const auto engine = active_engine();
        if (!engine) return {false, kCancelled, true};
        log(QStringLiteral("[RUN] Runtime node check target: %1 @ %2")
                .arg(engine->managed ? QStringLiteral("Ostrevan ComfyUI") : QStringLiteral("Local ComfyUI"),
                     engine->url));
        managed_ = engine->managed;
        const auto& nodes = job_.custom_nodes;
        if (nodes.empty()) return {true, {}, false};
        // A local ComfyUI is not the folder this job installs into, so nodes put there would not
        // reach the active engine; the runtime check then tells the user what is lacking.
        if (!engine->managed) {
            log(QStringLiteral(
                "[INFO] Active source is Local ComfyUI: skipping Ostrevan-side custom-node install; "
                "verifying runtime nodes on the active local endpoint instead."));
            return {true, {}, false};
        }
        const int n = static_cast<int>(nodes.size());
        log(QStringLiteral("[RUN] Installing %1 required custom node(s)...").arg(n));
        // The bar is already full: only the model stage moves it.
        progress(QStringLiteral("Installing required custom nodes..."), 1.0);
        for (int k = 1; k <= n; ++k) {
            const Json& entry = nodes[static_cast<size_t>(k - 1)];
            // Cancel is looked at between nodes; an install that has begun is waited for.
            if (cancelled(job_)) return failure(kCancelled);
            const QString url = custom_node_repo_url(entry);
            if (url.isEmpty()) return failure(QStringLiteral("Custom node entry has no repository URL"));
            const QString name = custom_node_display_name(entry);
            const QString count = QStringLiteral("(%1/%2)").arg(k).arg(n);
            // Lets a repeated setup go on after the nodes that an earlier, failed run had
            // finished.
            if (custom_node_installed(custom_nodes_dir_, entry)) {
                log(QStringLiteral("[OK] %1 already installed %2").arg(name, count));
                continue;
            }
            log(QStringLiteral("[RUN] Installing %1 %2...").arg(name, count));
            const Status installed = install_custom_node_from_git(
                job_.comfyui_dir, url,
                [this, &name](const QString& line) { log(QStringLiteral("[%1] %2").arg(name, line)); });
            if (!installed) return failure(QStringLiteral("%1: %2").arg(name, installed.message));
            log(QStringLiteral("[OK] Installed %1 %2").arg(name, count));
        }
        log(QStringLiteral("[OK] Custom node installation completed."));
        return {true, {}, false};
    }

    // ----------------------------------------------------------- stage 3

    struct Missing {
        QStringList nodes;
        QString problem;
        bool orphaned = false;
    };

    Missing missing_runtime_nodes(double timeout) {
        Missing out;
        if (job_.required_nodes.isEmpty()) return out;
        // Asked afresh for each check, so a source switched during the setup is the one that gets
        // checked.
        const auto engine = active_engine();
        if (!engine) {
            out.orphaned = true;
            return out;
        }
        // A short probe first, capped at 4 seconds, so an engine that is off doesn't cost the
        // whole timeout: a limit of 10 probes for 4, a limit of 2 for 2.
        if (!check_server(engine->url, std::min(timeout, 4.0))) {
            out.problem = QStringLiteral("ComfyUI not reachable at %1").arg(engine->url);
            return out;
        }
        QString error;
        const auto installed = get_installed_node_types(engine->url, timeout, &error);
        if (!installed) {
            out.problem = QStringLiteral("Failed to query runtime nodes: %1").arg(error);
            return out;
        }
        const QSet<QString> known(installed->begin(), installed->end());
        for (const QString& name : job_.required_nodes) {
            if (!known.contains(name)) out.nodes << name;
        }
        out.nodes.sort();
        return out;
    }

    // An engine that can't be asked is judged differently before and after a restart. At first it
    // only gives a warning, since ComfyUI may simply not be running; after a restart made here it
    // is a failure.
    LocalSetupOutcome runtime_check() {
        progress(QStringLiteral("Verifying runtime nodes..."), 1.0);
        const Missing first = missing_runtime_nodes(job_.timings.runtime_check_timeout);
        if (first.orphaned) return {false, kCancelled, true};
        if (!first.problem.isEmpty()) {
            log(QStringLiteral("[WARN] Runtime node verification skipped: %1").arg(first.problem));
            return {true, {}, false};
        }
        if (first.nodes.isEmpty()) {
            log(QStringLiteral("[OK] Runtime node verification passed."));
            return {true, {}, false};
        }
        const QString preview = missing_nodes_preview(first.nodes);
        log(QStringLiteral("[WARN] Runtime missing node(s): %1").arg(preview));
        // Only a managed engine is restarted; for a local one the user gets the missing names and
        // the address to act on.
        const auto engine = active_engine();
        if (!engine) return {false, kCancelled, true};
        if (!engine->managed) {
            return failure(
                QStringLiteral(
                    "Runtime node check failed on Local ComfyUI. Missing node(s): %1. Install these custom "
                    "nodes into the active Local ComfyUI runtime (%2), then restart that Local ComfyUI "
                    "instance. Or switch Engine Source to Ostrevan ComfyUI and run Repair Setup there.")
                    .arg(preview, engine->url));
        }
        log(QStringLiteral("[RUN] Restarting managed ComfyUI to load new custom nodes..."));
        const auto [restarted, message] = restart_managed_comfyui();
        if (!restarted) {
            return failure(
                QStringLiteral("Custom nodes installed on disk but not loaded in ComfyUI runtime. %1")
                    .arg(message));
        }
        log(QStringLiteral("[OK] Managed ComfyUI restarted."));
        // A second look is needed because a restart that worked doesn't prove that the nodes
        // loaded.
        const Missing second = missing_runtime_nodes(job_.timings.runtime_recheck_timeout);
        if (second.orphaned) return {false, kCancelled, true};
        if (!second.problem.isEmpty()) {
            return failure(
                QStringLiteral("Could not verify runtime nodes after restart. %1").arg(second.problem));
        }
        if (!second.nodes.isEmpty()) {
            return failure(QStringLiteral("Custom nodes still missing after restart: %1")
                               .arg(missing_nodes_preview(second.nodes)));
        }
        log(QStringLiteral("[OK] Runtime node verification passed after restart."));
        return {true, {}, false};
    }

    // Waits in steps with limits of their own: for the GUI thread to start the request, for the
    // request to return, for the restart to finish, and then for the server to answer. Each step
    // gives its own result, so a card that is gone isn't reported as a timeout.
    std::pair<bool, QString> restart_managed_comfyui() {
        // Owned jointly with the callable, which may still fill it in after a timeout here.
        auto record = std::make_shared<LocalSetupRestart>();
        std::function<LocalSetupRestart()> restart = hooks_.restart;
        GuiCall call(hooks_.post_gui, [record, restart] {
            try {
                *record = restart
                              ? restart()
                              : LocalSetupRestart{false, QStringLiteral("Manager context not found."), {}};
            } catch (const std::exception& e) {
                *record = LocalSetupRestart{false, QString::fromUtf8(e.what()), {}};
            }
        });
        // Being taken is waited for separately, so a busy GUI thread is noticed under the shorter
        // request limit, before the longer wait for the work itself.
        if (!call.wait_taken(job_.timings.restart_request_wait)) {
            if (call.dropped()) return {false, QStringLiteral("Manager context not found.")};
            return {false, QStringLiteral("Timed out requesting managed ComfyUI restart.")};
        }
        // The Engine page stops the old process before it starts the new one;
        // that can take longer than the request itself may, so wait it out.
        if (!call.wait_done(job_.timings.restart_finish_wait)) {
            return {false, QStringLiteral("Timed out requesting managed ComfyUI restart.")};
        }
        if (!record->success) {
            return {false, record->message.isEmpty() ? QStringLiteral("Managed ComfyUI restart failed.")
                                                     : record->message};
        }
        // The old ComfyUI answers until the restart has stopped it.
        if (record->finished.valid() &&
            record->finished.wait_for(job_.timings.restart_finish_wait) != std::future_status::ready) {
            return {false, QStringLiteral("Timed out requesting managed ComfyUI restart.")};
        }
        // The address given by the restart goes first, then that of the active engine, then the
        // one from the settings.
        QString url = without_trailing_slash(record->url);
        if (url.isEmpty()) {
            const auto engine = active_engine();
            url = engine ? engine->url : local_setup_engine_from_settings().url;
        }
        if (record->finished.valid() && !record->finished.get()) {
            return {false, QStringLiteral("ComfyUI did not become reachable after restart (%1).").arg(url)};
        }
        // Checks at least once, and stops when the next pause would end past the deadline. With a
        // limit of 10 s, a pause of 3 s and instant checks, it asks at 0, 3, 6 and 9 s and then
        // gives up.
        const auto deadline = std::chrono::steady_clock::now() + job_.timings.restart_poll_limit;
        while (true) {
            if (check_server(url, job_.timings.restart_check_timeout)) return {true, {}};
            if (std::chrono::steady_clock::now() + job_.timings.restart_poll_interval > deadline) break;
            std::this_thread::sleep_for(job_.timings.restart_poll_interval);
        }
        return {false, QStringLiteral("ComfyUI did not become reachable after restart (%1).").arg(url)};
    }

    // ----------------------------------------------------------- stage 4

    LocalSetupOutcome cached_workflow() {
        if (!job_.workflow_id.isEmpty()) {
            const auto packaged = manifest_workflow_file(job_.packaged_workflows_dir, job_.workflow_id);
            if (packaged && QFileInfo(*packaged).isFile()) {
                QString error;
                const auto workflow = _load_json_utf8(*packaged, &error);
                if (!workflow) return failure(error);
                save_cached_workflow(job_.workflow_id, *workflow);
            }
        }
        log(QStringLiteral("[OK] Setup completed."));
        return {true, {}, false};
    }

    const LocalSetupJob& job_;
    const LocalSetupHooks& hooks_;
    QString models_dir_;
    QString custom_nodes_dir_;
    bool managed_ = true;
    QStringList created_;
    // Part files being written right now; the destructor removes whatever is still listed.
    QStringList temporaries_;
};

// Made on first use, which C++ guards against two threads arriving at once.
std::mutex& claims_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Touch the set only while holding claims_mutex(), as every user below does.
QSet<QString>& claims() {
    static QSet<QString> set;
    return set;
}
// The cleaned absolute path makes "comfy", "comfy/" and "./comfy" one folder. The line break keeps
// the two parts apart, so that "a" with "bc" and "ab" with "c" don't give the same key.
QString claim_key(const QString& comfyui_dir, const QString& workflow_key) {
    return QDir::cleanPath(QFileInfo(comfyui_dir).absoluteFilePath()) + QLatin1Char('\n') + workflow_key;
}

}  // namespace

// Call it from a worker thread: it blocks for downloads and for answers from the GUI thread.
LocalSetupOutcome run_local_workflow_setup(const LocalSetupJob& job, const LocalSetupHooks& hooks) {
    SetupRun run(job, hooks);
    LocalSetupOutcome outcome = run.run();
    // Custom nodes may have come (or the engine restarted with them).
    announce_node_definitions_changed();
    return outcome;
}

// Runs the model stage alone, with no engine questions and no announcement.
LocalSetupOutcome run_local_model_downloads(const LocalSetupJob& job, const LocalSetupHooks& hooks,
                                            QStringList* created) {
    SetupRun run(job, hooks);
    LocalSetupOutcome outcome = run.models();
    // Appended to what the list already holds, and also after a failure, so the caller learns
    // which files came before it.
    if (created) *created << run.created();
    return outcome;
}

LocalSetupEngine local_setup_engine_from_settings() {
    const settings::Snapshot settings;
    // Read as this module always has: " Local " counts as local here.
    const QString source =
        settings.text(settings::comfyui_source, QStringLiteral("ostrevan")).trimmed().toLower();
    LocalSetupEngine engine;
    // Any other value, an empty or unknown one included, counts as managed, and the choice also
    // decides which port is used.
    engine.managed = source != QLatin1String("local");
    const int port = engine.managed ? settings[settings::port] : settings[settings::local_comfyui_port];
    engine.url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    return engine;
}

// Six names are shown in full; a seventh is left out and marked by "...".
QString missing_nodes_preview(const QStringList& missing) {
    QString preview = missing.mid(0, 6).join(QStringLiteral(", "));
    if (missing.size() > 6) preview += QStringLiteral("...");
    return preview;
}

// Test and insert happen under one lock, so of two callers with the same key just one gets a claim
// and the other gets null. The key stays taken until the last copy of the returned pointer is
// gone.
std::shared_ptr<LocalSetupClaim> LocalSetupClaim::acquire(const QString& comfyui_dir,
                                                          const QString& workflow_key) {
    const QString key = claim_key(comfyui_dir, workflow_key);
    std::lock_guard lock(claims_mutex());
    if (claims().contains(key)) return nullptr;
    claims().insert(key);
    return std::shared_ptr<LocalSetupClaim>(new LocalSetupClaim(key));
}

// Only a picture of the moment: another thread may take or release the claim right after. To start
// a run, rely on the result of acquire() instead.
bool LocalSetupClaim::busy(const QString& comfyui_dir, const QString& workflow_key) {
    std::lock_guard lock(claims_mutex());
    return claims().contains(claim_key(comfyui_dir, workflow_key));
}

int LocalSetupClaim::active_count() {
    std::lock_guard lock(claims_mutex());
    return static_cast<int>(claims().size());
}

// Frees the key on every way out of a run, early returns and exceptions included, as long as the
// run's owner holds the claim by its pointer.
LocalSetupClaim::~LocalSetupClaim() {
    std::lock_guard lock(claims_mutex());
    claims().remove(key_);
}

}  // namespace ostrevan
