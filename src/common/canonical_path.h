#pragma once

#include <string>
#include <string_view>

#include "common/response_error.h"

namespace zenlow {

// The canonical absolute form of a host path: symbolic links resolved, no "."
// or ".." components. The failure is the system's error text, or
// kNulInFileName for a path holding a NUL byte, which never reaches the call.
MessageResult<std::string> canonical_path(std::string_view path);

}  // namespace zenlow
