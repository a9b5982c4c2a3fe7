#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canary/probe_outcome.h"

namespace zenlow {

// The probe script's output (decoded lossily as UTF-8) is cut after each line
// feed; the line feed and one carriage return before it are dropped. A last
// piece without a line feed is a line when it is not empty and keeps its
// carriage return.

// The result lines "PROBE <name> <token>", in line order, as (name, outcome):
// ok, eacces, eperm, enoent, refused, unreach, absent, value:<t> and
// other:<t> are the tokens; any other token becomes Other with the whole
// token. A "PROBE " line without a second space yields nothing.
std::vector<std::pair<std::string, ProbeOutcome>> parse_probe_lines(std::string_view output);

// The lines that do not begin with "PROBE ", empty ones included, in order.
std::vector<std::string> collect_non_probe_lines(std::string_view output);

// The last `count` characters (scalar values, not bytes) of UTF-8 `text`;
// a shorter text comes back whole.
std::string take_last_characters(std::string_view text, std::size_t count);

}  // namespace zenlow
