/*
 * Checks the JSON reader and writer against python3, then the object container and the helpers for
 * typed reads, text, truth and equality against results written out by hand. The comparison tests
 * gather their inputs and labels in two parallel lists and hand them to one function. It runs
 * python3 once for the whole batch, then parses and writes each input itself and compares
 * acceptance and output byte for byte. Those tests therefore need a python3 that can be started by
 * name. The object tests vary the member count around 12, so that lookups are checked both with
 * and without an index.
 */
#include "manager/app/json.h"

#include "tests/support/json_helpers.h"
#include "tests/support/test_home.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// GCC 12 at -O3 sees an impossible memcpy size in std::string's
// operator+(const char*, std::string&&) once inlined, which these tests use
// to build texts: a false positive of GCC 12's -Wstringop-overflow (the kind its
// meta-bug 88443 collects). Only this warning is off, and only in this file
// (popped at its end, as the unity build joins files).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace ostrevan {
namespace {

// What python3's json module makes of each input, in one run of python3:
// nothing where it refuses the input, else its four written forms.
using Forms = std::optional<std::vector<std::string>>;
// Returns one entry per input in the same order, which lets the caller pair them by position. If
// python3 fails, the expectations here record it and the list comes back short.
std::vector<Forms> python_forms(const std::vector<QByteArray>& inputs) {
    // The utf-8-sig decoding drops a leading byte order mark, and a decoding error counts as a
    // refusal just like a syntax error. A refusal prints '-', which cannot be mistaken for a
    // result because standard base64 has no such character. With surrogatepass, a lone surrogate
    // that Python accepted can still be written out.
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
    // Base64 keeps line breaks inside an input from splitting it. The leading 'x' keeps an empty
    // input from becoming an empty line, which the script skips: "" is sent as "x", and line[1:]
    // then decodes to no bytes.
    for (const QByteArray& i : inputs) input += 'x' + i.toBase64() + '\n';
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    p.write(input);
    // The script reads to the end of its input before it does anything, so without this close it
    // would wait until the timeout below.
    p.closeWriteChannel();
    // EXPECT is used because ASSERT would need a function that returns void. The caller's size
    // check stops the comparison if results are absent.
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<Forms> out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        // The output ends with a newline, so the split leaves an empty last piece that stands for
        // no input.
        if (line.isEmpty()) continue;
        if (line == "-") {
            out.emplace_back(std::nullopt);
            continue;
        }
        std::vector<std::string> forms;
        // Base64 contains no spaces, so a space separates the four forms without ambiguity.
        for (const QByteArray& part : line.split(' '))
            forms.push_back(QByteArray::fromBase64(part).toStdString());
        out.emplace_back(std::move(forms));
    }
    return out;
}

// Labels must be at least as long as inputs, since both are read with the same index. A failed
// ASSERT leaves this function at once, so later inputs of the batch go unchecked.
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
        // Both sides must accept or both must refuse. The reader's own error text is printed on a
        // mismatch, which explains an input that only Python took.
        ASSERT_EQ(parsed.has_value(), expected.has_value()) << error;
        if (!parsed) continue;
        ASSERT_EQ(expected->size(), 4u);
        // The positions follow the order of the script's list: indented ASCII, indented Unicode,
        // one line with default spacing, then sorted keys without spaces. Reordering either side
        // means reordering the other.
        EXPECT_EQ(dump_json(*parsed, kJsonPretty), (*expected)[0]);
        EXPECT_EQ(dump_json(*parsed, kJsonPrettyUnicode), (*expected)[1]);
        EXPECT_EQ(dump_json(*parsed, kJsonCompact), (*expected)[2]);
        EXPECT_EQ(dump_json(*parsed, kJsonCanonical), (*expected)[3]);
    }
}

