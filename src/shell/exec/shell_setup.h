#pragma once

#include <memory>
#include <string>
#include <variant>

namespace zenlow {

// The checked shell policy of a bound workspace; defined with the policy.
struct ValidatedShellPolicy;

// What a bound workspace allows of shell commands, in this order:
// no "shell" member; a policy that validation refused (with its reason); a
// validated policy.
struct ShellNotConfigured {};
struct ShellUnavailable {
    std::string reason;
};
struct ShellReady {
    std::shared_ptr<const ValidatedShellPolicy> policy;
};
using ShellSetup = std::variant<ShellNotConfigured, ShellUnavailable, ShellReady>;

inline bool shell_setup_is_ready(const ShellSetup& setup) { return std::holds_alternative<ShellReady>(setup); }

}  // namespace zenlow
