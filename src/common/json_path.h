#pragma once

#include <string>

#include "common/json_reader.h"

namespace zenlow {

// One path value: a JSON string, escapes decoded, taken byte for byte (empty
// and relative paths included). Any other value is refused with the
// expectation "path string"; end of input is "EOF while parsing a value".
JsonResult<std::string> parse_json_path(JsonReader& reader);

}  // namespace zenlow
