#include "manager/app/background.h"

#include "manager/app/logging.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <vector>

#if defined(Q_OS_LINUX)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#elif defined(Q_OS_MACOS)
#include <pthread/qos.h>
#elif defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace ostrevan {

namespace {

void register_types() {
    static const bool once = [] {
        qRegisterMetaType<std::any>();
        qRegisterMetaType<std::function<void()>>();
        return true;
    }();
    Q_UNUSED(once);
}

template <class Emit>
void post(const std::shared_ptr<detail::PostChannel>& channel, Emit&& emit_fn) {
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    if (channel->target) emit_fn(channel->target);
}

// The lines that the owner's other workers logged before a job's end.
void flush_owner_lines(const QPointer<QObject>& owner) {
    if (!owner) return;
    for (WorkerSignals* lines : owner->findChildren<WorkerSignals*>(Qt::FindDirectChildrenOnly))
        lines->flush_lines();
}

bool owner_accepts(const QPointer<QObject>& owner, bool had_owner) {
    if (!had_owner) return true;
    if (!_qt_object_alive(owner)) return false;
    auto* protocol = dynamic_cast<AsyncOwner*>(owner.data());
    if (!protocol) return true;
    try {
        return protocol->_accept_async_callback();
    } catch (...) {
        return false;
    }
}

template <class Fn>
void guarded_call(const char* which, Fn&& fn) {
    try {
        fn();
    } catch (...) {
        const auto error = std::current_exception();
        log_message(
            "ostrevan.manager.gui", LogLevel::Error,
            QStringLiteral("Unhandled exception in run_in_thread %1 callback").arg(QLatin1String(which)),
            format_exception(error));
        _append_manager_diag(
            QStringLiteral("[thread-callback:%1] %2").arg(QLatin1String(which), exception_message(error)));
    }
}

// Jobs still running. Never destroyed: a job may end during the program's
// own exit.
struct RunningJobs {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

RunningJobs& running_jobs() {
    static auto* jobs = new RunningJobs;
    return *jobs;
}

}  // namespace

namespace {

// Counts one running job while it is held.
class RunningJob {
public:
    RunningJob() {
        RunningJobs& jobs = running_jobs();
        std::lock_guard lock(jobs.mutex);
        ++jobs.count;
    }
    ~RunningJob() {
        RunningJobs& jobs = running_jobs();
        {
            std::lock_guard lock(jobs.mutex);
            --jobs.count;
        }
        jobs.ended.notify_all();
    }
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
};

// The helpers of run_in_parallel yield to the GUI thread, and to the
// program's other threads, when cores are short.
void lower_this_thread_priority() {
#if defined(Q_OS_LINUX)
    // A thread's nice value is its own here.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && now < 19) (void)::setpriority(PRIO_PROCESS, thread, std::min(19, now + 5));
#elif defined(Q_OS_MACOS)
    (void)pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#elif defined(Q_OS_WIN)
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
}

}  // namespace

std::size_t parallel_threads() {
    int cores = 0;
#if defined(Q_OS_LINUX)
    // The cores this process may run on, which a container or `taskset`
    // can make fewer than the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = CPU_COUNT(&allowed);
#endif
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<std::size_t>(std::max(1, cores - 1));
}

void start_counted_thread(std::function<void()> body) {
    auto running = std::make_unique<RunningJob>();
    std::thread([running = std::move(running), body = std::move(body)]() mutable {
        body();
        // What the body holds goes before the job counts as ended.
        body = nullptr;
        running.reset();
    }).detach();
}

void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t threads) {
    if (count == 0) return;
    if (threads == 0) threads = parallel_threads();
    threads = std::min(threads, count);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&run] {
                lower_this_thread_priority();
                run();
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those running share the rest
        }
    }
    run();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

bool wait_for_background_jobs(int timeout_ms) {
    RunningJobs& jobs = running_jobs();
    std::unique_lock lock(jobs.mutex);
    return jobs.ended.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return jobs.count == 0; });
}

WorkerSignals::WorkerSignals(QObject* parent)
    : QObject(parent),
      target_(this),
      feed_(
          new LineFeed([this](QStringList batch, qint64 left_out) { Q_EMIT lines(batch, left_out); }, this)) {
    register_types();
    connect(this, &WorkerSignals::lines_waiting, feed_, &LineFeed::lines_waiting, Qt::QueuedConnection);
    // Made before any receiver's: the lines logged before an outcome or a
    // stage reach their log ahead of it.
    connect(this, &WorkerSignals::result, feed_, &LineFeed::flush);
    connect(this, &WorkerSignals::error, feed_, &LineFeed::flush);
    connect(this, &WorkerSignals::done, feed_, &LineFeed::flush);
    connect(this, &WorkerSignals::stage, feed_, &LineFeed::flush);
}

WorkerSignals::Handle WorkerSignals::handle() const {
    Handle h;
    h.channel_ = target_.channel();
    h.lines_ = feed_->queue();
    return h;
}

void WorkerSignals::flush_lines() {
    feed_->flush();
}

void WorkerSignals::Handle::result(std::any value) const {
    post(channel_, [&](QObject* t) { Q_EMIT static_cast<WorkerSignals*>(t)->result(value); });
}
void WorkerSignals::Handle::error(const QString& message) const {
    post(channel_, [&](QObject* t) { Q_EMIT static_cast<WorkerSignals*>(t)->error(message); });
}
void WorkerSignals::Handle::log(const QString& line) const {
    if (!lines_ || !lines_->push(line)) return;
    post(channel_, [](QObject* t) { Q_EMIT static_cast<WorkerSignals*>(t)->lines_waiting(); });
}
void WorkerSignals::Handle::done() const {
    post(channel_, [&](QObject* t) { Q_EMIT static_cast<WorkerSignals*>(t)->done(); });
}
void WorkerSignals::Handle::stage(int step, const QString& label, int steps) const {
    post(channel_, [&](QObject* t) { Q_EMIT static_cast<WorkerSignals*>(t)->stage(step, label, steps); });
}
bool WorkerSignals::Handle::alive() const {
    return detail::PostTarget::alive(channel_);
}

