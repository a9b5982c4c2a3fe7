#pragma once

#include <string>
#include <string_view>

#include "common/response_error.h"
#include "shell/exec/policy.h"

namespace zenlow {

// Decodes bind_root's "shell" value, given as its raw JSON text with members
// in document order. Object form (unknown members skipped, a repeated member
// refused) or array form, both in the order scratch_parent, allow_network,
// egress_proxy_port, shell, lang, memory_max_bytes, protected_paths. The
// failure is the JSON reader's refusal text without a position; bind_root
// answers it as "invalid shell policy: {}".
MessageResult<ShellPolicy> decode_shell_policy(std::string_view raw);

}  // namespace zenlow
