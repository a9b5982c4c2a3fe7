/*
 * Implements the JsonReader cursor and the wording of its refusals. A caller peeks at the next
 * value, then consumes it with a typed read, skip_value, or the begin_/next_ container calls; each
 * moves pos_ forward over text_. depth_budget_ and first_in_container_ are state shared by every
 * container call: enter_container sets them, next_element and next_member_into consume them, and
 * leave_container resets them. Every error carries a line counted from 1 and a byte column
 * computed from an offset. That offset is often pos_ + 1, so the offending byte counts as
 * consumed. render_json_float and describe_number give the number wording used inside refusals.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "common/json_escape.h"
#include "common/utf8.h"

namespace zenlow {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    }
}

// Returns -1 for a byte that is not a hex digit; read_hex4 turns that into "invalid escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives the wording of a number inside a refusal: a Negative -3 becomes "integer `-3`", and a
// Float 1 becomes "floating point `1.0`" through render_json_float.
std::string describe_number(const JsonNumber& number) {
    switch (number.number_class) {
        case JsonNumber::Class::Unsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
        case JsonNumber::Class::Negative: return "integer `" + std::to_string(number.negative_value) + "`";
        case JsonNumber::Class::Float: break;
    }
    return "floating point `" + render_json_float(number.float_value) + "`";
}

}  // namespace

std::string JsonError::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

std::string render_json_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero keeps its sign, so the text tells -0.0 apart from 0.0.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits and exponent, laid out in decimal when the
    // point falls near the digits, else as d.ddde{exp}.
    char buffer[64];
    // Scientific format without a precision yields the shortest digits that round-trip, e.g.
    // 1234.5 as "1.2345e+03".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    std::size_t at = 0;
    if (scientific[0] == '-') {
        out.push_back('-');
        at = 1;
    }
    const std::size_t e = scientific.find('e');
    std::string digits;
    // Collects the mantissa digits without their point: "1.2345e+03" gives digits "12345" and
    // exponent 3.
    for (std::size_t i = at; i < e; ++i) {
        if (scientific[i] != '.') digits.push_back(scientific[i]);
    }
    int exponent = 0;
    // from_chars takes a leading '-' but not a '+', so a '+' after the 'e' is stepped over first.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.data() + scientific.size(),
                    exponent);
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Whole values with at most 16 integer digits: 1e3 has digits "1" and point 4, giving "1" +
    // "000" + ".0" = "1000.0".
    if (point >= n && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
    return out;
}

// Names are listed in the order given, each in backquotes and separated by ", ". With no names,
// the text ends in "expected one of ".
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names) {
    std::string message = "unknown variant `";
    message += value;
    message += "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += ", ";
        message += '`';
        message += names[i];
        message += '`';
    }
    return message;
}

// ---- Positions and errors ----------------------------------------------------

JsonPosition JsonReader::position_at(std::size_t offset) const {
    // Offsets past the end are clamped to the text's size before counting.
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const void* last_break = memrchr(before.data(), '\n', before.size());
    const std::size_t column =
        last_break == nullptr ? offset : offset - static_cast<std::size_t>(static_cast<const char*>(last_break) - before.data()) - 1;
    return JsonPosition{lines + 1, column};
}

JsonError JsonReader::error_at(std::size_t offset, std::string message) const {
    return JsonError{std::move(message), position_at(offset)};
}

JsonError JsonReader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

void JsonReader::skip_whitespace() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// The budget starts at 128, so the 128th nested opening bracket brings it to 0 and is refused,
// while 127 levels pass.
JsonResult<void> JsonReader::enter_container() {
    // The opening bracket counts as consumed when the limit is met.
    if (--depth_budget_ == 0) return unexpected(error_at(pos_ + 1, "recursion limit exceeded"));
    ++pos_;
    // Tells next_element and next_member_into that no comma precedes the first entry.
    first_in_container_ = true;
    return {};
}

// Once a nested container closes, the enclosing one has just finished an entry, so its next entry
// needs a comma. That is why the flag becomes false here rather than being restored.
void JsonReader::leave_container() {
    ++depth_budget_;
    first_in_container_ = false;
}

// ---- Values ------------------------------------------------------------------

JsonResult<JsonKind> JsonReader::peek() {
    skip_whitespace();
    if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
    // Only the first byte decides the kind. A bad literal such as "nul", or a malformed number, is
    // caught later by parse_literal or parse_number.
    switch (text_[pos_]) {
        case '{': return JsonKind::Object;
        case '[': return JsonKind::Array;
        case '"': return JsonKind::String;
        case 't':
        case 'f': return JsonKind::Boolean;
        case 'n': return JsonKind::Null;
        case '-': return JsonKind::Number;
        default:
            if (is_digit(text_[pos_])) return JsonKind::Number;
            // The column counts the offending byte as consumed, hence pos_ + 1.
            return unexpected(error_at(pos_ + 1, "expected value"));
    }
}

// Matches the word byte by byte from pos_. The caller chose the word from its first byte, so "tru"
// at the end of the text is an EOF error, and "trux" is "expected ident" placed just past the 'x'.
JsonResult<void> JsonReader::parse_literal(std::string_view word) {
    for (const char expected : word) {
        if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
        if (text_[pos_] != expected) return unexpected(error_at(pos_ + 1, "expected ident"));
        ++pos_;
    }
    return {};
}

// Copies runs up to each special byte in bulk, then handles the byte it stopped at. That byte is
// the closing quote, a raw control byte, a non-ASCII sequence checked by utf8_sequence_at, or a
// backslash escape. With out null the string is only validated, as skip_any and skipped member
// names need.
JsonResult<void> JsonReader::parse_string(std::string* out) {
    ++pos_;  // the opening quotation mark
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    for (;;) {
        const char* run = begin + pos_;
        // StopAtNonAscii is true, so every byte of 0x80 or more stops the run and its sequence is
        // validated below instead of being copied unchecked.
        const char* hit = find_json_string_special<true>(run, end);
        if (out != nullptr) out->append(run, static_cast<std::size_t>(hit - run));
        pos_ = static_cast<std::size_t>(hit - begin);
        if (hit == end) return unexpected(error_here("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(*hit);
        if (c == '"') {
            ++pos_;
            return {};
        }
        // Raw control bytes must arrive escaped; a literal tab inside the quotes is refused just
        // past the tab.
        if (c < 0x20) {
            return unexpected(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c >= 0x80) {
            const Utf8Sequence sequence = utf8_sequence_at(reinterpret_cast<const unsigned char*>(hit),
                                                           reinterpret_cast<const unsigned char*>(end));
            // A sequence cut off by the end of the text is reported as EOF at the very end, not as
            // an invalid code point.
            if (sequence.truncated) return unexpected(error_at(text_.size(), "EOF while parsing a string"));
            // A length of 0 marks bytes that form no valid sequence; the error is placed just past
            // their first byte.
            if (sequence.length == 0) return unexpected(error_at(pos_ + 1, "invalid unicode code point"));
            if (out != nullptr) out->append(hit, sequence.length);
            // The whole sequence has been checked and appended as it stands; pos_ jumps past it to
            // start the next run.
            pos_ += sequence.length;
            continue;
        }
        // A backslash escape.
        ++pos_;
        if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a string"));
        // pos_ now stands after the escape letter, so an "invalid escape" below is placed just
        // past that letter.
        const char escape = text_[pos_++];
        char plain = 0;
        switch (escape) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return unexpected(error_here("invalid escape"));
        }
        if (escape != 'u') {
            if (out != nullptr) out->push_back(plain);
            continue;
        }
        // Reads exactly four hex digits, moving pos_ past each one, so an error lands just after
        // the bad digit. Example: "00e9" gives 0xe9.
        auto read_hex4 = [this]() -> JsonResult<std::uint32_t> {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i) {
                if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a string"));
                const int digit = hex_value(text_[pos_++]);
                if (digit < 0) return unexpected(error_here("invalid escape"));
                value = value * 16 + static_cast<std::uint32_t>(digit);
            }
            return value;
        };
        auto unit = read_hex4();
        if (!unit) return unexpected(std::move(unit).error());
        std::uint32_t code_point = *unit;
        // A trailing surrogate, 0xDC00 to 0xDFFF, cannot start a pair and is refused here.
        if (code_point >= 0xdc00 && code_point <= 0xdfff) {
            return unexpected(error_here("lone leading surrogate in hex escape"));
        }
        if (code_point >= 0xd800 && code_point <= 0xdbff) {
            // A leading surrogate must be followed by an escaped trailing one.
            // Anything but `\u` next ends the pair early; an escape that is
            // there but not a trailing surrogate leaves the leading one alone.
            for (const char expected : {'\\', 'u'}) {
                if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a string"));
                if (text_[pos_] != expected) {
                    return unexpected(error_at(pos_ + 1, "unexpected end of hex escape"));
                }
                ++pos_;
            }
            auto low = read_hex4();
            if (!low) return unexpected(std::move(low).error());
            if (*low < 0xdc00 || *low > 0xdfff) {
                return unexpected(error_here("lone leading surrogate in hex escape"));
            }
            code_point = 0x10000 + ((code_point - 0xd800) << 10) + (*low - 0xdc00);
        }
        if (out != nullptr) append_utf8(*out, code_point);
    }
}

// Scans the JSON number grammar once, building the integer part into a 64-bit magnitude, then
// picks a class. A plain integer that fits becomes Unsigned or Negative; anything else is read
// again by from_chars, from the scanned bytes, as a double.
JsonResult<JsonNumber> JsonReader::parse_number() {
    const std::size_t start = pos_;
    // Callers reach here only after peek reported Number, so pos_ is in range and holds '-' or a
    // digit.
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    auto digit_here = [this] { return pos_ < text_.size() && is_digit(text_[pos_]); };
    // A missing digit at the end of the text reads as EOF; elsewhere the column counts the bad
    // byte.
    auto malformed = [this]() -> JsonError {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        return error_at(pos_ + 1, "invalid number");
    };
    if (!digit_here()) return unexpected(malformed());
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero may not be followed by another digit: "01" is refused just past the '1'.
        if (digit_here()) return unexpected(error_at(pos_ + 1, "invalid number"));
    } else {
        while (digit_here()) {
            const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Overflow only moves the value to the Float class; the remaining digits are still
            // scanned. Example: 18446744073709551616 exceeds UINT64_MAX and is read as a double.
            if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
            magnitude = magnitude * 10 + digit;
            ++pos_;
        }
    }
    bool fraction_or_exponent = false;
    bool negative_exponent = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        fraction_or_exponent = true;
        ++pos_;
        if (!digit_here()) return unexpected(malformed());
        while (digit_here()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        fraction_or_exponent = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            negative_exponent = text_[pos_] == '-';
            ++pos_;
        }
        if (!digit_here()) return unexpected(malformed());
        while (digit_here()) ++pos_;
    }

    JsonNumber number;
    if (!fraction_or_exponent && !overflow) {
        if (!negative) {
            number.number_class = JsonNumber::Class::Unsigned;
            number.unsigned_value = magnitude;
            return number;
        }
        // -0 is no integer below zero; like a fraction it is a float.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
            // Negative integers reach down to -2^63: a magnitude of 9223372036854775808 becomes
            // INT64_MIN through the unsigned subtraction, and one more becomes a Float.
            number.number_class = JsonNumber::Class::Negative;
            number.negative_value = static_cast<std::int64_t>(0 - magnitude);
            return number;
        }
    }
    number.number_class = JsonNumber::Class::Float;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // from_chars reads exactly the bytes just scanned, sign included, so anything short of
    // reaching last is "invalid number".
    const auto result = std::from_chars(first, last, number.float_value);
    // negative_exponent tells underflow from overflow: 1e-400 becomes 0.0, -1e-400 becomes -0.0,
    // and 1e400 is "number out of range".
    if (result.ec == std::errc::result_out_of_range) {
        // Too small to hold reads as zero; too large is refused.
        if (!negative_exponent) return unexpected(error_here("number out of range"));
        number.float_value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != last) {
        return unexpected(error_here("invalid number"));
    }
    return number;
}

// Validates one value recursively with the same calls a typed read uses. Nested containers
// therefore spend the same depth budget and fail with the same wording.
JsonResult<void> JsonReader::skip_any() {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    switch (*kind) {
        case JsonKind::Null: return parse_literal("null");
        case JsonKind::Boolean: return parse_literal(text_[pos_] == 't' ? "true" : "false");
        case JsonKind::String: return parse_string(nullptr);
        case JsonKind::Number: {
            auto number = parse_number();
            if (!number) return unexpected(std::move(number).error());
            return {};
        }
        case JsonKind::Array: {
            if (auto opened = begin_array(); !opened) return opened;
            for (;;) {
                auto more = next_element();
                if (!more) return unexpected(std::move(more).error());
                if (!*more) return {};
                if (auto skipped = skip_any(); !skipped) return skipped;
            }
        }
        case JsonKind::Object: {
            if (auto opened = begin_object(); !opened) return opened;
            for (;;) {
                // Member names are checked but not kept.
                auto more = next_member_into(nullptr);
                if (!more) return unexpected(std::move(more).error());
                if (!*more) return {};
                if (auto skipped = skip_any(); !skipped) return skipped;
            }
        }
    }
    return {};
}

// Whitespace is skipped first, so the slice starts at the value's first byte and ends just after
// its last: "  [1, 2]" yields "[1, 2]".
JsonResult<std::string_view> JsonReader::skip_value() {
    skip_whitespace();
    const std::size_t start = pos_;
    if (auto skipped = skip_any(); !skipped) return unexpected(std::move(skipped).error());
    return text_.substr(start, pos_ - start);
}

JsonResult<void> JsonReader::finish() {
    skip_whitespace();
    if (pos_ < text_.size()) return unexpected(error_at(pos_ + 1, "trailing characters"));
    return {};
}

// ---- Containers --------------------------------------------------------------

JsonResult<void> JsonReader::begin_object() {
    // A value of another kind is described by invalid_type, which consumes it if it is a scalar,
    // as "..., expected a map".
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::Object) return unexpected(invalid_type("a map"));
    return enter_container();
}

// Keeps the name given by next_member_into; an empty optional means the closing brace has been
// consumed.
JsonResult<std::optional<std::string>> JsonReader::next_member() {
    std::string name;
    auto more = next_member_into(&name);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) return std::optional<std::string>();
    return std::optional<std::string>(std::move(name));
}

// Checks, in order: end of input, the closing brace, the comma required between members, then the
// key and its colon. It leaves pos_ just after the colon. Example: after {"a":1 the next call
// needs ',' and then reads the key "b".
JsonResult<bool> JsonReader::next_member_into(std::string* name) {
    skip_whitespace();
    if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing an object"));
    if (text_[pos_] == '}') {
        ++pos_;
        leave_container();
        return false;
    }
    if (!first_in_container_) {
        if (text_[pos_] != ',') return unexpected(error_at(pos_ + 1, "expected `,` or `}`"));
        ++pos_;
        skip_whitespace();
        if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
        // A comma right before the brace, as in {"a":1,}, is refused as a trailing comma.
        if (text_[pos_] == '}') return unexpected(error_at(pos_ + 1, "trailing comma"));
    }
    first_in_container_ = false;
    // Keys must be strings: {1:2} is refused just past the '1'.
    if (text_[pos_] != '"') return unexpected(error_at(pos_ + 1, "key must be a string"));
    if (auto parsed = parse_string(name); !parsed) return unexpected(std::move(parsed).error());
    skip_whitespace();
    if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing an object"));
    if (text_[pos_] != ':') return unexpected(error_at(pos_ + 1, "expected `:`"));
    // Only the colon is consumed; whitespace before the value is skipped by the caller's next
    // peek.
    ++pos_;
    return true;
}

JsonResult<void> JsonReader::begin_array() {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::Array) return unexpected(invalid_type("a sequence"));
    return enter_container();
}

// Runs the same checks in the same order as next_member_into, without a key. On true pos_ stands
// before the element; on false it stands just past ']'.
JsonResult<bool> JsonReader::next_element() {
    skip_whitespace();
    if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a list"));
    if (text_[pos_] == ']') {
        ++pos_;
        leave_container();
        return false;
    }
    if (!first_in_container_) {
        if (text_[pos_] != ',') return unexpected(error_at(pos_ + 1, "expected `,` or `]`"));
        ++pos_;
        skip_whitespace();
        if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
        // A comma right before the bracket, as in [1,], is refused as a trailing comma.
        if (text_[pos_] == ']') return unexpected(error_at(pos_ + 1, "trailing comma"));
    }
    first_in_container_ = false;
    return true;
}

// ---- Typed reads -------------------------------------------------------------

JsonError JsonReader::invalid_type(std::string_view expected) {
    auto kind = peek();
    // A parse failure inside the found value is returned in place of the type refusal.
    if (!kind) return std::move(kind).error();
    std::string found;
    switch (*kind) {
        case JsonKind::Null:
            if (auto parsed = parse_literal("null"); !parsed) return std::move(parsed).error();
            found = "null";
            break;
        case JsonKind::Boolean: {
            const bool value = text_[pos_] == 't';
            if (auto parsed = parse_literal(value ? "true" : "false"); !parsed) return std::move(parsed).error();
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case JsonKind::Number: {
            auto number = parse_number();
            if (!number) return std::move(number).error();
            found = describe_number(*number);
            break;
        }
        case JsonKind::String: {
            std::string value;
            if (auto parsed = parse_string(&value); !parsed) return std::move(parsed).error();
            found = "string ";
            // The found string is quoted again through the escaper, so a decoded line feed is
            // shown as \n.
            append_json_string(found, value);
            break;
        }
        case JsonKind::Array:
            found = "sequence";
            ++pos_;  // the bracket counts as consumed
            break;
        case JsonKind::Object:
            found = "map";
            ++pos_;
            break;
    }
    return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::String) return unexpected(invalid_type(expected));
    std::string value;
    if (auto parsed = parse_string(&value); !parsed) return unexpected(std::move(parsed).error());
    return value;
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::Boolean) return unexpected(invalid_type(expected));
    // peek only saw 't' or 'f'; parse_literal still checks the rest of the word.
    const bool value = text_[pos_] == 't';
    if (auto parsed = parse_literal(value ? "true" : "false"); !parsed) return unexpected(std::move(parsed).error());
    return value;
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::Number) return unexpected(invalid_type(expected));
    return parse_number();
}

// An Unsigned value above max, or any Negative, is an invalid value; a Float is an invalid type.
// With max 255, 300 gives "invalid value: integer `300`, expected ..." and 1.5 gives "invalid
// type: floating point `1.5`, expected ...". Both are placed just after the number.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    auto number = read_number(expected);
    if (!number) return unexpected(std::move(number).error());
    switch (number->number_class) {
        case JsonNumber::Class::Unsigned:
            if (number->unsigned_value <= max) return number->unsigned_value;
            // An Unsigned value above max falls through to share the "invalid value" refusal with
            // negative integers.
            [[fallthrough]];
        case JsonNumber::Class::Negative:
            return unexpected(
                error_here("invalid value: " + describe_number(*number) + ", expected " + std::string(expected)));
        case JsonNumber::Class::Float: break;
    }
    return unexpected(
        error_here("invalid type: " + describe_number(*number) + ", expected " + std::string(expected)));
}

JsonResult<bool> JsonReader::read_null_if_present() {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind).error());
    // Any other value is left unconsumed for the caller to read.
    if (*kind != JsonKind::Null) return false;
    if (auto parsed = parse_literal("null"); !parsed) return unexpected(std::move(parsed).error());
    return true;
}

}  // namespace zenlow