TEST(JsonPython, FixturesReadAndWriteLikePython) {
    const QDir dir(test::fixture_path(QString()));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    // A wrong or empty folder would otherwise give an empty batch, and the test would pass without
    // comparing anything.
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
    // The first cases are valid for Python and probe number limits, repeated keys, escapes and a
    // byte order mark; those from the empty text on are refused. Python's float notation changes
    // at set sizes: 1e15 is written 1000000000000000.0 but 1e16 becomes 1e+16, and 0.0001 stays
    // while 0.00001 becomes 1e-05. The integer -0 is written 0, whereas -0.0 keeps its sign, and
    // 1e400 overflows to Infinity.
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

// Objects large enough to be indexed keep Python's rules: a repeated key's
// last value at its first place, members in reading order.
TEST(JsonPython, LargeObjectsWithRepeatedKeysReadLikePython) {
    std::vector<QByteArray> inputs;
    std::vector<std::string> labels;
    // With 11 members the text holds k0 to k10, then k0, k5 and k10 again and "new": 15 written
    // members but 12 distinct keys. So "first again" must come out in first place and "new" last.
    for (const int members : {11, 12, 13, 40, 3000}) {
        QByteArray text = "{";
        for (int i = 0; i < members; ++i)
            text += "\"k" + QByteArray::number(i) + "\": " + QByteArray::number(i) + ", ";
        // Repeats of the first, a middle and the last key, then a new one.
        text += "\"k0\": \"first again\", \"k" + QByteArray::number(members / 2) + "\": [1], \"k" +
                QByteArray::number(members - 1) + "\": {\"z\": 1}, \"new\": null}";
        inputs.push_back(text);
        labels.push_back(std::to_string(members) + " members");
    }
    expect_same_as_python(inputs, labels);
}

// Every way of changing an object keeps each remaining key findable, at
// sizes below, at and above the point where an index is kept.
TEST(Json, ObjectLookupsFollowEveryChange) {
    for (const int members : {0, 1, 11, 12, 13, 50, 2000}) {
        SCOPED_TRACE(members);
        Json o = Json::object();
        std::vector<std::string> expected;
        for (int i = 0; i < members; ++i) {
            o["k" + std::to_string(i)] = i;
            expected.push_back("k" + std::to_string(i));
        }
        // A repeated key keeps its place and takes the new value.
        if (members > 0) o["k0"] = "again";
        // With two or more members k1 exists and keeps its value 1. With none or one, this call
        // adds k1.
        o.emplace("k1", "emplace does not replace");
        if (members > 1) {
            EXPECT_EQ(o["k1"], 1);
        }
        const auto order = [](const Json& j) {
            std::vector<std::string> keys;
            for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
            return keys;
        };
        // For the two smallest sizes the emplace above has added a key that the list lacks, so the
        // list is taken from the object: k1 alone for 0 members, k0 and k1 for 1.
        if (members < 2) expected = order(o);
        ASSERT_EQ(order(o), expected);

        // Removal by key, by iterator and through a copy.
        for (int i = 0; i < members; i += 3) {
            // Every third key goes, starting at the front, so the places of the remaining members
            // shift. An index holding old positions would now lead to the wrong member. Of 11
            // members, k1, k2, k4, k5, k7, k8 and k10 remain.
            const std::string key = "k" + std::to_string(i);
            EXPECT_EQ(o.erase(key), 1u);
            expected.erase(std::find(expected.begin(), expected.end(), key));
        }
        if (o.size() > 2) {
            // The second remaining key is removed through an iterator, which is k2 in the example
            // of 11 members. The list drops the same position to stay in step.
            const auto it = o.find(expected[1]);
            ASSERT_NE(it, o.end());
            o.erase(it);
            expected.erase(expected.begin() + 1);
        }
        EXPECT_EQ(o.erase("absent"), 0u);
        ASSERT_EQ(order(o), expected);

        // The copy must have lookups of its own: adding to it may not show up in the original, and
        // both must still find every remaining key.
        Json copy = o;
        copy["added"] = true;
        for (Json* j : {&o, &copy}) {
            for (const std::string& key : expected) {
                EXPECT_TRUE(j->contains(key)) << key;
                EXPECT_TRUE(j->contains(std::string_view(key))) << key;
                ASSERT_NE(json_find(*j, key), nullptr) << key;
                // Comparing addresses proves that both lookups reach the same stored member, not
                // merely an equal value.
                EXPECT_EQ(&j->at(key), json_find(*j, key));
            }
            // The keys removed in the first loop must stay unfindable, which would catch an index
            // entry left behind by an erase.
            for (int i = 0; i < members; i += 3) EXPECT_FALSE(j->contains("k" + std::to_string(i)));
        }
        EXPECT_FALSE(o.contains("added"));
        EXPECT_TRUE(copy.contains("added"));
        EXPECT_NE(o, copy);
        copy.erase("added");
        EXPECT_EQ(o, copy);

        // Clearing must empty the index as well. A leftover entry for k1 would make the lookup or
        // the insertion after it go to a member that no longer exists.
        o.clear();
        EXPECT_TRUE(o.empty());
        EXPECT_FALSE(o.contains("k1"));
        o["k1"] = 5;
        EXPECT_EQ(json_int(o, "k1"), 5);
    }
}

// Merging and building from ranges go through the same index.
TEST(Json, ObjectsBuiltFromRangesFindTheirKeys) {
    Json a = Json::object();
    Json b = Json::object();
    for (int i = 0; i < 30; ++i) a["a" + std::to_string(i)] = i;
    // Odd numbers give keys that a already has, a1 to a29, and even ones give new keys, b0 to b28.
    // That is 15 of each, so joining both objects makes 30 + 15 = 45 members.
    for (int i = 0; i < 30; ++i) b[(i % 2 ? "a" : "b") + std::to_string(i)] = -i;
    Json merged = a;
    merged.update(b);
    EXPECT_EQ(merged.size(), 45u);
    // An update overwrites shared keys, so a1 turns from 1 to -1. The key a2 is not in b and keeps
    // 2. New keys are added behind the old ones, which leaves a0 first.
    EXPECT_EQ(merged["a1"], -1);
    EXPECT_EQ(merged["a2"], 2);
    EXPECT_EQ(merged["b2"], -2);
    EXPECT_EQ(merged.begin().key(), "a0");

    Json inserted = a;
    inserted.insert(b.begin(), b.end());  // existing keys keep their values
    EXPECT_EQ(inserted.size(), 45u);
    EXPECT_EQ(inserted["a1"], 1);
    EXPECT_EQ(inserted["b28"], -28);

    const Json ranged(a.begin(), a.end());
    EXPECT_EQ(ranged, a);
    EXPECT_EQ(ranged.at("a29"), 29);
    // Thirteen entries lie just past the size of 12 that the other object tests also probe, so
    // conversion from a standard map is checked on an object of indexed size.
    const std::map<std::string, int> m{{"x1", 1},  {"x2", 2},  {"x3", 3}, {"x4", 4}, {"x5", 5},
                                       {"x6", 6},  {"x7", 7},  {"x8", 8}, {"x9", 9}, {"y1", 10},
                                       {"y2", 11}, {"y3", 12}, {"y4", 13}};
    const Json from_map = m;
    EXPECT_EQ(from_map.at("y4"), 13);
    EXPECT_EQ(from_map.at("x1"), 1);
}

// Parsed containers are made at their final size; growing them afterwards,
// reserving room and inserting moved keys keep every member findable.
TEST(Json, ParsedObjectsGrowAndKeepTheirKeys) {
    for (const int members : {1, 11, 12, 13, 50, 2000}) {
        SCOPED_TRACE(members);
        // For one member the text is [{"k0": [0]}, [1, 2, 3]]. The second element lets the growth
        // of a parsed array be checked beside that of the object.
        std::string text = "[{";
        for (int i = 0; i < members; ++i)
            text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [" + std::to_string(i) + "]";
        text += "}, [1, 2, 3]]";
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed);
        // This reference stays valid because the outer array is never resized below; only its two
        // elements grow.
        Json& o = (*parsed)[0];
        ASSERT_EQ(o.size(), static_cast<std::size_t>(members));
        o["added"] = true;
        (*parsed)[1].push_back(4);
        EXPECT_EQ(dump_json((*parsed)[1], kJsonCompact), "[1, 2, 3, 4]");

        // Works on the underlying object type, since reserve, capacity and the pair returned by
        // emplace are checked directly.
        auto& map = o.get_ref<Json::object_t&>();
        // Asks for much more than the current size so that the storage has to grow. With one
        // parsed member and "added" the size is 2, which makes the request 13. The lookups further
        // down must still work afterwards.
        map.reserve(map.size() * 3 + 7);
        EXPECT_GE(map.capacity(), map.size() * 3 + 7);
        std::string key = "moved";
        Json value = "first";
        EXPECT_TRUE(map.emplace(std::move(key), std::move(value)).second);
        // A key already there takes neither the key nor the value given.
        std::string again = "moved";
        Json other = "second";
        EXPECT_FALSE(map.emplace(std::move(again), std::move(other)).second);
        // Reading these strings after std::move is deliberate: a refused emplace must leave its
        // arguments untouched, so both still hold their text.
        EXPECT_EQ(again, "moved");
        EXPECT_EQ(other, "second");
        EXPECT_EQ(o["moved"], "first");

        for (int i = 0; i < members; ++i) {
            const Json* member = json_find(o, "k" + std::to_string(i));
            ASSERT_NE(member, nullptr) << i;
            EXPECT_EQ((*member)[0], i);
        }
        EXPECT_TRUE(o.contains("added"));
        // Reading order comes first, then additions in the order they were made: k0 leads, "added"
        // follows the parsed keys and "moved" is last.
        EXPECT_EQ(std::prev(o.end()).key(), "moved");
        EXPECT_EQ(o.begin().key(), "k0");
    }
}

