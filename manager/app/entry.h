#pragma once

namespace ostrevan {

// The program's start: data folder, log, exception hooks, environment, then main_window_run.
int entry(int argc, char** argv);

}  // namespace ostrevan
