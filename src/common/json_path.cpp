/*
 * Reads one path value as a JSON string through JsonReader::read_string.
 */
#include "common/json_path.h"

namespace zenlow {

JsonResult<std::string> parse_json_path(JsonReader& reader) { return reader.read_string("path string"); }

}  // namespace zenlow
