/*
 * Turns JSON text into Json values and back, in the manner of Python's json module: NaN and
 * Infinity are read and written, and floats take the layout of Python's repr. Text passes a UTF-8
 * check, then one recursive descent that gathers the contents of open containers on shared stacks;
 * writing is a recursive walk that appends to a single string. Integers too large for 64 bits
 * travel as binary values with a private subtype, a convention that reader, writer and the truth
 * test must all keep. The small lookup helpers answer a missing key or a wrong type with null or
 * the caller's fallback, so callers need not check the shape first.
 */
#include "manager/app/json.h"

#include "manager/app/files.h"

#include <QFile>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ostrevan {

namespace {

// Tells a binary value holding an integer's decimal text from other binary values, which have no
// JSON form and are written as null.
constexpr std::uint64_t kBigIntegerSubtype = 0x4249;  // "BI"

// ---------------------------------------------------------------- reading

bool valid_utf8(std::string_view s) {
    // The lead byte gives the sequence length and its first payload bits; each continuation byte
    // then adds six more bits to cp.
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The bit patterns alone would admit forms UTF-8 forbids: overlong encodings, surrogates
        // and values above U+10FFFF. The bytes C0 80, for instance, decode to cp 0 with len 2,
        // which is below 0x80 and so refused.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Expects a code point that is no surrogate and at most U+10FFFF; nothing is checked here, so
// parse_string replaces lone surrogates first. U+20AC takes the three-byte branch and becomes E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads one text, once. The text is only viewed, so it must outlive run(), and it must already be
// valid UTF-8, because string bytes are copied without another look.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // On failure the offset is where pos_ stopped, in bytes. For "[1,]" the comma is consumed, a
    // value is wanted, and the ']' found gives "Expecting value at offset 3". Anything but white
    // space after the first value is an error too: "{} x" fails at offset 3.
    std::optional<Json> run(std::string* error) {
        skip_ws();
        Json value;
        if (!parse_value(value, 0)) {
            if (error) *error = error_ + " at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        skip_ws();
        if (pos_ != s_.size()) {
            if (error) *error = "Extra data at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        return value;
    }

private:
    // Each nested container costs several stack frames, so this bound keeps deeply nested input
    // from exhausting the call stack. The outermost value has depth 0; one at depth 2000 is still
    // read, one at 2001 is refused.
    static constexpr int kMaxDepth = 2000;

    // Returns false so that callers can record the reason and leave in one statement. pos_ is left
    // alone, since run() reports it.
    bool fail(const char* why) {
        error_ = why;
        return false;
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Moves on only when the whole word matches. What follows the word is not examined: "truex"
    // yields true, and the x is then refused by whoever expected a delimiter or the end.
    bool consume(std::string_view word) {
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Callers skip white space first, as it is not skipped here. `out` is assigned only once a
    // value has been read completely.
    bool parse_value(Json& out, int depth) {
        if (depth > kMaxDepth) return fail("Nesting too deep");
        if (pos_ >= s_.size()) return fail("Expecting value");
        const char c = s_[pos_];
        switch (c) {
            case '{':
                return parse_object(out, depth);
            case '[':
                return parse_array(out, depth);
            case '"': {
                std::string str;
                if (!parse_string(str)) return false;
                out = std::move(str);
                return true;
            }
            case 't':
                if (consume("true")) {
                    out = true;
                    return true;
                }
                break;
            case 'f':
                if (consume("false")) {
                    out = false;
                    return true;
                }
                break;
            case 'n':
                if (consume("null")) {
                    out = nullptr;
                    return true;
                }
                break;
            // NaN and Infinity are not standard JSON but are what Python writes by default, and
            // python_float_repr produces the same words. "-Infinity" begins with a minus and is
            // handled in parse_number.
            case 'N':
                if (consume("NaN")) {
                    out = std::numeric_limits<double>::quiet_NaN();
                    return true;
                }
                break;
            case 'I':
                if (consume("Infinity")) {
                    out = std::numeric_limits<double>::infinity();
                    return true;
                }
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        }
        return fail("Expecting value");
    }

    // Members and items are gathered on the parser's own stacks and each
    // container is made once at its final size: no growing copies, no key
    // copies, and no room left unused in the many small objects.
    bool parse_object(Json& out, int depth) {
        ++pos_;  // '{'
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            out = Json::object();
            return true;
        }
        // Entries from these marks up belong to this object; those below belong to the containers
        // around it. In {"a":1,"b":[2,3]} the array starts with base 1, pushes 2 and 3, then
        // shrinks the stack back to 1 before it is pushed itself as the second value. Two marks
        // are needed because array items add values without keys.
        const std::size_t base = values_.size();
        const std::size_t key_base = keys_.size();
        while (true) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return fail("Expecting property name enclosed in double quotes");
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("Expecting ':' delimiter");
            ++pos_;
            skip_ws();
            Json value;
            if (!parse_value(value, depth + 1)) return false;
            // Pushed only after the value has been read, so key and value go on together and the
            // i-th key above key_base belongs to the i-th value above base.
            keys_.push_back(std::move(key));
            values_.push_back(std::move(value));
            skip_ws();
            // A comma leads back to the check for an opening quote, so a trailing comma, as in
            // {"a":1,}, is an error.
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                break;
            }
            return fail("Expecting ',' delimiter");
        }
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(values_.size() - base);
        for (std::size_t i = base, k = key_base; i < values_.size(); ++i, ++k) {
            // A repeated key keeps its first place; the last value wins.
            auto [it, fresh] = members.emplace(std::move(keys_[k]), std::move(values_[i]));
            // Moving from the same element again relies on emplace leaving its arguments untouched
            // when the key is already present. {"a":1,"b":2,"a":3} thus gives a = 3, then b = 2.
            if (!fresh) it->second = std::move(values_[i]);
        }
        // Drops the moved-from entries, so the enclosing container finds its own entries on top
        // again. Failure paths skip this, because a failure ends the whole parse.
        values_.resize(base);
        keys_.resize(key_base);
        return true;
    }

    bool parse_array(Json& out, int depth) {
        ++pos_;  // '['
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            out = Json::array();
            return true;
        }
        // Same scheme as in parse_object: items above this mark are this array's, and inner
        // containers have removed theirs by the time they return.
        const std::size_t base = values_.size();
        while (true) {
            skip_ws();
            Json value;
            if (!parse_value(value, depth + 1)) return false;
            values_.push_back(std::move(value));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                break;
            }
            return fail("Expecting ',' delimiter");
        }
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(values_.size() - base);
        for (std::size_t i = base; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
        values_.resize(base);
        return true;
    }

    // Takes exactly four hex digits at pos_, in either case. On failure neither pos_ nor `out` has
    // changed, which lets parse_string try a second escape and step back.
    bool read_hex4(std::uint32_t& out) {
        if (pos_ + 4 > s_.size()) return fail("Invalid \\uXXXX escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_ + i];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return fail("Invalid \\uXXXX escape");
            }
        }
        pos_ += 4;
        out = v;
        return true;
    }

    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            const auto start = pos_;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                // Stops only at bytes that need a decision. Bytes of 0x80 and above pass through
                // as they are, and the whole run is then appended in one go.
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            out.append(s_.data() + start, pos_ - start);
            if (pos_ >= s_.size()) return fail("Unterminated string");
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return fail("Invalid control character in string");
            ++pos_;
            if (pos_ >= s_.size()) return fail("Unterminated string");
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                        const auto save = pos_;
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            // The second escape is no low surrogate, so it is given back and the
                            // outer loop reads it on its own. If its digits were bad, the error is
                            // raised there.
                            pos_ = save;
                        }
                    }
                    // A lone surrogate cannot be stored as UTF-8; it becomes U+FFFD.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("Invalid \\escape");
            }
        }
    }

    // Scans the extent of the number by JSON's grammar first, then converts it. A leading zero
    // ends the integer part, so "012" reads as 0 and the caller stumbles over the "12". A fraction
    // or exponent makes the value a double; without them it stays an integer.
    bool parse_number(Json& out) {
        const auto start = pos_;
        if (s_[pos_] == '-') {
            ++pos_;
            if (consume("Infinity")) {
                out = -std::numeric_limits<double>::infinity();
                return true;
            }
        }
        if (pos_ >= s_.size()) return fail("Expecting value");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            pos_ = start;
            return fail("Expecting value");
        }
        bool is_float = false;
        // The point is taken only when a digit follows. In "1." it stays unread, and the caller
        // reports it as an unexpected character.
        if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
            is_float = true;
            ++pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            // Looks ahead with its own index, so that an exponent without digits, as in "1e+",
            // leaves pos_ at the 'e' and the number stays an integer.
            auto p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
                while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
                pos_ = p;
                is_float = true;
            }
        }
        const std::string_view text = s_.substr(start, pos_ - start);
        if (is_float) {
            // strtod follows the C locale's decimal point; JSON's is always '.'.
            double d = 0.0;
            // Only the error code needs a look: the scan above has already limited `text` to a
            // well-formed number.
            const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
            if (res.ec == std::errc::result_out_of_range) {
                // Python turns overflow into inf and underflow into 0.0.
                const auto e = text.find_first_of("eE");
                const bool tiny = e != std::string_view::npos && text.substr(e + 1, 1) == "-";
                const bool neg = text.front() == '-';
                d = tiny ? (neg ? -0.0 : 0.0)
                         : (neg ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
            }
            out = d;
            return true;
        }
        // Tries the narrowest holder first: 9223372036854775807 fits the signed type,
        // 9223372036854775808 needs the unsigned one, and 18446744073709551616 is kept as text. A
        // negative number below the signed range fails the unsigned attempt because of its minus
        // sign and is kept as text as well.
        std::int64_t i = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), i);
        if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
            out = i;
            return true;
        }
        std::uint64_t u = 0;
        res = std::from_chars(text.data(), text.data() + text.size(), u);
        if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
            out = u;
            return true;
        }
        out = make_big_integer(text);
        return true;
    }

    std::string_view s_;
    // Byte offset of the next unread character. It may equal the size but must not pass it, as
    // substr throws beyond the end.
    std::size_t pos_ = 0;
    std::string error_;
    // Values and keys of the containers being read, innermost last.
    std::vector<Json> values_;
    // Can be shorter than values_, since array items have no key.
    std::vector<std::string> keys_;
};

