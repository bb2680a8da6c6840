#pragma once

// Background work for the pages: run_in_thread runs a job on a thread of its
// own and brings its result or error back to callbacks on the GUI thread,
// only while the owner that started it still exists and still wants the
// answer. Workers never touch a widget: they post through WorkerSignals or a
// UICallbackBridge, whose posts are dropped once the receiver is gone.

#include "manager/app/line_batch.h"
#include "manager/app/line_feed.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <any>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace ostrevan {

class WorkerSignals;

// The owner protocol. A widget that starts background work may derive from
// this: run_in_thread keeps the job's signal object in _active_signals until
// its done is delivered, and asks _accept_async_callback before delivering a
// late result or error.
class AsyncOwner {
public:
    virtual ~AsyncOwner() = default;
    virtual bool _accept_async_callback() { return true; }
    QList<WorkerSignals*> _active_signals;
};

namespace detail {

// Shared between a QObject on the GUI thread and the workers that post to
// it; the object clears `target` in its destructor, so a post after that is
// dropped instead of touching freed memory.
struct PostChannel {
    std::mutex mutex;
    QObject* target = nullptr;
};

// Opens the channel for `self` and closes it when destroyed.
class PostTarget {
public:
    explicit PostTarget(QObject* self);
    ~PostTarget();
    PostTarget(const PostTarget&) = delete;
    PostTarget& operator=(const PostTarget&) = delete;
    const std::shared_ptr<PostChannel>& channel() const { return channel_; }
    static bool alive(const std::shared_ptr<PostChannel>& channel);

private:
    std::shared_ptr<PostChannel> channel_;
};

using ResultCallback = std::function<void(const std::any&)>;
using ErrorCallback = std::function<void(const QString&)>;

WorkerSignals* start_job(std::function<std::any()> job, ResultCallback on_result, ErrorCallback on_error,
                         QObject* owner);

}  // namespace detail

class WorkerSignals : public QObject {
    Q_OBJECT
public:
    explicit WorkerSignals(QObject* parent = nullptr);

    // Thread-safe emission from a worker; nothing happens once this object
    // is gone. A handle stays valid after the object is destroyed. Lines
    // wait in a queue and reach `lines` in batches, at most one per
    // interval; a result, error, done or stage brings the lines before it
    // first.
    class Handle {
    public:
        void result(std::any value) const;
        void error(const QString& message) const;
        void log(const QString& line) const;
        void done() const;
        void stage(int step, const QString& label, int steps) const;
        bool alive() const;

    private:
        friend class WorkerSignals;
        friend WorkerSignals* detail::start_job(std::function<std::any()>, detail::ResultCallback,
                                                detail::ErrorCallback, QObject*);
        std::shared_ptr<detail::PostChannel> channel_;
        std::shared_ptr<LineBatch> lines_;
    };
    Handle handle() const;
    // Emits the lines still waiting now. A job that run_in_thread started
    // does so for its owner's own WorkerSignals before its result or error,
    // so a page's log shows a run's lines before its end.
    void flush_lines();

Q_SIGNALS:
    void result(const std::any& value);
    void error(const QString& message);
    // The lines logged since the last batch, after a count of those the
    // queue dropped (the oldest) while the GUI thread was behind.
    void lines(const QStringList& lines, qint64 left_out);
    void done();
    void stage(int step, const QString& label, int steps);
    // From a worker's log: a batch waits (this object's own).
    void lines_waiting();

private:
    detail::PostTarget target_;
    LineFeed* feed_;
};

// Posts callables to the GUI thread, in the order they are posted. An
// exception that a callable raises is ignored.
class UICallbackBridge : public QObject {
    Q_OBJECT
public:
    explicit UICallbackBridge(QObject* parent = nullptr);

    // Thread-safe; a post after the bridge is destroyed is dropped.
    class Poster {
    public:
        void operator()(std::function<void()> callable) const;
        bool alive() const;

