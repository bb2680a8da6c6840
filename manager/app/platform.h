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

}  // namespace ostrevan
