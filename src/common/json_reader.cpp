#include "common/json_reader.h"

namespace zenlow {
namespace {
JsonError not_yet() { return JsonError{"not yet implemented", std::nullopt}; }
}  // namespace

std::string JsonError::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

std::string render_json_float(double) { return "0.0"; }
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view>) {
    return "unknown variant `" + std::string(value) + "`";
}

JsonResult<JsonKind> JsonReader::peek() { return unexpected(not_yet()); }
JsonResult<void> JsonReader::begin_object() { return unexpected(not_yet()); }
JsonResult<std::optional<std::string>> JsonReader::next_member() { return unexpected(not_yet()); }
JsonResult<void> JsonReader::begin_array() { return unexpected(not_yet()); }
JsonResult<bool> JsonReader::next_element() { return unexpected(not_yet()); }
JsonResult<std::string_view> JsonReader::skip_value() { return unexpected(not_yet()); }
JsonResult<void> JsonReader::finish() { return unexpected(not_yet()); }
JsonResult<std::string> JsonReader::read_string(std::string_view) { return unexpected(not_yet()); }
JsonResult<bool> JsonReader::read_bool(std::string_view) { return unexpected(not_yet()); }
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t, std::string_view) { return unexpected(not_yet()); }
JsonResult<JsonNumber> JsonReader::read_number(std::string_view) { return unexpected(not_yet()); }
JsonResult<bool> JsonReader::read_null_if_present() { return unexpected(not_yet()); }
JsonError JsonReader::invalid_type(std::string_view) { return not_yet(); }
JsonError JsonReader::error_here(std::string message) const { return JsonError{std::move(message), position()}; }
JsonPosition JsonReader::position_at(std::size_t) const { return {}; }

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
JsonResult<std::string> read_json_raw(JsonReader&) { return unexpected(not_yet()); }

JsonResult<void> JsonRecordFields::member(std::string_view, JsonReader&) { return unexpected(not_yet()); }
JsonResult<void> JsonRecordFields::finish_members() const { return unexpected(not_yet()); }
JsonResult<void> JsonRecordFields::element(JsonReader&) { return unexpected(not_yet()); }
JsonResult<void> JsonRecordFields::finish_elements() const { return unexpected(not_yet()); }
JsonResult<void> read_json_record(JsonReader&, const JsonRecordShape&, std::span<const JsonField>, void*) {
    return unexpected(not_yet());
}

}  // namespace zenlow