// ---------------------------------------------------------------- writing

constexpr char kHex[] = "0123456789abcdef";

// Writes one UTF-16 unit as four lower-case hex digits. Higher bits would be lost, so code points
// from 0x10000 up must be split into two units by the caller.
void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    // Runs that need no escape go over whole: byte by byte, the thousands
    // of entries of a listing took most of their writing time here.
    const auto plain = [ensure_ascii](unsigned char c) {
        return c >= 0x20 && c != '"' && c != '\\' && (ensure_ascii ? c < 0x7F : true);
    };
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        // Going round the loop again after a run repeats the end test before s[i] is read below.
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        if (c < 0x80 || !ensure_ascii) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; text reaching here is valid UTF-8 when it
        // came from parse_json or QString, else the byte is replaced.
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            append_u_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            const auto v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out += '"';
}

// Appends to a string it does not own, and keeps references to both the string and the format, so
// both must outlive it.
class Writer {
public:
    Writer(std::string& out, const JsonFormat& f) : out_(out), f_(f) {}

    // `level` is the nesting level of v itself: items inside v are written at level + 1, and its
    // closing bracket returns to `level`. The recursion goes as deep as the value does.
    void write(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null:
                out_ += "null";
                return;
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                out_ += std::to_string(v.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(v.get<std::uint64_t>());
                return;
            case Json::value_t::number_float:
                out_ += python_float_repr(v.get<double>());
                return;
            case Json::value_t::string:
                write_string(out_, v.get_ref<const std::string&>(), f_.ensure_ascii);
                return;
            // The digits go out bare, without quotes, so a big integer is a number again in the
            // text and survives reading and writing unchanged.
            case Json::value_t::binary:
                if (is_big_integer(v)) {
                    out_ += big_integer_text(v);
                } else {
                    out_ += "null";
                }
                return;
            case Json::value_t::array:
                write_array(v, level);
                return;
            case Json::value_t::object:
                write_object(v, level);
                return;
            case Json::value_t::discarded:
                out_ += "null";
                return;
        }
    }

private:
    // Call only with an indent of 0 or more: a negative product would become an enormous size_t.
    // Indent 2 at level 3 gives six spaces; indent 0 gives the line break alone.
    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(f_.indent * level), ' ');
    }

    // Runs before each item, the first included, because the first still needs its own line when
    // indenting. A negative indent keeps everything on one line.
    void separator(bool first, int level) {
        if (!first) out_ += f_.item_separator;
        if (f_.indent >= 0) newline(level);
    }

    void write_array(const Json& v, int level) {
        // Empty containers stay closed up even when indenting, with no line break between the
        // brackets.
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
            separator(first, level + 1);
            first = false;
            write(item, level + 1);
        }
        if (f_.indent >= 0) newline(level);
        out_ += ']';
    }

    void write_object(const Json& v, int level) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        auto member = [&](const std::string& key, const Json& value) {
            separator(first, level + 1);
            first = false;
            write_string(out_, key, f_.ensure_ascii);
            out_ += f_.key_separator;
            write(value, level + 1);
        };
        // Sorts pointers to the keys, so neither keys nor members are copied and the value keeps
        // its own order. Comparison is by bytes, which for UTF-8 is the order of code points.
        if (f_.sort_keys) {
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
            std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return *a < *b; });
            for (const auto* k : keys) member(*k, v.at(*k));
        } else {
            for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
        }
        if (f_.indent >= 0) newline(level);
        out_ += '}';
    }

    std::string& out_;
    const JsonFormat& f_;
};

}  // namespace

