#pragma once

// Facilities of one system with no counterpart elsewhere; no-ops where the
// system has none.

#include <QString>

namespace ostrevan {

// Asks a running instance to come to the front (macOS).
void _bring_existing_to_front();
// Gives the process and its bundle the product name (macOS); may replace argv[0].
void _set_macos_app_name(const QString& name, int argc, char** argv);
// Hands heap memory that was freed but kept for reuse back to the system
// (glibc keeps large freed heaps resident; the other systems' allocators
// return it themselves).
void _release_unused_heap();
// Sets the heap up for the large JSON trees the program reads and drops
// (node definitions, long workflows). glibc's fast bins hold freed small
// blocks apart and merge them all in one pass on the next large request;
// for a tree of a few hundred thousand values that pass, and the heap
// handed back and faulted in again after it, make a large document cost
// about twice as much per value as a small one. Without fast bins each
// block is merged as it is freed. Call once, first thing at start.
void tune_heap_for_large_documents();

}  // namespace ostrevan
