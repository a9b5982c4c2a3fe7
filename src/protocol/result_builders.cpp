/*
 * Builds protocol result objects one member at a time. Every public builder turns its value into a
 * nlohmann value and passes it to put, which makes the target an object if it is still null and
 * then sets the key. The list builders first fill an array and then store it the same way.
 * put_context_lines_field builds each record with the same helpers, so records follow the same key
 * rules as top-level results.
 */
#include "protocol/result_builders.h"

namespace zenlow {
namespace {

void put(nlohmann::json& object, std::string_view key, nlohmann::json value) {
    // A null target, such as a default-constructed json, becomes an empty object. Any other
    // non-object type makes get_ref throw nlohmann's type_error.
    if (object.is_null()) object = nlohmann::json::object();
    // insert_or_assign: a repeated key takes the new value.
    object.get_ref<nlohmann::json::object_t&>().insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

void put_string_field(nlohmann::json& object, std::string_view key, std::string value) {
    put(object, key, nlohmann::json(std::move(value)));
}

void put_position_field(nlohmann::json& object, std::string_view key, std::uint64_t value) {
    put(object, key, nlohmann::json(value));
}

void put_size_field(nlohmann::json& object, std::string_view key, std::size_t value) {
    // Widened to uint64_t, so the JSON number is unsigned 64-bit whatever the width of size_t.
    put(object, key, nlohmann::json(static_cast<std::uint64_t>(value)));
}

void put_u64_field(nlohmann::json& object, std::string_view key, std::uint64_t value) {
    put(object, key, nlohmann::json(value));
}

void put_optional_u64_field(nlohmann::json& object, std::string_view key, std::optional<std::uint64_t> value) {
    // An empty optional stores JSON null under the key instead of omitting the member.
    put(object, key, value ? nlohmann::json(*value) : nlohmann::json(nullptr));
}

void put_bool_field(nlohmann::json& object, std::string_view key, bool value) {
    put(object, key, nlohmann::json(value));
}

void put_string_list_field(nlohmann::json& object, std::string_view key, std::vector<std::string> values) {
    nlohmann::json list = nlohmann::json::array();
    // The vector is taken by value, so its strings can be moved into the array, which is reserved
    // to its final length first.
    list.get_ref<nlohmann::json::array_t&>().reserve(values.size());
    for (std::string& value : values) list.push_back(std::move(value));
    put(object, key, std::move(list));
}

void put_context_lines_field(nlohmann::json& object, std::string_view key, const std::vector<ContextLine>& lines) {
    nlohmann::json list = nlohmann::json::array();
    for (const ContextLine& line : lines) {
        // Each record is an object with keys "line" and "text", e.g. {"line":12,"text":"foo"}.
        nlohmann::json record = make_result_object();
        put_size_field(record, "line", line.line);
        put_string_field(record, "text", line.text);
        list.push_back(std::move(record));
    }
    put(object, key, std::move(list));
}

}  // namespace zenlow