// A leading byte order mark is dropped before parsing, so error offsets count from the byte after
// it. `error` may be null and is written only on failure.
std::optional<Json> parse_json(std::string_view text, std::string* error) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!valid_utf8(text)) {
        if (error) *error = "Text is not valid UTF-8";
        return std::nullopt;
    }
    return Parser(text).run(error);
}

std::string dump_json(const Json& value, const JsonFormat& format) {
    std::string out;
    Writer(out, format).write(value, 0);
    return out;
}

// Adds to what `out` already holds instead of replacing it, so a caller can build a larger text
// around the value.
void dump_json_into(std::string& out, const Json& value, const JsonFormat& format) {
    Writer(out, format).write(value, 0);
}

// Stores the characters as given, with no check. Since Writer puts them out verbatim, they must
// form a valid JSON integer, as the text from parse_number does.
Json make_big_integer(std::string_view digits) {
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), kBigIntegerSubtype);
}

// The order matters: get_binary throws on a value of another type, so is_binary has to come first.
bool is_big_integer(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_text(const Json& value) {
    if (!is_big_integer(value)) return {};
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// Takes the shortest digits that read back to the same double from to_chars, then lays them out by
// Python's rules. 123.5 arrives as "1.235e+02": the digits are "1235", the exponent is 2, so three
// digits go before the point. Negative zero keeps its sign and gives "-0.0".
std::string python_float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // Python's limits for the exponent form: 1e15 is written out as 1000000000000000.0, while 1e16
    // becomes 1e+16 and 0.00001 becomes 1e-05.
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int mag = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits, as in Python.
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (exponent >= 0) {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        // No fraction is left, so zeros fill up to the point: 1500.0 has digits "15" and int_len
        // 4, giving "1500" and then ".0". That ending makes the number a float again when it is
        // read back.
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    } else {
        // Exponents from -4 to -1: 0.00012 has digits "12" and exponent -4, hence three zeros
        // after the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

std::optional<Json> read_json_file(const QString& path, std::string* error, qint64 max_bytes) {
    QString why;
    // A negative limit selects the configured one for workflows; 0 is passed on as it is.
    if (max_bytes < 0) max_bytes = file_read_limits().workflow_bytes;
    const std::optional<QByteArray> bytes = read_regular_file(path, max_bytes, &why);
    if (!bytes) {
        if (error) *error = why.toStdString();
        return std::nullopt;
    }
    return parse_json(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())), error);
}

// The pointer leads into `object` and is good only while that value lives and is not modified. A
// value that is not an object gives null, just like a missing key.
const Json* json_find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Nothing is converted: a number under the key yields the fallback, not its text.
QString json_string(const Json& object, std::string_view key, const QString& fallback) {
    const Json* v = json_find(object, key);
    return v && v->is_string() ? qstr(v->get_ref<const std::string&>()) : fallback;
}

bool json_bool(const Json& object, std::string_view key, bool fallback) {
    const Json* v = json_find(object, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

qint64 json_int(const Json& object, std::string_view key, qint64 fallback) {
    const Json* v = json_find(object, key);
    if (!v) return fallback;
    // is_number_integer also holds for unsigned values, hence the second test. Unsigned values go
    // through the range check below; those above the qint64 maximum yield the fallback, and so do
    // floats such as 3.0 and big integers.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        return static_cast<qint64>(v->get<std::uint64_t>());
    }
    return fallback;
}

// Integers are accepted too, and may be rounded beyond 2^53. A big integer is a binary value, not
// a number, and yields the fallback.
double json_double(const Json& object, std::string_view key, double fallback) {
    const Json* v = json_find(object, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

// Strings come without quotes and a lone boolean in Python's spelling. Inside an array or object
// the compact JSON form applies, so there a boolean is lower-case true or false.
QString json_to_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return {};
        case Json::value_t::string:
            return qstr(value.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
        default:
            return qstr(dump_json(value, kJsonCompact));
    }
}

QString json_to_text(const Json* value) {
    return value ? json_to_text(*value) : QString();
}

// A missing key, a null and an empty string all give empty text; use json_find where the
// difference matters.
QString json_field_text(const Json& object, std::string_view key) {
    return json_to_text(json_find(object, key));
}

// Python's notion of truth: null, false, zero, and empty strings, arrays and objects are false.
// Negative zero counts as zero, while NaN is true because it compares unequal to 0.0.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (is_big_integer(value)) return true;  // beyond 64 bits: never zero
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// Takes the result of json_find directly, so a missing key counts as false.
bool truthy(const Json* value) {
    return value && truthy(*value);
}

// Ignores the order of members at every depth, while the order of array items still counts. Equal
// sizes plus finding each key of `a` in `b` is enough, since keys do not repeat within an object.
// Numbers are compared by value, so 1 equals 1.0 here.
bool json_equal_unordered(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal_unordered(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal_unordered(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// Stricter than json_equal_unordered: the types must agree, as 1 and 1.0 give different text, and
// members must stand in the same order.
bool json_written_alike(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects are walked in step, which makes member order count. With the sizes equal,
        // testing one iterator for the end covers both.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !json_written_alike(x.value(), y.value())) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_written_alike(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // 0.0 and -0.0 compare equal but are written differently, so the sign is compared as well.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
}

}  // namespace ostrevan
