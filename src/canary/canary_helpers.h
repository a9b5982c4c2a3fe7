#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "canary/probe_outcome.h"
#include "common/response_error.h"

namespace zenlow {

// The probe list and the observation list keep the order of the pushes.
void push_probe_spec(std::vector<ProbeSpec>& probes, ProbeSpec spec);
void push_observation(std::vector<ProbeObservation>& observations, ProbeSpec spec, ProbeOutcome control,
                      ProbeOutcome inside);

// One shell word that the shell takes literally: the text (invalid UTF-8
// replaced by U+FFFD) in single quotes, each single quote written '\''.
std::string quote_for_shell(std::string_view path);

// `path` with its final name replaced by `name`; a path without a final name
// ("/", "", ending in "." or "..") gets `name` appended.
std::string sibling_path(std::string_view path, std::string_view name);

// INTERNAL with the error's text.
ResponseError internal_io_error(int error_number);
// INTERNAL "could not open the canary workspace: {}".
ResponseError canary_workspace_open_error(int error_number);

}  // namespace zenlow
