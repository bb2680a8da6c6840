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

}  // namespace ostrevan