TEST(Json, BigIntegersSurviveExactly) {
    // The first number is 385 above the largest unsigned 64-bit value, so no built-in integer of
    // that width can hold it, and a double would not promise its digits. The second is exactly
    // that largest value and stays an ordinary unsigned number.
    const auto v = parse_json("{\"max\": 18446744073709552000, \"u\": 18446744073709551615}");
    ASSERT_TRUE(v);
    EXPECT_TRUE(is_big_integer((*v)["max"]));
    EXPECT_EQ(big_integer_text((*v)["max"]), "18446744073709552000");
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ(dump_json(*v, kJsonCompact), "{\"max\": 18446744073709552000, \"u\": 18446744073709551615}");
}

TEST(Json, InvalidUtf8IsRefusedWithAReason) {
    std::string error;
    // C3 opens a two-byte sequence, but 28 is an ordinary '(' and cannot continue it. The later
    // call leaves out the error argument, which is optional.
    EXPECT_FALSE(parse_json("\"\xC3\x28\"", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(parse_json("\"\xED\xA0\x80\""));  // an encoded surrogate
}

TEST(Json, LoneSurrogateEscapesBecomeReplacementCharacters) {
    // The reader differs from Python here, which keeps a lone surrogate in the string. Each one
    // becomes U+FFFD, the bytes EF BF BD, and the x after the second is kept.
    const auto v = parse_json("[\"\\ud800\", \"\\udc00x\"]");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], "\xEF\xBF\xBD");
    EXPECT_EQ((*v)[1], "\xEF\xBF\xBDx");
}

