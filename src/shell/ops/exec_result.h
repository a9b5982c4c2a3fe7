#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/exec/exec_outcome.h"

namespace zenlow {

// The exec request's result: cgroup_used, disposition, duration_ms, exec_id,
// exit, output (base64) and truncated; a discarded run adds its reason, a
// frozen run its frozen_handle (given here), changeset summary and side
// table.
nlohmann::json build_exec_result(const ExecOutcome& outcome, const std::string& exec_id,
                                 const std::optional<std::string>& frozen_handle);

}  // namespace zenlow
