// The install's commands: the Python and Git probes, the clone and the swap
// into place, the virtual environment, PyTorch, the requirements and the
// check, on one detached worker thread.
#include "manager/app/background.h"
#include "manager/app/files.h"
#include "manager/app/fs_path.h"
#include "manager/app/output_lines.h"
#include "manager/engine/comfyui_git_windows.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/engine/node_definitions.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <exception>

namespace ostrevan {

namespace {

// The one message for a cancel, whichever step it hits: _run_cmd, run, ensure_git, clone_or_update
// and fail_with all give it without a prefix.
const QString kCancelled = QStringLiteral("Install cancelled.");

// Cuts only the end, so the indentation of a tool's output survives in the log.
QString strip_trailing_space(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    return text.left(end);
}

// A plain substring test: "fatal: not a git repository" matches, and so does "0 errors". That is
// enough because _run_cmd uses it only to choose a message; success is decided by the process
// result.
bool names_an_error(const QString& line) {
    for (const char* word : {"error", "failed", "fatal", "exception"}) {
        if (line.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
    }
    return false;
}

qint64 unix_now() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

ProcessEnvironment install_command_environment() {
    return install_command_environment(current_process_environment(), current_host_system());
}

// Runs one command to its end and turns a failure into the most telling text at hand: the start
// error, the cancel message, the last line naming an error, the last line with text, and at the
// end the bare exit code. If pip prints "ERROR: no match" and then a hint, the ERROR line is
// returned.
Status _run_cmd(const QStringList& command, const QString& cwd, const ProcessEnvironment& extra_env,
                const LineCallback& on_output, const std::atomic<bool>* cancel) {
    // first() below needs at least one element.
    if (command.isEmpty()) return Status::failure(QStringLiteral("No command given"));
    ProcessOptions options;
    options.program = command.first();
    options.arguments = command.mid(1);
    options.working_dir = cwd;
    ProcessEnvironment env = install_command_environment();
    // Laid over the install environment, so a variable given by the caller wins over one of the
    // same name.
    for (auto it = extra_env.cbegin(); it != extra_env.cend(); ++it) env[it.key()] = it.value();
    options.environment = env;
    options.null_stdin = true;
    options.merge_stderr = true;
    // Its own group, so that a cancel also ends what it started (git's
    // transport helpers, pip's build steps).
    options.new_session = true;

    QString last_line;
    QString error_line;
    const auto on_line = [&](const QString& raw) {
        // Progress meters (git, pip) redraw with carriage returns: each
        // redraw is a line of its own, marked so the log shows the latest.
        const QString line = strip_trailing_space(without_redraw_mark(raw));
        // The mark is taken off before stripping and put back after, so white space in front of it
        // goes too. Empty lines are passed on, but are not kept as the last line.
        if (on_output) on_output(is_redrawn_line(raw) ? line + QChar(kRedrawMark) : line);
        if (!line.isEmpty()) last_line = line;
        if (names_an_error(line)) error_line = line;
    };
    const ProcessResult result = run_process(options, on_line, cancel);
    if (!result.started) return Status::failure(result.error);
    // Tested before the output lines are considered; otherwise a cancelled command would be
    // explained by whatever it printed last.
    if (result.cancelled) return Status::failure(kCancelled);
    if (result.ok()) return Status::success();
    if (!error_line.isEmpty()) return Status::failure(error_line);
    if (!last_line.isEmpty()) return Status::failure(last_line);
    return Status::failure(QStringLiteral("Command failed with exit code %1").arg(result.exit_code));
}

// Gives the first candidate, in list order, whose --version runs and names a supported release. A
// candidate may be several words, such as py -3; it is returned without --version, so the caller
// can append its own arguments.
std::optional<QStringList> _find_system_python(const InstallOptions& install_options) {
    const std::vector<QStringList> candidates = install_options.python_candidates.empty()
                                                    ? default_python_candidates(install_options.system)
                                                    : install_options.python_candidates;
    const ProcessEnvironment env = install_command_environment();
    for (const QStringList& candidate : candidates) {
        if (candidate.isEmpty()) continue;
        ProcessOptions options;
        options.program = candidate.first();
        options.arguments = candidate.mid(1) << QStringLiteral("--version");
        options.environment = env;
        // Bounds each probe, so one interpreter that hangs does not hold up the search.
        options.timeout = install_options.timings.probe_timeout;
        const ProcessResult result = run_process(options);
        if (!result.ok()) continue;
        if (python_version_supported(result.output.trimmed())) return candidate;
    }
    return std::nullopt;
}

// True when git starts and its --version ends well. ensure_git asks again after the Windows
// install, which returns no status of its own.
bool _has_git(std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.program = QStringLiteral("git");
    options.arguments = {QStringLiteral("--version")};
    options.timeout = timeout;
    return run_process(options).ok();
}

namespace {

// One install run on the worker thread. run() does the work and returns the first failure;
// finish() tells the callbacks. They are separate so that install() can free the folder in
// between. The cancel flag is borrowed and must outlive the object.
class Installer {
public:
    Installer(InstallCallbacks callbacks, InstallOptions options, const std::atomic<bool>* cancel)
        : cb_(std::move(callbacks)), options_(std::move(options)), cancel_(cancel) {}

    // Each step builds on the one before, and the first failure ends the run, apart from a failed
    // git pull. Started again on the same folder, it updates a tree that has main.py and keeps a
    // virtual environment that has both interpreter and pip, so an interrupted install can be
    // repeated.
    Status run() {
        // Resolved once for the whole run, so a settings change halfway cannot split the install
        // between two folders.
        folder_ = _resolve_install_dir();

        report(QStringLiteral("Looking for Python 3.10+..."));
        const std::optional<QStringList> python = _find_system_python(options_);
        // The Python search does not take the cancel flag. Without this check before the next one,
        // a cancel during the search could be reported as a missing Python.
        if (cancelled()) return Status::failure(kCancelled);
        if (!python) {
            return Status::failure(
                QStringLiteral("No Python 3.10+ found on this system.\n"
                               "Ostrevan will not install Python automatically.\n"
                               "Please provide an existing Python 3.10+ (recommended: 3.11/3.12) "
                               "and retry."));
        }
        report(QStringLiteral("Using Python: %1").arg(python->join(QLatin1Char(' '))));

        // Python and Git are both settled before anything in or beside the folder is changed.
        if (Status git = ensure_git(); !git) return git;
        sweep_clone_leftovers();
        if (Status tree = clone_or_update(); !tree) return tree;
        // Runs after a pull as well as after a fresh clone, since models may have been set aside
        // by an earlier uninstall and not only by this run.
        _restore_preserved_models(folder_, cb_.on_output);

        stage(INSTALL_STAGES[1]);
        const QString venv_python = venv_python_path(folder_, options_.system);
        const QString pip = venv_pip_path(folder_, options_.system);
        // An environment cut before ensurepip finished has an interpreter
        // but no pip, and every later step would fail on it.
        if (QFileInfo::exists(venv_python) && !QFileInfo::exists(pip)) {
            report(QStringLiteral("The virtual environment has no pip; making it again..."));
            if (!_remove_path_hard(join_path(folder_, QStringLiteral(".venv")), cb_.on_output)) {
                return Status::failure(
                    QStringLiteral("Failed to create venv: could not remove the incomplete %1")
                        .arg(join_path(folder_, QStringLiteral(".venv"))));
            }
        }
        // Tested again rather than joined to the check above, which may just have removed the
        // environment.
        if (!QFileInfo::exists(venv_python)) {
            report(QStringLiteral("Creating virtual environment..."));
            // The interpreter may be several words, so the arguments are appended to a copy of its
            // list: py -3 becomes py -3 -m venv and the target path.
            const Status venv = cmd(QStringList(*python) << QStringLiteral("-m") << QStringLiteral("venv")
                                                         << join_path(folder_, QStringLiteral(".venv")));
            if (!venv) return fail_with(QStringLiteral("Failed to create venv: "), venv);
        } else {
            report(QStringLiteral("Virtual environment already exists."));
        }

        stage(INSTALL_STAGES[2]);
        report(QStringLiteral("Installing PyTorch (this may take a few minutes)..."));
        // Uses the environment's own pip, so the packages land in .venv and not in the system
        // Python.
        QStringList torch{pip, QStringLiteral("install"), QStringLiteral("torch"),
                          QStringLiteral("torchvision"), QStringLiteral("torchaudio")};
        const QString index = pytorch_index_url();
        // On macOS, or with no index address, pip keeps its default package index.
        if (options_.system != HostSystem::MacOS && !index.isEmpty())
            torch << QStringLiteral("--index-url") << index;
        if (const Status s = cmd(torch, folder_); !s)
            return fail_with(QStringLiteral("Failed to install PyTorch: "), s);

        stage(INSTALL_STAGES[3]);
        const QString requirements = join_path(folder_, QStringLiteral("requirements.txt"));
        // A tree without requirements.txt is not an error; the install goes on to the check.
        if (QFileInfo::exists(requirements)) {
            report(QStringLiteral("Installing ComfyUI requirements..."));
            const Status s =
                cmd({pip, QStringLiteral("install"), QStringLiteral("-r"), requirements}, folder_);
            if (!s) return fail_with(QStringLiteral("Failed to install requirements: "), s);
        }

        stage(INSTALL_STAGES[4]);
        report(QStringLiteral("Verifying installation..."));
        // Importing in a new interpreter finds a PyTorch that pip installed but that does not
        // load. The printed version goes to the log.
        const Status verified = cmd({venv_python, QStringLiteral("-c"),
                                     QStringLiteral("import torch; print('PyTorch', torch.__version__)")},
                                    folder_);
        if (!verified) return fail_with(QStringLiteral("Verification failed: "), verified);

        // The last step: from here on the folder counts as installed.
        const QString mark = install_started_mark_path(folder_);
        // remove() also returns false when there is no mark, so only one that still exists counts
        // as a failure. Leaving it would keep the finished folder counted as incomplete.
        if (!QFile::remove(mark) && path_lexists(mark)) {
            return Status::failure(
                QStringLiteral("Could not finish the install: %1 could not be removed").arg(mark));
        }
        report(QStringLiteral("ComfyUI installed successfully!"));
        return Status::success();
    }

    // Calls one callback at most: on_done for success, on_error for a failure.
    void finish(const Status& outcome) {
        if (outcome.ok) {
            if (cb_.on_done) cb_.on_done();
        } else if (cb_.on_error) {
            cb_.on_error(outcome.message);
        }
    }

private:
    // A null flag means that the run cannot be cancelled.
    bool cancelled() const { return cancel_ && cancel_->load(); }

    void report(const QString& line) const {
        if (cb_.on_output) cb_.on_output(line);
    }

    void stage(const InstallStage& s) const {
        if (cb_.on_stage) cb_.on_stage(s.step, QString::fromLatin1(s.label), INSTALL_TOTAL_STAGES);
    }

    Status cmd(const QStringList& command, const QString& cwd = {}) const {
        return _run_cmd(command, cwd, {}, cb_.on_output, cancel_);
    }

    // A cancel wins over the failure it caused. clone_or_update may even pass a success here, when
    // the cancel came just after git ended, and the cancel message is then the result.
    Status fail_with(const QString& prefix, const Status& failure) const {
        if (cancelled()) return Status::failure(kCancelled);
        return Status::failure(prefix + failure.message);
    }

    // Clones of earlier runs that a kill cut short: <name>.clone-tmp-<t>
    // beside the folder. Only this install clones there, so none is in use.
    void sweep_clone_leftovers() const {
        // cleanPath drops a trailing slash; with it, fileName() would be empty and the prefix
        // would lose the folder's name.
        const QFileInfo info(QDir::cleanPath(folder_));
        const QString prefix = info.fileName() + QStringLiteral(".clone-tmp-");
        const QFileInfoList entries =
            QDir(info.path())
                .entryInfoList({prefix + QLatin1Char('*')},
                               QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            // Only a purely numeric ending is taken for a clone's time: ComfyUI.clone-tmp-1234 is
            // removed, while ComfyUI.clone-tmp-backup stays.
            bool digits = false;
            entry.fileName().mid(prefix.size()).toLongLong(&digits);
            if (!digits) continue;
            report(QStringLiteral("Removing an unfinished clone: %1").arg(entry.absoluteFilePath()));
            _remove_path_hard(entry.absoluteFilePath(), cb_.on_output);
        }
    }

    // Puts the mark into a tree; while it is there the install counts as unfinished, and run()
    // takes it away as its last step. The system's error text is preferred over the general one
    // when there is one.
    static Status mark_started(const QString& tree) {
        const QString mark = install_started_mark_path(tree);
        std::error_code error;
        const Status written =
            write_file_atomic(mark, QByteArrayLiteral("An Ostrevan install began here.\n"), {}, &error);
        if (written) return written;
        return Status::failure(
            QStringLiteral("Could not write %1: %2")
                .arg(mark, error ? QString::fromStdString(error.message()) : written.message));
    }

    Status ensure_git() {
        if (_has_git(options_.timings.probe_timeout)) return Status::success();
        // Asks for the real host and not options_.system: which Git can be installed depends on
        // the machine this runs on.
        if (current_host_system() != HostSystem::Windows) {
            return Status::failure(
                QStringLiteral("Git is not installed.\nPlease install Git and try again."));
        }
        report(QStringLiteral("Git not found — downloading and installing Git..."));
        stage(INSTALL_GIT_STAGE);
        _auto_install_git_windows(cb_.on_output, options_.timings, cancel_);
        // Checked before the second probe, so a cancelled download is not told as a Git that could
        // not be installed.
        if (cancelled()) return Status::failure(kCancelled);
        if (_has_git(options_.timings.probe_timeout)) return Status::success();
        return Status::failure(QStringLiteral("Git could not be installed automatically.\n"
                                              "Please install Git from %1 and try again.")
                                   .arg(QLatin1String(GIT_WEB_SITE)));
    }

    // Takes one of two ways. A folder with main.py is marked and pulled in place; otherwise a
    // clone is made beside the folder and swapped in, so a failed fetch leaves the old folder
    // untouched.
    Status clone_or_update() {
        stage(INSTALL_STAGES[0]);
        if (QFileInfo::exists(join_path(folder_, QStringLiteral("main.py")))) {
            // Marked before the first change, so a run cut short from here on leaves the folder
            // recognizable as unfinished.
            if (Status marked = mark_started(folder_); !marked) return marked;
            report(QStringLiteral("ComfyUI already cloned, pulling latest..."));
            const Status pulled = cmd({QStringLiteral("git"), QStringLiteral("pull")}, folder_);
            // A failed pull is only a warning, so without this check a cancel during it would pass
            // for one and the install would go on.
            if (cancelled()) return Status::failure(kCancelled);
            if (!pulled) {
                report(QStringLiteral("Warning: git pull failed (%1), continuing with existing code...")
                           .arg(pulled.message));
            }
            return Status::success();
        }

        report(QStringLiteral("Cloning ComfyUI..."));
        // A folder that is not ours is refused before anything is fetched.
        if (path_lexists(folder_)) {
            if (const auto refusal = comfyui_deletion_refusal(folder_)) {
                report(*refusal);
                return Status::failure(*refusal);
            }
        }
        const QString parent = QFileInfo(QDir::cleanPath(folder_)).path();
        // The parent is git's working folder in the clone below, so it has to exist first.
        if (const Status made = ensure_dir(parent); !made) return made;
        const qint64 t = unix_now();
        // A sibling of the target, so the final step can be a rename. The same time is used for
        // evicting the old tree.
        const QString tmp = comfyui_clone_tmp_path(folder_, t);
        // Git refuses to clone into a folder that exists and is not empty.
        _remove_path_hard(tmp, cb_.on_output);

        // Depth 1 fetches just the latest commit. Git shows its meter by default only on a
        // terminal, so --progress is needed to see it through a pipe.
        const Status cloned =
            cmd({QStringLiteral("git"), QStringLiteral("clone"), QStringLiteral("--depth"),
                 QStringLiteral("1"), QStringLiteral("--progress"), comfyui_repository_url(), tmp},
                parent);
        // A cancel may arrive after git has already succeeded; the finished clone is dropped then
        // too.
        if (!cloned || cancelled()) {
            _remove_path_hard(tmp, cb_.on_output);
            return fail_with(QStringLiteral("Failed to clone ComfyUI: "), cloned);
        }

        // The clone arrives marked, so the folder never holds an unmarked
        // tree before this install has finished.
        Status swapped = mark_started(tmp);
        // From here each step runs only if the one before succeeded. If the models cannot be set
        // aside, the old tree is not evicted.
        if (swapped && path_lexists(folder_)) {
            // The models of the tree being replaced wait beside it; the
            // restore step brings them into the fresh tree.
            if (const Status kept = _preserve_models(folder_, cb_.on_output); !kept) {
                swapped = Status::failure(
                    QStringLiteral("Warning: could not preserve models folder: %1").arg(kept.message));
            } else {
                swapped = _evict_existing_install(folder_, cb_.on_output, t);
            }
        }
        if (swapped) {
            std::error_code ec;
            // Needs the target path free, which the eviction above provides: a rename does not
            // replace a folder with contents.
            std::filesystem::rename(to_fs_path(tmp), to_fs_path(folder_), ec);
            if (ec) {
                swapped = Status::failure(QStringLiteral("Could not move the clone into %1: %2")
                                              .arg(folder_, QString::fromStdString(ec.message())));
            }
        }
        // After a successful rename nothing is left at this path; a clone still here belongs to a
        // failed swap.
        if (path_lexists(tmp)) _remove_path_hard(tmp, cb_.on_output);
        return swapped;
    }

    InstallCallbacks cb_;
    InstallOptions options_;
    const std::atomic<bool>* cancel_;
    QString folder_;
};

}  // namespace

// Only sets the flag and returns. The worker sees it at its next check or through the command it
// is running; wait() tells when it has ended.
void InstallRun::cancel() {
    cancel_.store(true);
}

// False when the time runs out first. The run counts as finished only after its final callback has
// returned, so waiting inside that callback can only time out.
bool InstallRun::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, timeout, [this] { return finished_; });
}

bool InstallRun::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

namespace {
// One install or removal at a time in the whole program: the Applications
// page and any wizard, opened once or again, write the same folder.
std::atomic<bool> g_install_running{false};
const char* const kInstallRunning = "A ComfyUI install is already running.";

// Holds the folder for one install or removal, if no other holds it.
class FolderClaim {
public:
    FolderClaim() {
        bool idle = false;
        // Test and set in one step, so of two threads arriving together exactly one gets the
        // folder.
        held_ = g_install_running.compare_exchange_strong(idle, true);
    }
    ~FolderClaim() { release(); }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    bool held() const { return held_; }
    // May be called twice. held_ is cleared so that the destructor does not free a claim that
    // another run has taken in the meantime.
    void release() {
        if (held_) g_install_running = false;
        held_ = false;
    }

private:
    bool held_ = false;
};
}  // namespace

// Returns at once; the work and its closing callback happen on the worker thread. The thread
// shares ownership of the run, so the caller may drop its pointer and the cancel flag stays valid.
std::shared_ptr<InstallRun> install(InstallCallbacks callbacks, InstallOptions options) {
    auto run = std::make_shared<InstallRun>();
    start_counted_thread([run, callbacks = std::move(callbacks), options = std::move(options)]() mutable {
        // Made before the claim is tested, because it now owns the callbacks and a refused start
        // is reported through its finish().
        Installer installer(std::move(callbacks), std::move(options), &run->cancel_);
        FolderClaim claim;
        if (!claim.held()) {
            installer.finish(Status::failure(QString::fromLatin1(kInstallRunning)));
        } else {
            Status outcome;
            // An exception from the steps becomes an ordinary failure. Escaping, it would skip
            // finish() and leave finished_ unset, and wait() would then only time out.
            try {
                outcome = installer.run();
            } catch (const std::exception& e) {
                outcome = Status::failure(QString::fromUtf8(e.what()));
            } catch (...) {
                outcome = Status::failure(QStringLiteral("Unexpected error during install"));
            }
            // Released first: what finishing calls may start the next run.
            claim.release();
            installer.finish(outcome);
            // A new or rebuilt ComfyUI has its own node types.
            announce_node_definitions_changed();
        }
        {
            // Set under the mutex, so a thread in wait() cannot test the flag, miss the
            // notification and then sleep on.
            std::lock_guard lock(run->mutex_);
            run->finished_ = true;
        }
        run->done_cv_.notify_all();
    });
    return run;
}

// Works on the calling thread and returns when the removal is over. A folder that does not exist
// counts as removed and gives no output.
Status uninstall(const LineCallback& on_output, bool preserve_models) {
    // Held to the end, so that no install starts in the folder being removed.
    const FolderClaim claim;
    if (!claim.held()) {
        if (on_output) on_output(QString::fromLatin1(kInstallRunning));
        return Status::failure(QString::fromLatin1(kInstallRunning));
    }
    const QString folder = _resolve_install_dir();
    if (!path_lexists(folder)) return Status::success();
    const auto report = [&](const QString& line) {
        if (on_output) on_output(line);
    };
    // Checked before the models move, so a refused folder stays untouched.
    if (const auto refusal = comfyui_deletion_refusal(folder)) {
        report(*refusal);
        return Status::failure(*refusal);
    }
    // If the models cannot be set aside the removal stops here, as going on would delete them with
    // the tree. Those set aside can be brought back by a later install's restore step.
    if (preserve_models) {
        if (const Status kept = _preserve_models(folder, on_output); !kept) {
            const QString text =
                QStringLiteral("Warning: could not preserve models folder: %1").arg(kept.message);
            report(text);
            return Status::failure(text);
        }
    }
    report(QStringLiteral("Removing %1...").arg(folder));
    if (const Status cleared = _evict_existing_install(folder, on_output, unix_now()); !cleared)
        return cleared;
    report(QStringLiteral("ComfyUI removed."));
    return Status::success();
}

}  // namespace ostrevan
