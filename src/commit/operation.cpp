/*
 * Maps operation variant indices and outcome results to the names the journal writes, and answers
 * two questions about an operation: its path, and whether it brings content.
 */
#include "commit/operation.h"

#include <array>

namespace zenlow {
namespace {

// Must follow the order of the Operation alternatives, since operation_name indexes it by variant
// index; at() throws std::out_of_range for an index past the end.
constexpr std::array<std::string_view, kOperationKindCount> kOperationNames = {
    "delete_file", "delete_symlink", "delete_directory", "modify_file", "chmod",
    "replace_symlink", "add_file", "add_directory", "add_symlink", "finalize_directory_mode",
};

// Follows the OutcomeResult values 0 to 4 in order.
constexpr std::array<std::string_view, 5> kOutcomeNames = {"applied", "conflict", "unapplied", "error", "parked"};

}  // namespace

std::string_view operation_name(std::size_t index) { return kOperationNames.at(index); }

const std::string& operation_path(const Operation& operation) {
    // Every alternative has a `path` member, so one generic lambda serves all kinds.
    return std::visit([](const auto& op) -> const std::string& { return op.path; }, operation);
}

// True for exactly four kinds: modify file, replace symlink, add file and add symlink.
bool operation_carries_content(const Operation& operation) {
    return std::holds_alternative<ModifyFile>(operation) || std::holds_alternative<ReplaceSymlink>(operation) ||
           std::holds_alternative<AddFile>(operation) || std::holds_alternative<AddSymlink>(operation);
}

std::string_view outcome_result_name(OutcomeResult result) {
    return kOutcomeNames.at(static_cast<std::size_t>(result));
}

}  // namespace zenlow
