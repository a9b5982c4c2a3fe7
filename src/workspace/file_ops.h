#pragma once

#include <string>

#include "common/cancel.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace zenlow {

inline constexpr const char* kInvalidAsynchronousOperation = "invalid asynchronous helper operation";

// The file-operation worker: runs one of the twelve file and artifact
// operations against the bound root's opened directory (borrowed, never
// closed here), watching `flag`, and turns the outcome into the request's
// response. Any other operation fails with "invalid asynchronous helper
// operation". Never fails otherwise.
Response run_file_operation(const std::string& id, Request request, int root_dir, const CancelFlag& flag);

}  // namespace zenlow
