#pragma once

// JSON literals in tests: J(R"({...})") parses or fails the test.

#include "manager/app/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrevan::test {

inline Json J(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Json());
}

inline std::string compact(const Json& value) {
    return dump_json(value, kJsonCompact);
}

}  // namespace ostrevan::test
