#pragma once

// The manager's self-update: putting a downloaded build in the place of the
// running one by the means of each system, and the replacer at the other end
// of the Windows hand-over. Every rule here works on plain paths and runs on
// any system, so the macOS and Windows rules are tested where we build; only
// the choice of rule, the replacer's copy and the command line are per
// platform (self_update_linux/_mac/_win/_posix.cpp). Failures raise
// std::runtime_error with the text the caller shows.

#include "manager/app/status.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

namespace ostrevan {

// The steps of a replacement at which tests interrupt it.
enum class ReplaceStep {
    Copied,   // the new build stands whole beside the old one, not yet renamed
    Renamed,  // the new build stands at the program's path
};

// What the self-update touches outside its own rules. Tests point the
// executable at a copy, make a move fail and interrupt a replacement;
// empty members mean the real ones.
struct SelfUpdateSeams {
    std::function<QString()> current_executable;                                  // running_executable_path()
    std::function<Status(const QString& from, const QString& to)> move;           // move_path()
    std::function<Status(ReplaceStep step, const QString& path)> step;            // nothing
    std::function<std::error_code(const QString& a, const QString& b)> exchange;  // exchange_paths()
};
SelfUpdateSeams self_update_seams();
void set_self_update_seams(const SelfUpdateSeams& seams);

// The running executable (the program's own file).
QString _current_executable();

// A rename, or across file systems a copy (links kept as links, modes kept)
// and the removal of the source; a failed copy leaves nothing at `to`.
Status move_path(const QString& from, const QString& to);
// Copies a file or a folder tree; links are copied as links, modes kept.
Status copy_keeping_links(const QString& from, const QString& to);

// The local name of a downloaded package: the last part of the address's
// path, or "update_binary" when that is empty or no file name.
QString update_package_name(const QString& url);

// ---- macOS ----
enum class MacPackageKind { DiskImage, ZipArchive, BundleFolder, Unsupported };
// By the suffix, case ignored (".dmg", ".zip", ".app").
MacPackageKind mac_package_kind(const QString& package);
// The executable itself or its nearest parent whose name ends in ".app";
// empty when there is none up to the root.
QString running_bundle_of(const QString& executable);

// The searched folder itself when it is a bundle; else the bundles directly
// in it, or when there are none those at any depth; of these the first with
// the preferred name, else the first found. Links are never taken as bundles.
std::optional<QString> _find_bundled_app(const QString& dir, const QString& preferred_name = {});
// Contents/MacOS/<bundle name without .app>, else the first file there.
QString _resolve_app_executable(const QString& bundle);
// Stages a disk image, zip archive or bundle folder as `candidate.app` in a
// new "bridge_mac_stage_" folder and returns it; the caller removes that
// folder. On failure nothing of the staging remains.
QString _stage_mac_app_from_payload(const QString& package, const QString& preferred_name);
// Puts the staged bundle at `running`; on failure the old bundle stands
// there again and no swap folder remains.
void _swap_app_bundle(const QString& staged, const QString& running);

// Replaces a file in one rename: `source` is copied beside `destination`
// under a hidden temporary name (see replacement_temp_prefix), flushed and
// renamed over it, so the path holds the old or the new file whole at every
// moment, and no backup is made; then `source` is removed, as after a
// move. On failure the temporary goes and the old file and `source` stand
// as they were.
void _simple_replace(const QString& source, const QString& destination);
// ".<name>.update-": the start of the temporary's name beside the program,
// followed by the process id, "-" and a random part.
QString replacement_temp_prefix(const QString& destination);
// Removes, beside the running program, the temporaries of replacements cut
// off by a kill (those of processes that no longer run) and the swap
// folders of an interrupted bundle swap. Returns how many went.
int remove_self_update_leftovers();

// Starts a build detached, with the restart marker, so that it waits for
// the old manager's lock instead of leaving as "already running".
void start_new_build(const QString& program, const QStringList& arguments = {});

// The downloaded package applied by each system's rule.
void _apply_mac(const QString& package);
void _apply_windows(const QString& package);
void _apply_linux(const QString& package);
// The running system's rule (per platform).
void apply_update_package(const QString& package);

// ---- The Windows hand-over and its replacer ----
// The downloaded program's arguments: "--update", "--replace", the path.
QStringList update_handover_arguments(const QString& running_executable);
// The target of a hand-over, or nothing for a normal start: "--update" must
// be there and "--replace" followed by a path (not another option).
std::optional<QString> update_flag_target(const QStringList& arguments);

enum class CopyOutcome { Copied, Busy, Failed };
struct ReplacerSteps {
    // Busy: the old manager still holds the target (a permission error).
    std::function<CopyOutcome(const QString& source, const QString& target, QString* error)> copy;
    std::function<void(std::chrono::milliseconds)> wait;
    std::function<void(const QString& target)> start;
};
struct ReplacerTimings {
    int attempts = 20;
    std::chrono::milliseconds retry_wait{500};
};
// Copies `own` over `target`, retrying while it is busy, then starts the
// target whether or not a copy succeeded. True when the copy succeeded.
bool run_replacer(const QString& own, const QString& target, const ReplacerSteps& steps,
                  const ReplacerTimings& timings = {});

// Per platform: the program file copied over `target` with its metadata,
// in one step that leaves the target whole when it fails.
CopyOutcome copy_program_over(const QString& source, const QString& target, QString* error);
// Per platform: the process's arguments after the program name.
QStringList process_arguments(int argc, char** argv);

// Nothing when the command line holds no hand-over; otherwise runs the
// replacer and gives the exit status (0) that the process ends with.
std::optional<int> handle_update_flag(int argc, char** argv);

}  // namespace ostrevan
