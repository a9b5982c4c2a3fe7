#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace zenlow {

// The JSON input of the helper is read by this reader of our own: its refusal
// texts reach the application inside protocol messages, so their wording and
// positions are part of the protocol.

struct JsonPosition {
    std::size_t line = 1;    // counts from 1
    std::size_t column = 0;  // bytes consumed on that line when the fault was found
    bool operator==(const JsonPosition&) const = default;
};

struct JsonError {
    std::string message;
    std::optional<JsonPosition> position;

    // "{message} at line {L} column {C}", or the message alone without a position.
    std::string text() const;
};

template <typename T>
using JsonResult = Expected<T, JsonError>;

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// A JSON number in one of three classes: a non-negative integer that fits 64
// bits, a negative integer that fits 64 bits, and anything else (a fraction,
// an exponent, or an integer beyond 64 bits), held as a double.
struct JsonNumber {
    enum class Class { Unsigned, Negative, Float };
    Class number_class = Class::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0;
};

// Shortest round-trip form, ".0" appended when there is neither "." nor an
// exponent: "1.0", "1000.0", "1.8446744073709552e19", "1e-7".
std::string render_json_float(double value);

// "unknown variant `{value}`, expected one of `a`, `b`, ..."
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names);

// A cursor over one JSON text. Reads go forward only; a failed read leaves the
// reader unusable (the caller returns the error). Nesting is limited to 127
// levels of arrays and objects; the 128th is refused ("recursion limit
// exceeded"). Strings are checked for UTF-8 and unescaped as they are read.
class JsonReader {
public:
    static constexpr int kDepthBudget = 128;

    explicit JsonReader(std::string_view text) : text_(text) {}

    // Skips whitespace and tells the type of the next value without consuming
    // it. End of input is "EOF while parsing a value", a byte that starts no
    // value "expected value".
    JsonResult<JsonKind> peek();

    // Objects: begin_object consumes "{"; next_member then gives each member's
    // name (the reader stands at its value, which the caller must read or
    // skip) and nothing once the closing "}" has been consumed.
    JsonResult<void> begin_object();
    JsonResult<std::optional<std::string>> next_member();

    // Arrays: begin_array consumes "["; next_element answers true when an
    // element follows (the reader stands at it) and false once "]" has been
    // consumed.
    JsonResult<void> begin_array();
    JsonResult<bool> next_element();

    // Checks and skips one whole value; returns its raw text, which a second
    // JsonReader can read again later (members keep their document order).
    JsonResult<std::string_view> skip_value();

    // Only JSON whitespace (space, tab, line feed, carriage return) may follow
    // the document; anything else is "trailing characters".
    JsonResult<void> finish();

    // Typed reads of the next value. A value of another type is refused as
    // "invalid type: {found}, expected {expected}".
    JsonResult<std::string> read_string(std::string_view expected = "a string");
    JsonResult<bool> read_bool(std::string_view expected = "a boolean");
    // A non-negative integer up to `max`. A negative or larger integer is an
    // invalid value, a float or non-number an invalid type.
    JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    JsonResult<JsonNumber> read_number(std::string_view expected = "a number");
    // Consumes a null and answers true; answers false at any other value.
    JsonResult<bool> read_null_if_present();
    // An array whose elements are read one by one by `read_element(reader)`,
    // which returns a JsonResult of the element type.
    template <typename ReadElement>
    auto read_list(ReadElement&& read_element, std::string_view expected = "a sequence") {
        using Element = std::decay_t<decltype(*read_element(*this))>;
        using Result = JsonResult<std::vector<Element>>;
        auto kind = peek();
        if (!kind) return Result(unexpected(std::move(kind).error()));
        if (*kind != JsonKind::Array) return Result(unexpected(invalid_type(expected)));
        if (auto opened = begin_array(); !opened) return Result(unexpected(std::move(opened).error()));
        std::vector<Element> list;
        for (;;) {
            auto more = next_element();
            if (!more) return Result(unexpected(std::move(more).error()));
            if (!*more) break;
            auto element = read_element(*this);
            if (!element) return Result(unexpected(std::move(element).error()));
            list.push_back(std::move(*element));
        }
        return Result(std::move(list));
    }

    // The refusal of the next value as being of the wrong type: describes it
    // ("integer `5`", "floating point `1.0`", "boolean `true`", "string \"a\"",
    // "null", "sequence", "map"), consuming scalars.
    JsonError invalid_type(std::string_view expected);
    // A refusal at the current position.
    JsonError error_here(std::string message) const;
    JsonPosition position() const { return position_at(pos_); }
    JsonPosition position_at(std::size_t offset) const;
    std::size_t offset() const { return pos_; }

private:
    JsonError error_at(std::size_t offset, std::string message) const;
    void skip_whitespace();
    // Spends one level of the nesting budget on entering a container.
    JsonResult<void> enter_container();
    void leave_container();
    // Parses the string at pos_ (its opening quotation mark); unescapes into
    // `out` unless it is null.
    JsonResult<void> parse_string(std::string* out);
    JsonResult<JsonNumber> parse_number();
    JsonResult<void> parse_literal(std::string_view word);
    JsonResult<void> skip_any();
    // next_member, the name unescaped into `name` unless it is null.
    JsonResult<bool> next_member_into(std::string* name);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_budget_ = kDepthBudget;
    // A container's first element or member has no comma before it.
    bool first_in_container_ = false;
};

