/*
 * Writes compact JSON members into a caller-owned buffer. Each writer starts with
 * begin_json_field, which adds a comma only once the object holds a member, and then appends its
 * value. A revision nests as an object written with a fresh OpenJsonObject on the same buffer.
 */
#include "snapshot/record_fields.h"

#include <charconv>

#include "common/json_escape.h"

namespace zenlow {

void append_u64(std::string& out, std::uint64_t value) {
    // Twenty characters hold the largest 64-bit value, 18446744073709551615, so to_chars always
    // has room and its error is not checked.
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void begin_json_field(OpenJsonObject& object, std::string_view key) {
    if (object.has_field) object.out->push_back(',');
    object.has_field = true;
    append_json_string(*object.out, key);
    object.out->push_back(':');
}

void write_u64_field(OpenJsonObject& object, std::string_view key, std::uint64_t value) {
    begin_json_field(object, key);
    append_u64(*object.out, value);
}

void write_bool_field(OpenJsonObject& object, std::string_view key, bool value) {
    begin_json_field(object, key);
    object.out->append(value ? "true" : "false");
}

void write_string_field(OpenJsonObject& object, std::string_view key, std::string_view value) {
    begin_json_field(object, key);
    append_json_string(*object.out, value);
}

void write_optional_string_field(OpenJsonObject& object, std::string_view key,
                                 const std::optional<std::string>& value) {
    begin_json_field(object, key);
    if (value)
        append_json_string(*object.out, *value);
    else
        object.out->append("null");
}

void write_kind_field(OpenJsonObject& object, EntryKind kind) {
    write_string_field(object, "kind", entry_kind_name(kind));
}

void write_revision_field(OpenJsonObject& object, std::string_view key, const Revision& revision) {
    begin_json_field(object, key);
    object.out->push_back('{');
    // The fresh object keeps the nested first member free of a comma. The outer object's flag was
    // already set by begin_json_field.
    OpenJsonObject inner(*object.out);
    write_kind_field(inner, revision.kind);
    if (revision.content) write_optional_string_field(inner, "content", revision.content);
    // A mode of 0644 is written as 420.
    if (revision.mode) write_u64_field(inner, "mode", *revision.mode);
    if (revision.metadata) write_optional_string_field(inner, "metadata", revision.metadata);
    if (revision.target) write_optional_string_field(inner, "target", revision.target);
    object.out->push_back('}');
}

}  // namespace zenlow