UICallbackBridge::UICallbackBridge(QObject* parent) : QObject(parent), target_(this) {
    register_types();
    connect(this, &UICallbackBridge::invoke, this, &UICallbackBridge::_on_invoke, Qt::QueuedConnection);
}

UICallbackBridge::Poster UICallbackBridge::poster() const {
    Poster p;
    p.channel_ = target_.channel();
    return p;
}

void UICallbackBridge::Poster::operator()(std::function<void()> callable) const {
    post(channel_, [&](QObject* t) { Q_EMIT static_cast<UICallbackBridge*>(t)->invoke(callable); });
}

bool UICallbackBridge::Poster::alive() const {
    return detail::PostTarget::alive(channel_);
}

std::function<void(const QString&)> feed_writer(LineFeed* feed, const UICallbackBridge::Poster& post) {
    const QPointer<LineFeed> target(feed);
    return [post, target, queue = feed->queue()](const QString& line) {
        if (queue->push(line))
            post([target] {
                if (target) target->lines_waiting();
            });
    };
}

void UICallbackBridge::_on_invoke(const std::function<void()>& callable) {
    try {
        if (callable) callable();
    } catch (...) {
    }
}

namespace detail {

PostTarget::PostTarget(QObject* self) : channel_(std::make_shared<PostChannel>()) {
    channel_->target = self;
}

PostTarget::~PostTarget() {
    std::lock_guard lock(channel_->mutex);
    channel_->target = nullptr;
}

bool PostTarget::alive(const std::shared_ptr<PostChannel>& channel) {
    if (!channel) return false;
    std::lock_guard lock(channel->mutex);
    return channel->target != nullptr;
}

WorkerSignals* start_job(std::function<std::any()> job, ResultCallback on_result, ErrorCallback on_error,
                         QObject* owner) {
    // Parented to the application so that signal objects of jobs that never
    // end are released with it; after that a late answer is dropped.
    auto* signals_ = new WorkerSignals(QCoreApplication::instance());
    const QPointer<QObject> guard(owner);
    const bool had_owner = owner != nullptr;

    // The signals are emitted on the GUI thread (see below), so these run
    // there directly, in the order of the emits.
    if (on_result) {
        QObject::connect(signals_, &WorkerSignals::result, signals_,
                         [guard, had_owner, cb = std::move(on_result)](const std::any& v) {
                             if (!owner_accepts(guard, had_owner)) return;
                             flush_owner_lines(guard);
                             guarded_call("on_result", [&] { cb(v); });
                         });
    }
    if (on_error) {
        QObject::connect(signals_, &WorkerSignals::error, signals_,
                         [guard, had_owner, cb = std::move(on_error)](const QString& m) {
                             if (!owner_accepts(guard, had_owner)) return;
                             flush_owner_lines(guard);
                             guarded_call("on_error", [&] { cb(m); });
                         });
    }
    AsyncOwner* tracked = had_owner ? dynamic_cast<AsyncOwner*>(owner) : nullptr;
    if (tracked) tracked->_active_signals.append(signals_);
    QObject::connect(signals_, &WorkerSignals::done, signals_, [guard, tracked, signals_] {
        if (tracked && _qt_object_alive(guard)) tracked->_active_signals.removeAll(signals_);
    });

    start_counted_thread([channel = signals_->handle().channel_, weak = QPointer<WorkerSignals>(signals_),
                          job = std::move(job)]() mutable {
        std::any value;
        std::optional<QString> failure;
        try {
            value = job();
        } catch (...) {
            failure = exception_message(std::current_exception());
        }
        // The end is not emitted here but handed to the GUI thread as two
        // queued steps (an exception escaping a slot in one does not stop the
        // other). Emitted there, it reaches every connection the caller made
        // after run_in_thread returned, even when the job ended first. The
        // steps run on the application object, so that the signal object may
        // go while one of its emits is still on the stack (a nested event
        // loop in a slot).
        post(channel, [&](QObject*) {
            QObject* app = QCoreApplication::instance();
            QMetaObject::invokeMethod(
                app,
                [weak, value = std::move(value), failure = std::move(failure)] {
                    if (weak.isNull()) return;
                    if (failure) {
                        Q_EMIT weak->error(*failure);
                    } else {
                        Q_EMIT weak->result(value);
                    }
                },
                Qt::QueuedConnection);
            QMetaObject::invokeMethod(
                app,
                [weak] {
                    if (weak.isNull()) return;
                    // Released after the emit (also when a slot raised), by a call
                    // queued behind the queued deliveries of this done; not as a
                    // deferred delete, which event loops may run ahead of them.
                    struct ReleaseAfterwards {
                        QPointer<WorkerSignals> p;
                        ~ReleaseAfterwards() {
                            if (p.isNull()) return;
                            QMetaObject::invokeMethod(
                                QCoreApplication::instance(), [p = p] { delete p.data(); },
                                Qt::QueuedConnection);
                        }
                    } release{weak};
                    Q_EMIT weak->done();
                },
                Qt::QueuedConnection);
        });
    });
    return signals_;
}

}  // namespace detail

}  // namespace ostrevan
