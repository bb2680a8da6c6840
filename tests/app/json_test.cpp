#include "manager/app/json.h"

#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace ostrevan {
namespace {

// What python3's json module makes of each input, in one run of python3:
// nothing where it refuses the input, else its four written forms.
using Forms = std::optional<std::vector<std::string>>;
std::vector<Forms> python_forms(const std::vector<QByteArray>& inputs) {
    static const char* script = R"(
import base64, json, sys
for line in sys.stdin.buffer.read().split(b'\n'):
    if not line:
        continue
    data = base64.b64decode(line[1:])
    try:
        value = json.loads(data.decode('utf-8-sig'))
    except Exception:
        print('-')
        continue
    forms = [
        json.dumps(value, indent=2, ensure_ascii=True),
        json.dumps(value, indent=2, ensure_ascii=False),
        json.dumps(value),
        json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False),
    ]
    print(' '.join(base64.b64encode(f.encode('utf-8', 'surrogatepass')).decode() for f in forms))
)";
    QByteArray input;
    for (const QByteArray& i : inputs) input += 'x' + i.toBase64() + '\n';
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<Forms> out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.isEmpty()) continue;
        if (line == "-") {
            out.emplace_back(std::nullopt);
            continue;
        }
        std::vector<std::string> forms;
        for (const QByteArray& part : line.split(' ')) forms.push_back(QByteArray::fromBase64(part).toStdString());
        out.emplace_back(std::move(forms));
    }
    return out;
}

void expect_same_as_python(const std::vector<QByteArray>& inputs, const std::vector<std::string>& labels) {
    const auto expected_all = python_forms(inputs);
    ASSERT_EQ(expected_all.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        const QByteArray& input = inputs[i];
        const Forms& expected = expected_all[i];
        std::string error;
        const auto parsed =
            parse_json(std::string_view(input.constData(), static_cast<std::size_t>(input.size())), &error);
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << error;
        if (!parsed) continue;
        ASSERT_EQ(expected->size(), 4u);
        EXPECT_EQ(dump_json(*parsed, kJsonPretty), (*expected)[0]);
        EXPECT_EQ(dump_json(*parsed, kJsonPrettyUnicode), (*expected)[1]);
        EXPECT_EQ(dump_json(*parsed, kJsonCompact), (*expected)[2]);
        EXPECT_EQ(dump_json(*parsed, kJsonCanonical), (*expected)[3]);
    }
}

TEST(JsonPython, FixturesReadAndWriteLikePython) {
    const QDir dir(test::fixture_path(QString()));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    ASSERT_GE(files.size(), 10);
    std::vector<QByteArray> inputs;
    std::vector<std::string> labels;
    for (const QString& name : files) {
        inputs.push_back(test::fixture_bytes(name));
        labels.push_back(name.toStdString());
    }
    expect_same_as_python(inputs, labels);
}

TEST(JsonPython, EdgeCasesReadAndWriteLikePython) {
    const char* cases[] = {
        "18446744073709551615",
        "[18446744073709552000, -9223372036854775809, 123456789012345678901234567890]",
        "[-9223372036854775808, 9223372036854775807, -0, 0]",
        "[NaN, Infinity, -Infinity]",
        "[1e16, 1e15, 123456789012345678.0, 0.0001, 0.00001, -0.0, 1.5, 0.30000000000000004]",
        "[5e-324, 1.7976931348623157e308, 1e400, -1e400, 1e-400, 1.0E2, 2.5e-5, 100.0]",
        "{\"b\": 1, \"a\": 2, \"b\": 3}",
        "{\"B\": 1, \"a\": 2, \"\xC3\xA9\": 3, \"Z\": {\"y\": [], \"x\": {}}}",
        "\"tab\\tnl\\n quote\\\" back\\\\ slash\\/ \\u0001 \\u007f del\x7f\"",
        "\"\\ud83c\\udfa8 \xF0\x9F\x8E\xA8 \\u00e9 caf\xC3\xA9\"",
        "\xEF\xBB\xBF  {\"bom\": true}  ",
        "[[], {}, [[]], {\"a\": {}}]",
        "",
        "{\"a\": 1,}",
        "[1, 2",
        "{'a': 1}",
        "\"control \x01 char\"",
        "01",
        "1.",
        "[1] x",
        "tru",
        "\"bad \\x escape\"",
    };
    std::vector<QByteArray> inputs;
    std::vector<std::string> labels;
    for (const char* c : cases) {
        inputs.emplace_back(c);
        labels.emplace_back(c);
    }
    expect_same_as_python(inputs, labels);
}

TEST(Json, BigIntegersSurviveExactly) {
    const auto v = parse_json("{\"max\": 18446744073709552000, \"u\": 18446744073709551615}");
    ASSERT_TRUE(v);
    EXPECT_TRUE(is_big_integer((*v)["max"]));
    EXPECT_EQ(big_integer_text((*v)["max"]), "18446744073709552000");
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ(dump_json(*v, kJsonCompact), "{\"max\": 18446744073709552000, \"u\": 18446744073709551615}");
}

TEST(Json, InvalidUtf8IsRefusedWithAReason) {
    std::string error;
    EXPECT_FALSE(parse_json("\"\xC3\x28\"", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(parse_json("\"\xED\xA0\x80\""));  // an encoded surrogate
}

TEST(Json, LoneSurrogateEscapesBecomeReplacementCharacters) {
    const auto v = parse_json("[\"\\ud800\", \"\\udc00x\"]");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], "\xEF\xBF\xBD");
    EXPECT_EQ((*v)[1], "\xEF\xBF\xBDx");
}

TEST(Json, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    const std::string deep(100000, '[');
    EXPECT_FALSE(parse_json(deep));
}

TEST(Json, TypedReadsFallBackOnWrongTypes) {
    const Json o = {{"s", "text"}, {"n", 5}, {"f", 2.5}, {"b", true}, {"u", 18446744073709551615ull}};
    EXPECT_EQ(json_string(o, "s"), "text");
    EXPECT_EQ(json_string(o, "n", QStringLiteral("d")), "d");
    EXPECT_EQ(json_int(o, "n"), 5);
    EXPECT_EQ(json_int(o, "f", -1), -1);
    EXPECT_EQ(json_int(o, "u", -1), -1);
    EXPECT_EQ(json_int(o, "b", -1), -1);
    EXPECT_DOUBLE_EQ(json_double(o, "n"), 5.0);
    EXPECT_EQ(json_bool(o, "s", true), true);
    EXPECT_EQ(json_bool(Json::array(), "s", false), false);
}

TEST(Json, TextOfScalarsLikePythonStr) {
    EXPECT_EQ(json_to_text(Json(nullptr)), "");
    EXPECT_EQ(json_to_text(Json(true)), "True");
    EXPECT_EQ(json_to_text(Json(3)), "3");
    EXPECT_EQ(json_to_text(Json(1e16)), "1e+16");
    EXPECT_EQ(json_to_text(Json("x")), "x");
}

}  // namespace
}  // namespace ostrevan