// Typed reads as plain functions, for json_field below.
JsonResult<std::string> read_json_text(JsonReader& reader);                 // "a string"
JsonResult<bool> read_json_bool(JsonReader& reader);                        // "a boolean"
JsonResult<std::uint64_t> read_json_u64(JsonReader& reader);                // "u64"
JsonResult<std::size_t> read_json_usize(JsonReader& reader);                // "usize"
JsonResult<std::vector<std::string>> read_json_text_list(JsonReader& reader);  // "a sequence" of "a string"
// Any valid JSON value, kept as its raw text (members in document order,
// repeated members kept), for decoding later.
JsonResult<std::string> read_json_raw(JsonReader& reader);

// ---- Records ---------------------------------------------------------------
//
// A record is read from an object (members matched by exact name, unknown ones
// skipped, a repeated known one refused as "duplicate field `x`", then the
// first missing required field in declared order refused as "missing field
// `x`" at the closing bracket) or from an array (elements are the fields in
// declared order, optional ones as null; too few are "invalid length {n},
// expected {too_short}", too many "invalid length {n}, expected {k} elements
// in sequence"). A value of another type is "invalid type: ..., expected
// {name}". Optional fields take null as absent.

struct JsonRecordShape {
    std::string_view name;       // "struct ArtifactPart"
    std::string_view too_short;  // "struct ArtifactPart with 3 elements"
    // Whether the array form may leave off trailing optional fields.
    bool optional_tail_may_be_omitted = false;
};

struct JsonField {
    std::string_view name;
    bool optional = false;
    // Reads the value at `reader` into the record (never called with null for
    // an optional field).
    JsonResult<void> (*read)(JsonReader& reader, void* record) = nullptr;
};

namespace json_detail {
template <typename M>
struct MemberOf;
template <typename R, typename V>
struct MemberOf<V R::*> {
    using Record = R;
    using Value = V;
};
template <typename V>
struct IsOptional : std::false_type {};
template <typename V>
struct IsOptional<std::optional<V>> : std::true_type {};
}  // namespace json_detail

// A field stored in `Member` (a pointer to a data member) and read by `Read`
// (a function JsonReader& -> JsonResult<T>). A std::optional member makes the
// field optional. Example:
//   static constexpr JsonField kFields[] = {
//       json_field<&ArtifactPart::path, read_json_text>("path"),
//       json_field<&ArtifactPart::size, read_json_u64>("size")};
template <auto Member, auto Read>
constexpr JsonField json_field(std::string_view name) {
    using Traits = json_detail::MemberOf<decltype(Member)>;
    return JsonField{name, json_detail::IsOptional<typename Traits::Value>::value,
                     [](JsonReader& reader, void* record) -> JsonResult<void> {
                         auto value = Read(reader);
                         if (!value) return unexpected(std::move(value).error());
                         static_cast<typename Traits::Record*>(record)->*Member = std::move(*value);
                         return {};
                     }};
}

// Collects a record's fields as members or elements arrive, for readers that
// buffer a document's members before they know the record (the request
// decoder). read_json_record drives it over a reader.
class JsonRecordFields {
public:
    JsonRecordFields(const JsonRecordShape& shape, std::span<const JsonField> fields, void* record)
        : shape_(shape), fields_(fields), record_(record) {}

    // A member and its value: read into its field, skipped when the name is
    // unknown, refused when the field was given before.
    JsonResult<void> member(std::string_view name, JsonReader& value);
    // After the last member: the first missing required field. The error has
    // no position; the caller knows where the record closed.
    JsonResult<void> finish_members() const;

    // The next element: read into the next field, or skipped (and counted)
    // when every field has its element.
    JsonResult<void> element(JsonReader& value);
    // Elements the caller skipped itself (beyond every field), for the count.
    void count_skipped_elements(std::size_t count) { elements_ += count; }
    // After the last element: refuses too few or too many (no position).
    JsonResult<void> finish_elements() const;

private:
    const JsonRecordShape& shape_;
    std::span<const JsonField> fields_;
    void* record_;
    std::vector<bool> seen_ = std::vector<bool>(fields_.size());
    std::size_t elements_ = 0;
};

// Reads one record at `reader` into `record` (object or array form).
JsonResult<void> read_json_record(JsonReader& reader, const JsonRecordShape& shape,
                                  std::span<const JsonField> fields, void* record);

template <typename Record>
JsonResult<Record> read_json_record(JsonReader& reader, const JsonRecordShape& shape,
                                    std::span<const JsonField> fields) {
    Record record{};
    auto done = read_json_record(reader, shape, fields, &record);
    if (!done) return unexpected(std::move(done).error());
    return record;
}

// A whole document holding one record, followed by nothing but whitespace.
template <typename Record>
JsonResult<Record> decode_json_record(std::string_view text, const JsonRecordShape& shape,
                                      std::span<const JsonField> fields) {
    JsonReader reader(text);
    auto record = read_json_record<Record>(reader, shape, fields);
    if (!record) return record;
    if (auto end = reader.finish(); !end) return unexpected(std::move(end).error());
    return record;
}

}  // namespace zenlow
