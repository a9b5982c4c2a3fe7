// Records over the JSON reader: both forms, the field table, and the plain
// typed reads that field tables name.
#include <limits>

#include "common/json_reader.h"

namespace zenlow {
namespace {

JsonError unpositioned(std::string message) { return JsonError{std::move(message), std::nullopt}; }

// Places an error found after a record closed at the reader's position.
JsonResult<void> at_reader(JsonResult<void> result, const JsonReader& reader) {
    // An error that already has a position keeps it. Only the unpositioned ones, missing field and
    // invalid length, get the reader's position.
    if (!result && !result.error().position) result.error().position = reader.position();
    return result;
}

// An optional field takes JSON null as absent: the null is consumed and the record member is left
// as it was. A required field hands even a null to its own read function.
JsonResult<void> read_field(const JsonField& field, JsonReader& value, void* record) {
    if (field.optional) {
        auto absent = value.read_null_if_present();
        if (!absent) return unexpected(std::move(absent).error());
        if (*absent) return {};
    }
    return field.read(value, record);
}

}  // namespace

JsonResult<std::string> read_json_text(JsonReader& reader) { return reader.read_string(); }

JsonResult<bool> read_json_bool(JsonReader& reader) { return reader.read_bool(); }

JsonResult<std::uint64_t> read_json_u64(JsonReader& reader) {
    return reader.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::size_t> read_json_usize(JsonReader& reader) {
    return reader.read_unsigned(std::numeric_limits<std::size_t>::max(), "usize");
}

JsonResult<std::vector<std::string>> read_json_text_list(JsonReader& reader) {
    return reader.read_list(read_json_text);
}

// Returns the text that skip_value reports for the next value, copied into a new string and not
// interpreted.
JsonResult<std::string> read_json_raw(JsonReader& reader) {
    auto text = reader.skip_value();
    if (!text) return unexpected(std::move(text).error());
    return std::string(*text);
}

// Fields are matched by exact name in a linear scan of the table. A second member with the same
// name, e.g. `a` then `a`, is refused at the second value. The seen flags set here are what
// finish_members checks.
JsonResult<void> JsonRecordFields::member(std::string_view name, JsonReader& value) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name != name) continue;
        if (seen_[i]) return unexpected(value.error_here("duplicate field `" + std::string(name) + "`"));
        seen_[i] = true;
        return read_field(fields_[i], value, record_);
    }
    // Unknown members are skipped whatever their value.
    auto skipped = value.skip_value();
    if (!skipped) return unexpected(std::move(skipped).error());
    return {};
}

// Only the first missing required field in table order is reported, so a record that lacks two
// fields names only the earlier one.
JsonResult<void> JsonRecordFields::finish_members() const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen_[i] && !fields_[i].optional) {
            return unexpected(unpositioned("missing field `" + std::string(fields_[i].name) + "`"));
        }
    }
    return {};
}

JsonResult<void> JsonRecordFields::element(JsonReader& value) {
    // The array form is positional: element i fills fields_[i]. The counter keeps growing past the
    // table so that the real length reaches finish_elements.
    const std::size_t index = elements_++;
    if (index >= fields_.size()) {
        // Counted for the length refusal once the array has ended.
        auto skipped = value.skip_value();
        if (!skipped) return unexpected(std::move(skipped).error());
        return {};
    }
    seen_[index] = true;
    return read_field(fields_[index], value, record_);
}

JsonResult<void> JsonRecordFields::finish_elements() const {
    const std::size_t wanted = fields_.size();
    // With three fields and five elements this reads "invalid length 5, expected 3 elements in
    // sequence". A one-field table takes the singular.
    if (elements_ > wanted) {
        return unexpected(unpositioned("invalid length " + std::to_string(elements_) + ", expected " +
                                       std::to_string(wanted) +
                                       (wanted == 1 ? " element in sequence" : " elements in sequence")));
    }
    // A short array passes only when the shape allows omission and every field from elements_
    // onward is optional. With a, b optional and c required, two elements fail at c. With the flag
    // unset, any short array fails.
    bool tail_optional = shape_.optional_tail_may_be_omitted;
    for (std::size_t i = elements_; i < wanted && tail_optional; ++i) tail_optional = fields_[i].optional;
    if (elements_ < wanted && !tail_optional) {
        return unexpected(unpositioned("invalid length " + std::to_string(elements_) + ", expected " +
                                       std::string(shape_.too_short)));
    }
    return {};
}

JsonResult<void> read_json_record(JsonReader& reader, const JsonRecordShape& shape,
                                  std::span<const JsonField> fields, void* record) {
    // The next value's kind chooses the form: an object is read by member name, an array by
    // position, and any other kind is refused under the shape's name.
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    JsonRecordFields collected(shape, fields, record);
    if (*kind == JsonKind::Object) {
        if (auto opened = reader.begin_object(); !opened) return opened;
        for (;;) {
            auto name = reader.next_member();
            if (!name) return unexpected(std::move(name).error());
            if (!*name) break;
            // An error inside a member returns at once with its own position. The finishing check
            // runs only after the container has closed.
            if (auto read = collected.member(**name, reader); !read) return read;
        }
        return at_reader(collected.finish_members(), reader);
    }
    if (*kind == JsonKind::Array) {
        if (auto opened = reader.begin_array(); !opened) return opened;
        for (;;) {
            auto more = reader.next_element();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) break;
            if (auto read = collected.element(reader); !read) return read;
        }
        return at_reader(collected.finish_elements(), reader);
    }
    return unexpected(reader.invalid_type(shape.name));
}

}  // namespace zenlow
