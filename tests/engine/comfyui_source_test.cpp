/*
 * Checks how loosely typed ComfyUI settings become usable values, using tables of inputs and
 * expected results. The first test feeds single JSON values and plain strings to _coerce_port. The
 * second parses whole settings texts and compares the source, the two ports and the URL that
 * follow from them. The tests share no state, and a failing row prints its input so it can be
 * found in the table.
 */
#include "manager/engine/comfyui_source.h"

#include "tests/support/json_helpers.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrevan {
namespace {

TEST(CoercePort, ReadsNumbersAndNumericTextElseTheDefault) {
    struct Case {
        Json value;
        int expected;
    };
    // The fallback 7 lies below the accepted range, so a rejected value cannot pass for an
    // accepted one. The range is 1024 to 65535 without 49848 to 49850. The fraction goes before
    // the test: 49850.2 becomes 49850 and is refused.
    const Case cases[] = {
        {Json(9000), 9000},
        {Json(1024), 1024},
        {Json(65535), 65535},
        {Json(9000.9), 9000},  // a fraction is cut
        {Json("9001"), 9001},
        {Json("  9002\t"), 9002},  // blanks around it
        {Json("9003.7"), 9003},
        {Json(1023), 7},
        {Json(80), 7},
        {Json(0), 7},
        {Json(-9000), 7},
        {Json(65536), 7},
        {Json(1023.99), 7},
        {Json("abc"), 7},
        {Json(""), 7},
        {Json("90 00"), 7},
        {Json(true), 7},
        {Json(nullptr), 7},
        {Json::array({9000}), 7},
        {Json(std::numeric_limits<double>::quiet_NaN()), 7},
        {Json(std::numeric_limits<double>::infinity()), 7},
        {Json(std::uint64_t(1) << 63), 7},
        {make_big_integer("123456789012345678901234567890"), 7},
        // The manager's own API and sidecar ports.
        {Json(49848), 7},
        {Json("49849"), 7},
        {Json(49850.2), 7},
        {Json(49847), 49847},
        {Json(49851), 49851},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_coerce_port(c.value, 7), c.expected) << dump_json(c.value, kJsonCompact);
    }
    // A QString follows the same rules: outer blanks are dropped, but one stray letter rejects the
    // text as a whole.
    EXPECT_EQ(_coerce_port(QStringLiteral(" 8188 "), 1), 8188);
    EXPECT_EQ(_coerce_port(QStringLiteral("8188x"), 1), 1);
}

TEST(ComfyUISourceSettings, BadValuesReadAsTheDefaults) {
    struct Case {
        const char* settings;
        const char* source;
        int ostrevan_port;
        int local_port;
        const char* url;
    };
    // The source must match exactly, so "Local" reads as "ostrevan". The URL takes the port of the
    // source in effect: with "local" and 9000 it ends in 9000, whatever the other port is.
    const Case cases[] = {
        {"{}", "ostrevan", 8288, 8188, "http://127.0.0.1:8288"},
        {"[1, 2]", "ostrevan", 8288, 8188, "http://127.0.0.1:8288"},
        {R"({"comfyui_source": "local", "local_comfyui_port": 9000})", "local", 8288, 9000,
         "http://127.0.0.1:9000"},
        {R"({"comfyui_source": "Local", "port": 9100})", "ostrevan", 9100, 8188, "http://127.0.0.1:9100"},
        {R"({"comfyui_source": 1, "port": "x", "local_comfyui_port": 70000})", "ostrevan", 8288, 8188,
         "http://127.0.0.1:8288"},
        {R"({"comfyui_source": "local", "port": 80, "local_comfyui_port": "49848"})", "local", 8288, 8188,
         "http://127.0.0.1:8188"},
        {R"({"comfyui_source": "ostrevan", "port": " 8300 "})", "ostrevan", 8300, 8188,
         "http://127.0.0.1:8300"},
    };
    for (const Case& c : cases) {
        const Json settings = test::J(c.settings);
        const ComfyUISourceSettings s = read_comfyui_source_settings(settings);
        EXPECT_EQ(s.source, QString::fromLatin1(c.source)) << c.settings;
        EXPECT_EQ(s.ostrevan_port, c.ostrevan_port) << c.settings;
        EXPECT_EQ(s.local_port, c.local_port) << c.settings;
        EXPECT_EQ(comfyui_url_from_settings(settings), QString::fromLatin1(c.url)) << c.settings;
    }
    EXPECT_EQ(comfyui_source_label(QStringLiteral("local")), QStringLiteral("Local ComfyUI"));
    EXPECT_EQ(comfyui_source_label(QStringLiteral("ostrevan")), QStringLiteral("Ostrevan ComfyUI"));
    // An unknown source gets the same label as the default one.
    EXPECT_EQ(comfyui_source_label(QStringLiteral("other")), QStringLiteral("Ostrevan ComfyUI"));
}

}  // namespace
}  // namespace ostrevan
