#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace zenlow {

// Appends the value in compact form: no whitespace, object members in key
// order (the value type keeps them sorted by bytes), strings through the
// shared escaper, integers in plain decimal. Values hold valid UTF-8 only.
void append_compact_json(std::string& out, const nlohmann::json& value);

std::string compact_json(const nlohmann::json& value);

// About how many bytes the compact form takes (exact for values that need no
// escapes): reserved up front so that a large payload is allocated once and
// never copied while it grows.
std::size_t compact_json_size_hint(const nlohmann::json& value);

}  // namespace zenlow
