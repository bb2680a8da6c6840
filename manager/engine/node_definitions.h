#pragma once

// "The node definitions changed": a ComfyUI install, a rebuild or a custom
// node install announces it, and whoever keeps ComfyUI's node definitions
// (the local API's cache) registers to take them again. The engine stays
// unaware of who listens.

#include <functional>

namespace ostrevan {

// Adds a listener for the rest of the run; it may be called on any thread.
void on_node_definitions_changed(std::function<void()> listener);
// Calls every listener, on the calling thread.
void announce_node_definitions_changed();

}  // namespace ostrevan
