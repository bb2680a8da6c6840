#pragma once

#include <QString>

namespace ostrevan {

// Test hook: once the window is shown, restart once.
inline constexpr const char* TEST_RESTART_ENV = "OSTREVAN_TEST_RESTART_ONCE";
// Test hook: apply the manager update that the start-up check finds, with a
// short countdown.
inline constexpr const char* TEST_UPDATE_ENV = "OSTREVAN_TEST_UPDATE_ONCE";
// Benchmark hook: once the window is shown, open every page in turn, as a
// click in the sidebar does, and log "Visited every page".
inline constexpr const char* TEST_VISIT_PAGES_ENV = "OSTREVAN_TEST_VISIT_PAGES";
// Benchmark hook: the longest GUI stretch after showing is watched for this
// many seconds instead of 10.
inline constexpr const char* TEST_WATCH_GUI_ENV = "OSTREVAN_TEST_WATCH_GUI_SECONDS";
// Benchmark hook: stretches in the first this many milliseconds after
// showing are not counted (the start's own work), only those after.
inline constexpr const char* TEST_WATCH_GUI_AFTER_ENV = "OSTREVAN_TEST_WATCH_GUI_AFTER_MS";

// Runs the user interface and gives the process's exit status: 0 when another
// instance holds the lock, 1 when the main window cannot be built, else the
// event loop's result.
int run_manager(int& argc, char** argv);

// Starts a new manager process and quits this one.
void _restart_manager();

// Test hook: the start-up boxes are written to this file (title, a line
// break, the text, a blank line) instead of being shown.
inline constexpr const char* TEST_STARTUP_BOX_LOG_ENV = "OSTREVAN_TEST_STARTUP_BOX_LOG";

// Shows `line` (what was printed on standard output) in an error box
// before the program ends, when a screen can show one; makes the
// application object for it when none exists yet.
void _show_cannot_start_box(int& argc, char** argv, const QString& line);

QString fatal_startup_text(const QString& diag_path);
void _show_fatal_startup_message(const QString& error_text);

}  // namespace ostrevan
