#pragma once

#include <string>
#include <string_view>

#include "commit/commit_context.h"
#include "commit/operation.h"

namespace zenlow {

// The result of one operation. Nothing is changed unless it is Applied; an
// Error stops the commit.
struct ApplyOutcome {
    enum class Kind { Conflict, Unapplied, Error, Applied };
    Kind kind = Kind::Applied;
    std::string reason;  // empty for Applied

    static ApplyOutcome conflict(std::string reason) { return {Kind::Conflict, std::move(reason)}; }
    static ApplyOutcome unapplied(std::string reason) { return {Kind::Unapplied, std::move(reason)}; }
    static ApplyOutcome error(std::string reason) { return {Kind::Error, std::move(reason)}; }
    static ApplyOutcome applied() { return {}; }

    bool operator==(const ApplyOutcome&) const = default;
};

// Carries out one operation on the workspace under the workspace write lock.
// The live entry must still be what the plan expected, else it is left alone
// as a conflict; new content comes from the frozen tree, verified against the
// plan's digest. Every access starts at the root handle and never follows a
// link.
ApplyOutcome apply_operation(const Operation& operation, const CommitContext& context);

// ".zenlow-{purpose}-{pid}-{n}", n from this process's own counter, which
// starts at 1. Purposes: "apply" (file contents), "link".
std::string temporary_entry_name(std::string_view purpose);

}  // namespace zenlow
