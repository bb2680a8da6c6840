#pragma once

// The one way the manager starts child processes: arguments as a list (never
// a shell string), no console window on Windows, optionally a session of its
// own on Unix so that a stop reaches the whole group, the null device as
// input, standard error merged into standard output and read line by line,
// and a time-out. Safe to use from any thread: on Unix children are started
// with fork/exec and read with plain pipes, so no event loop is needed.

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ostrevan {

using ProcessEnvironment = QMap<QString, QString>;

// The manager's own environment, as a map.
ProcessEnvironment current_process_environment();

struct ProcessOptions {
    QString program;  // a path or a name looked up in PATH
    QStringList arguments;
    QString working_dir;                            // empty: the manager's own
    std::optional<ProcessEnvironment> environment;  // the child's whole environment; unset: inherit
    bool null_stdin = true;
    bool merge_stderr = true;  // else standard error is discarded
    bool new_session = false;  // Unix: setsid(), so signals reach the group
    // ChildProcess only: the child ends when the manager does, however the
    // manager ends (a parent-death signal on Linux, a job that closes with
    // the manager on Windows). A program meant to outlive the manager leaves
    // it off. Linux sends that signal when the thread that started the
    // child ends, so start such a child from a thread that lasts the whole
    // run (the GUI thread). What run_process runs always ends with the
    // manager.
    bool end_with_manager = false;
    QString output_file;  // ChildProcess only: append output here instead of a pipe
    // A longer line keeps its first bytes (whole characters) and the rest
    // is dropped as it comes: a child's endless line costs no more than
    // this. ChildProcess: 0 keeps lines whole. run_process: 0 means
    // kRunLineChars characters; each line it passes on is cut to a quarter
    // of this many characters and marked (cut_output_line), as the engine's
    // log cuts ComfyUI's lines.
    qsizetype max_line_bytes = 0;
    std::chrono::milliseconds timeout{0};  // run_process only; 0: none
};

struct ProcessResult {
    bool started = false;    // false: the program could not be started (see error)
    int exit_code = -1;      // valid when exited normally
    bool timed_out = false;  // killed at the time-out
    bool cancelled = false;  // killed because the cancel flag was set
    bool crashed = false;    // ended by a signal
    // The last output lines, joined with "\n": whole lines, at most
    // kRunOutputTailChars characters (and the last line at least), so a
    // caller that takes the lines through on_line pays nothing for them.
    QString output;
    qint64 output_lines_left_out = 0;  // earlier lines not kept in `output`
    QString error;                     // why it could not start
    bool ok() const { return started && !timed_out && !cancelled && !crashed && exit_code == 0; }
};

// What run_process keeps of a child's output.
inline constexpr int kRunLineChars = 4000;
inline constexpr qsizetype kRunOutputTailChars = 256 * 1024;

// An output line as it is passed on: within `max_chars` it is unchanged; a
// longer one, or one whose tail the reader dropped (`dropped_bytes`), keeps
// its first `max_chars` characters and ends with
// " … [line cut: <n> bytes in all]" (and its redraw mark after that, when
// it has one: output_lines.h).
QString cut_output_line(QString line, qint64 dropped_bytes, int max_chars);

// Runs a program to its end. Each output line (without its line break, cut
// as max_line_bytes says; one that a lone "\r" ended has the redraw mark of
// output_lines.h) goes to `on_line` on the calling thread as it
// arrives; a caller that needs every line of a long listing parses it there,
// since `output` keeps only the tail. At the time-out or when
// `cancel` becomes true, the child (its group when new_session) is killed.
ProcessResult run_process(const ProcessOptions& options,
                          const std::function<void(const QString&)>& on_line = {},
                          const std::atomic<bool>* cancel = nullptr);

// A long-running child (ComfyUI, the sidecars). Owned by one thread at a
// time; read_line may be called from a reader thread while another thread
// calls the state and stop functions.
class ChildProcess {
public:
    static std::unique_ptr<ChildProcess> start(const ProcessOptions& options, QString* error = nullptr);
    ~ChildProcess();  // does not stop the child

    qint64 pid() const;
    // Blocks until a whole line (without its break; one that a lone "\r"
    // ended has the redraw mark of output_lines.h) or the end of output.
    // Returns false at the end of output. Only when output_file is empty.
    // `cut_bytes` gets how many bytes of the line max_line_bytes dropped.
    bool read_line(QString& line, qint64* cut_bytes = nullptr);
    // Exit code once ended; nothing while it runs. Never blocks.
    std::optional<int> poll();
    // Waits up to `timeout` for the end; the exit code when it ended.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate(bool whole_group = false);  // SIGTERM / TerminateProcess
    void kill(bool whole_group = false);       // SIGKILL

private:
    ChildProcess();
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Starts a process that outlives the manager and is never waited for.
bool start_detached_process(const ProcessOptions& options, qint64* pid = nullptr, QString* error = nullptr);

}  // namespace ostrevan
