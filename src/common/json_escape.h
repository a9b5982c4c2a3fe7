#pragma once

#include <string>
#include <string_view>

namespace zenlow {

// Appends `utf8` as a JSON string literal, quotation marks included. Escapes
// `"` and `\`, writes U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n
// \f \r and every other byte below 0x20 as \u00xx (lowercase hex); "/", DEL
// and non-ASCII bytes are copied unchanged. The one escaper of every
// hand-written record (envelope, error object, manifests, journal lines).
// The input must be valid UTF-8; it is not checked here.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace zenlow
