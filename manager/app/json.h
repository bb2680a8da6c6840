#pragma once

// The one place that reads and writes JSON text. Reading follows Python's
// json.load (the host plug-ins and earlier tools wrote our files with it);
// writing produces the exact forms those files use, so a file we rewrite
// differs from the Python-written one only where its values changed.

#include "manager/app/json_object_map.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace ostrevan {

// Objects keep their members in insertion order and find a key in constant time.
using Json = nlohmann::basic_json<IndexedObjectMap>;

struct JsonFormat {
    int indent = -1;           // < 0: one line
    bool ensure_ascii = true;  // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
    std::string_view item_separator = ", ";
    std::string_view key_separator = ": ";
    bool sort_keys = false;  // by Unicode code point, at every level
};

// Indent 2, ASCII escapes: settings, state, workflow cache.
inline constexpr JsonFormat kJsonPretty{2, true, ",", ": ", false};
// Indent 2, non-ASCII kept: mapping sidecars, catalog copies.
inline constexpr JsonFormat kJsonPrettyUnicode{2, false, ",", ": ", false};
// One line with ", " and ": ", ASCII escapes: HTTP bodies (Python's json.dumps default).
inline constexpr JsonFormat kJsonCompact{-1, true, ", ", ": ", false};
// No whitespace, sorted keys: canonical form for fingerprints.
inline constexpr JsonFormat kJsonCanonical{-1, false, ",", ":", true};

// Parses like json.loads: an optional UTF-8 byte-order mark, NaN, Infinity
// and -Infinity, integers of any length kept exactly, and for a duplicate key
// the last value at the first key's place. Returns nothing on bad input and
// puts a short reason into `error` when given.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// Writes like json.dumps with the given format; floats as Python's repr.
std::string dump_json(const Json& value, const JsonFormat& format = kJsonPretty);
// dump_json appending to `out`.
void dump_json_into(std::string& out, const Json& value, const JsonFormat& format = kJsonPretty);

// Integers beyond 64 bits have no native slot in Json; they are kept as their
// decimal digits and written back unchanged.
Json make_big_integer(std::string_view digits);
bool is_big_integer(const Json& value);
std::string big_integer_text(const Json& value);

// Python's repr() of a float.
std::string python_float_repr(double value);

// Reads a whole file and parses it; nothing when it is missing or unusable.
// Only a regular file of at most `max_bytes` is read (read_regular_file);
// below 0, the limit of workflow files (file_read_limits()), the largest of
// the documents read.
std::optional<Json> read_json_file(const QString& path, std::string* error = nullptr, qint64 max_bytes = -1);

// Boundary conversions between the program's text and JSON's UTF-8.
inline QString qstr(const std::string& utf8) {
    return QString::fromStdString(utf8);
}
inline std::string u8(const QString& text) {
    return text.toStdString();
}

// Typed reads with a default for absent or wrongly typed values.
QString json_string(const Json& object, std::string_view key, const QString& fallback = {});
bool json_bool(const Json& object, std::string_view key, bool fallback = false);
qint64 json_int(const Json& object, std::string_view key, qint64 fallback = 0);
double json_double(const Json& object, std::string_view key, double fallback = 0.0);
const Json* json_find(const Json& object, std::string_view key);

// Python's str() of a JSON scalar ("" for null, "True"/"False", numbers as
// repr); containers give their compact JSON text.
QString json_to_text(const Json& value);
// The same of an optional value or member: "" when it is absent.
QString json_to_text(const Json* value);
QString json_field_text(const Json& object, std::string_view key);

// Python's truth of a JSON value: false for null, false, zero and empty
// text, lists and objects; true for anything else. An absent value is false.
bool truthy(const Json& value);
bool truthy(const Json* value);

// Two kinds of equality. As the state's readers see it (Python's ==):
// objects compare without regard to key order, 1 equals 1.0.
bool json_equal_unordered(const Json& a, const Json& b);
// Written alike: the same keys in the same order and numbers of the same
// kind and sign (JSON's own == takes 1 for 1.0 and 0.0 for -0.0, which
// dump differently).
bool json_written_alike(const Json& a, const Json& b);

}  // namespace ostrevan