TEST(Json, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    // A reader that recursed once per bracket without a bound could exhaust the stack here. The
    // test needs the call to return, and to return a refusal.
    const std::string deep(100000, '[');
    EXPECT_FALSE(parse_json(deep));
}

TEST(Json, TypedReadsFallBackOnWrongTypes) {
    // Each inner pair starts with a string, so the library builds an object from this list and not
    // an array of arrays.
    const Json o = {{"s", "text"}, {"n", 5}, {"f", 2.5}, {"b", true}, {"u", 18446744073709551615ull}};
    EXPECT_EQ(json_string(o, "s"), "text");
    EXPECT_EQ(json_string(o, "n", QStringLiteral("d")), "d");
    EXPECT_EQ(json_int(o, "n"), 5);
    // A fraction is not cut down to 2, and true further down is not read as 1. The other direction
    // is allowed: the integer 5 can be read as a double.
    EXPECT_EQ(json_int(o, "f", -1), -1);
    EXPECT_EQ(json_int(o, "u", -1), -1);
    EXPECT_EQ(json_int(o, "b", -1), -1);
    EXPECT_DOUBLE_EQ(json_double(o, "n"), 5.0);
    EXPECT_EQ(json_bool(o, "s", true), true);
    // A value that is no object at all gives the fallback, just as a member of the wrong type
    // does.
    EXPECT_EQ(json_bool(Json::array(), "s", false), false);
}