    private:
        friend class UICallbackBridge;
        std::shared_ptr<detail::PostChannel> channel_;
    };
    Poster poster() const;

Q_SIGNALS:
    void invoke(const std::function<void()>& callable);

private Q_SLOTS:
    void _on_invoke(const std::function<void()>& callable);

private:
    detail::PostTarget target_;
};

// A worker's line callback: its lines wait in `feed`'s queue, and a push
// that asks for a delivery posts one through `post`. Dropped once the feed
// is gone.
std::function<void(const QString&)> feed_writer(LineFeed* feed, const UICallbackBridge::Poster& post);

// False for null or a destroyed Qt object.
inline bool _qt_object_alive(const QPointer<QObject>& object) {
    return !object.isNull();
}

namespace detail {

// The result callback of a job returning R; a job without a value gets one
// without an argument (a parameter of type void cannot be formed).
template <class R>
struct ResultHandler {
    using type = std::function<void(R)>;
};
template <>
struct ResultHandler<void> {
    using type = std::function<void()>;
};

}  // namespace detail

// Runs `func` on a new thread. `on_result` gets its return value, `on_error`
// the message of the exception that ended it; either may be empty, and so
// may `owner`. Call on the GUI thread only. Returns the job's signal object;
// its result (or error) and done are emitted on the GUI thread, so every
// connection made there after this returns gets them, and it lives until
// every delivery of its done has run.
template <class F>
WorkerSignals* run_in_thread(F func, typename detail::ResultHandler<std::invoke_result_t<F>>::type on_result,
                             std::function<void(const QString&)> on_error = {}, QObject* owner = nullptr) {
    using R = std::invoke_result_t<F>;
    std::function<std::any()> job;
    if constexpr (std::is_void_v<R>) {
        job = [f = std::move(func)]() mutable -> std::any {
            f();
            return {};
        };
    } else {
        job = [f = std::move(func)]() mutable -> std::any { return std::any(f()); };
    }
    detail::ResultCallback deliver;
    if (on_result) {
        if constexpr (std::is_void_v<R>) {
            deliver = [cb = std::move(on_result)](const std::any&) { cb(); };
        } else {
            deliver = [cb = std::move(on_result)](const std::any& v) { cb(std::any_cast<const R&>(v)); };
        }
    }
    return detail::start_job(std::move(job), std::move(deliver), std::move(on_error), owner);
}

// Waits until every job that run_in_thread started, and every thread that
// holds a RunningJob, has ended, or until `timeout_ms` passed; true when none
// is left. Called as the program ends, so that no job still runs while the
// statics it uses are being destroyed.
bool wait_for_background_jobs(int timeout_ms);

// Starts a detached thread of our own that counts as a running job for
// wait_for_background_jobs until `body` has returned and what it holds is
// released.
void start_counted_thread(std::function<void()> body);

// The threads run_in_parallel uses when not told: one per core this process
// may run on, less one, which a busy listing leaves to the GUI thread (at
// least one).
std::size_t parallel_threads();

// Calls work(0) ... work(count - 1), spread over up to `threads` threads (0:
// parallel_threads()), the calling thread among them, and returns once every
// call has returned. The threads it adds run at a lower priority than the
// caller. Calls run in no set order; `work` must be safe to run
// concurrently. The first exception a call throws is thrown here, after the
// others have finished.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work,
                     std::size_t threads = 0);

// Without callbacks: fire and forget, or with only an error callback.
template <class F>
WorkerSignals* run_in_thread(F func, std::nullptr_t, std::function<void(const QString&)> on_error = {},
                             QObject* owner = nullptr) {
    return run_in_thread(std::move(func), std::function<void(std::invoke_result_t<F>)>{}, std::move(on_error),
                         owner);
}

}  // namespace ostrevan

Q_DECLARE_METATYPE(std::any)
Q_DECLARE_METATYPE(std::function<void()>)
