/*
 * Tunes and trims the heap through glibc's own malloc controls; with another C library every
 * function here does nothing.
 */
#include "manager/app/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrevan {

void _bring_existing_to_front() {}
void _set_macos_app_name(const QString&, int, char**) {}

void _release_unused_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void tune_heap_for_large_documents() {
#if defined(__GLIBC__)
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace ostrevan