TEST(Json, TextOfScalarsLikePythonStr) {
    // Null is the exception to Python's str, which would give None: here it becomes empty text.
    // Booleans do take Python's capital letter.
    EXPECT_EQ(json_to_text(Json(nullptr)), "");
    EXPECT_EQ(json_to_text(Json(true)), "True");
    EXPECT_EQ(json_to_text(Json(3)), "3");
    EXPECT_EQ(json_to_text(Json(1e16)), "1e+16");
    EXPECT_EQ(json_to_text(Json("x")), "x");
}

// The heap setting the program makes at start (the tests' main makes it
// too): small blocks freed in a burst (a tree being dropped) are merged as
// they go, none held apart for a later pass. The sanitizers bring their own
// allocator.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(JsonHeap, FreedSmallBlocksAreNotHeldForALaterMerge) {
    // All blocks are allocated before the first is freed, so a long run of small free blocks
    // exists at once. The value fsmblks counts the bytes in free blocks that glibc keeps unmerged
    // for quick reuse, and the setting must bring it to zero. It has to be in force before this
    // test starts.
    std::vector<void*> blocks(2000);
    for (void*& b : blocks) b = std::malloc(40);
    for (void* b : blocks) std::free(b);
    EXPECT_EQ(mallinfo2().fsmblks, 0u);
}
#endif

// Python's truth of the values settings and answers carry, as `bool(x)`.
TEST(Json, TruthIsPythons) {
    struct Case {
        const char* json;
        bool truth;
    };
    // Strings count by length and not by content, so "0" and "false" are true. Containers count by
    // size, so [0] is true. The last number is too large for 64 bits and must still count as
    // nonzero.
    const Case cases[] = {
        {"null", false},
        {"false", false},
        {"true", true},
        {"0", false},
        {"-0", false},
        {"7", true},
        {"-1", true},
        {"18446744073709551615", true},
        {"0.0", false},
        {"-0.0", false},
        {"0.5", true},
        {"\"\"", false},
        {"\"0\"", true},
        {"\"false\"", true},
        {"[]", false},
        {"[0]", true},
        {"{}", false},
        {"{\"a\": null}", true},
        {"123456789012345678901234567890", true},
    };
    for (const Case& c : cases) {
        const Json value = test::J(c.json);
        EXPECT_EQ(truthy(value), c.truth) << c.json;
        EXPECT_EQ(truthy(&value), c.truth) << c.json;
    }
    // The cast selects the pointer overload, where a null pointer counts as false. This lets a
    // lookup result be tested without a separate null check.
    EXPECT_FALSE(truthy(static_cast<const Json*>(nullptr)));
}

// The two equalities: the state's readers' (key order aside, 1 == 1.0) and
// the written text's (same order, same kind and sign of number).
TEST(Json, EqualityAsReadAndAsWritten) {
    struct Case {
        const char* a;
        const char* b;
        bool equal_as_read;
        bool written_alike;
    };
    // An array's order matters to both comparisons, an object's key order only to the written one.
    // 0.0 and -0.0 are equal as numbers but are written differently, and the text "1" never equals
    // the number 1.
    const Case cases[] = {
        {R"({"a": 1, "b": [1, 2]})", R"({"a": 1, "b": [1, 2]})", true, true},
        {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true, false},
        {R"([1])", R"([1.0])", true, false},
        {R"({"x": 0.0})", R"({"x": -0.0})", true, false},
        {R"({"x": 1.5})", R"({"x": 1.5})", true, true},
        {R"([1, 2])", R"([2, 1])", false, false},
        {R"({"a": 1})", R"({"a": 1, "b": 2})", false, false},
        {R"({"a": "1"})", R"({"a": 1})", false, false},
        {R"([{"k": [true, null]}])", R"([{"k": [true, null]}])", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_equal_unordered(test::J(c.a), test::J(c.b)), c.equal_as_read) << c.a << " / " << c.b;
        // The swapped call catches a comparison that only checks one side's keys: {"a": 1} is
        // contained in {"a": 1, "b": 2}, yet the two are not equal.
        EXPECT_EQ(json_equal_unordered(test::J(c.b), test::J(c.a)), c.equal_as_read) << c.b << " / " << c.a;
        EXPECT_EQ(json_written_alike(test::J(c.a), test::J(c.b)), c.written_alike) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace ostrevan

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
