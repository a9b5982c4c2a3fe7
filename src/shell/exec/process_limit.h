#pragma once

#include <string_view>

namespace zenlow {

// Whether the head of a command's standard error shows that it ran out of
// processes: it names "fork" together with "resource temporarily
// unavailable" or "cannot fork", in any ASCII letter case. "fork" alone is
// not enough.
bool classify_process_limit(std::string_view stderr_head);

}  // namespace zenlow
