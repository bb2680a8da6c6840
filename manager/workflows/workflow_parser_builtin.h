#pragma once

namespace ostrevan::detail {

// JSON text of the built-in node definitions (see the .cpp).
const char* builtin_node_definitions_text();

}  // namespace ostrevan::detail
