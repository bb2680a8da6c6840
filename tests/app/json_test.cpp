#include "manager/app/json.h"

#include <gtest/gtest.h>

namespace ostrevan {
TEST(Json, Smoke) { EXPECT_EQ(dump_json(*parse_json("[1,2]"), kJsonCompact), "[1, 2]"); }
}
