#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenlow {

// Result objects are nlohmann objects: members sorted by key in byte order,
// whatever the order of insertion. Each builder puts one member; a repeated
// key keeps the last value.
inline nlohmann::json make_result_object() { return nlohmann::json::object(); }

// Texts must be valid UTF-8. Pass an rvalue to move a large text in.
void put_string_field(nlohmann::json& object, std::string_view key, std::string value);
void put_position_field(nlohmann::json& object, std::string_view key, std::uint64_t value);
void put_size_field(nlohmann::json& object, std::string_view key, std::size_t value);
void put_u64_field(nlohmann::json& object, std::string_view key, std::uint64_t value);
// Writes null for an absent value; the member is never left out.
void put_optional_u64_field(nlohmann::json& object, std::string_view key, std::optional<std::uint64_t> value);
void put_bool_field(nlohmann::json& object, std::string_view key, bool value);
void put_string_list_field(nlohmann::json& object, std::string_view key, std::vector<std::string> values);

// One line around a grep match.
struct ContextLine {
    std::size_t line = 0;
    std::string text;
};
// An array of {"line":n,"text":s}.
void put_context_lines_field(nlohmann::json& object, std::string_view key, const std::vector<ContextLine>& lines);

}  // namespace zenlow
