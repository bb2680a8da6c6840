#pragma once

#include <string>

namespace ostrevan::detail {

// JSON text of the built-in node definitions (see the .cpp).
std::string builtin_node_definitions_text();

}  // namespace ostrevan::detail
