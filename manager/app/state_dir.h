#pragma once

// The folder of the shared state (state.json, the workflow cache, the
// managed engine's record) and the files in it. The choice between
// ~/.ostrevan and the legacy ~/.kelvarro holds for the whole run (per
// context, so that each test has its own).

#include <QString>

namespace ostrevan {

// ~/.ostrevan, or ~/.kelvarro when only that exists.
QString STATE_DIR();
QString STATE_FILE();
QString WORKFLOW_CACHE_DIR();
QString RECRAFT_HISTORY_FILE();
// The record of the ComfyUI the manager started, beside state.json.
QString MANAGED_ENGINE_RECORD_FILE();

// Removes the .workflows.new-* and .workflows.old-* folders that a swap of
// the workflow package leaves beside WORKFLOW_CACHE_DIR when the program is
// killed during it. A kill between the swap's two renames left no package
// in place: first the new tree is put back when it is whole, else the old
// one, and the version of the one put back is recorded. Only for the instance that holds the single-instance
// lock (a running one may be swapping). Returns how many went.
int remove_workflow_swap_leftovers();

}  // namespace ostrevan
