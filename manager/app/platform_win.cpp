/*
 * Empty definitions let shared callers link on Windows without platform checks.
 */
#include "manager/app/platform.h"

namespace ostrevan {

void _bring_existing_to_front() {}
void _set_macos_app_name(const QString&, int, char**) {}

void _release_unused_heap() {}
void tune_heap_for_large_documents() {}

}  // namespace ostrevan
