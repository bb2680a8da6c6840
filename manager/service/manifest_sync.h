#pragma once

// The start-up merge of the workflows manifest into the shared state: the
// hosted and product-local workflows of the manifest come first, the user's
// own entries saved at the last run follow, and setup keys that the manifest
// leaves blank are filled from the entry saved before.

#include "manager/app/json.h"

#include <QString>
#include <QStringList>

namespace ostrevan {

struct ServiceState;

// The service's built-in workflows root: the `workflows` folder two levels
// above the folder of the program's own files. Unlike the bridge folder it
// consults neither the environment nor the folders above the program.
QString SERVICE_WORKFLOWS_DIR();

// The manifests the merge tries, in order: the extracted workflow package
// (workflows/manifest.json, then manifest.json, in the workflow cache), then
// the built-in workflows root.
QStringList service_manifest_candidates();

// The manifest's workflows as state entries: hosted entries (runtime.kind
// "hosted_api") with source "API", then product-local ones with source
// "OstrevanLocal"; empty without a usable manifest.
Json manifest_state_workflows();

// Merges the manifest into `state.workflows`; replaces the list only when
// the result differs and says whether it did. Does not save.
bool sync_state_workflows_from_manifest(ServiceState& state);

// The merge itself, on a given list (exposed for the table tests).
Json merge_manifest_workflows(const Json& current, const Json& manifest_workflows);

// Absent, null, blank text, empty list or object. Numbers and booleans never are.
bool is_blank_json_value(const Json* value);

}  // namespace ostrevan
