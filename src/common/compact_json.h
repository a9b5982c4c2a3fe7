#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zenlow {

// Appends the value in compact form: no whitespace, object members in key
// order (the value type keeps them sorted by bytes), strings through the
// shared escaper, integers in plain decimal. Values hold valid UTF-8 only.
void append_compact_json(std::string& out, const nlohmann::json& value);

std::string compact_json(const nlohmann::json& value);

}  // namespace zenlow
