#pragma once

// Node definitions documents of a chosen size for the benchmarks: the
// fixture's node types, repeated under new names until there are enough.

#include "manager/app/json.h"

#include <cstddef>
#include <string>

namespace bench {

inline std::string definitions_text(const ostrevan::Json& base, std::size_t types) {
    ostrevan::Json out = ostrevan::Json::object();
    for (std::size_t copy = 0; out.size() < types; ++copy) {
        for (auto it = base.begin(); it != base.end() && out.size() < types; ++it) {
            out[copy == 0 ? it.key() : it.key() + "_" + std::to_string(copy)] = it.value();
        }
    }
    return ostrevan::dump_json(out, ostrevan::kJsonCompact);
}

}  // namespace bench
