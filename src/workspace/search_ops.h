#pragma once

#include <nlohmann/json.hpp>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

// The result objects of list, glob and grep, for the file-operation worker.
//   list: {"entries":[{"kind","mtime_ms","name","size"}]}, "size" left out
//         for directories;
//   glob: {"paths":[...],"truncated":b};
//   grep: {"matches":[{"after","before","column","line","path","text",
//         "text_start_column","text_truncated"}],"truncated":b},
//         "text_start_column" only for a cut line.
MessageResult<nlohmann::json> run_list(int root, const ListRequest& request, const CancelFlag& cancel);
MessageResult<nlohmann::json> run_glob(int root, const GlobRequest& request, const CancelFlag& cancel);
MessageResult<nlohmann::json> run_grep(int root, const GrepRequest& request, const CancelFlag& cancel);

}  // namespace zenlow
