#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "snapshot/revision.h"

namespace zenlow {

// One step of a commit. The order of the alternatives is each variant's index,
// which the journal reader accepts in place of its name.
struct DeleteFile {
    std::string path;
    Revision expected;
    bool operator==(const DeleteFile&) const = default;
};
struct DeleteSymlink {
    std::string path;
    Revision expected;
    bool operator==(const DeleteSymlink&) const = default;
};
struct DeleteDirectory {
    std::string path;
    Revision expected;
    bool operator==(const DeleteDirectory&) const = default;
};
struct ModifyFile {
    std::string path;
    Revision expected;
    Revision revision;
    bool operator==(const ModifyFile&) const = default;
};
struct Chmod {
    std::string path;
    Revision expected;
    std::uint32_t mode = 0;
    bool operator==(const Chmod&) const = default;
};
struct ReplaceSymlink {
    std::string path;
    Revision expected;
    std::string target;
    bool operator==(const ReplaceSymlink&) const = default;
};
struct AddFile {
    std::string path;
    Revision revision;
    bool operator==(const AddFile&) const = default;
};
struct AddDirectory {
    std::string path;
    std::uint32_t mode = 0;
    bool operator==(const AddDirectory&) const = default;
};
struct AddSymlink {
    std::string path;
    std::string target;
    bool operator==(const AddSymlink&) const = default;
};
struct FinalizeDirectoryMode {
    std::string path;
    std::uint32_t mode = 0;
    bool operator==(const FinalizeDirectoryMode&) const = default;
};

using Operation = std::variant<DeleteFile, DeleteSymlink, DeleteDirectory, ModifyFile, Chmod, ReplaceSymlink,
                               AddFile, AddDirectory, AddSymlink, FinalizeDirectoryMode>;

inline constexpr std::size_t kOperationKindCount = std::variant_size_v<Operation>;

// "delete_file", "delete_symlink", ... by variant index.
std::string_view operation_name(std::size_t index);

const std::string& operation_path(const Operation& operation);

// Whether the operation brings content of the command's (a file or a link)
// that is parked when it is not applied.
bool operation_carries_content(const Operation& operation);

// The ordered operations of one commit; an operation's position is its index
// in the journal's Outcome records.
using CommitPlan = std::vector<Operation>;

enum class OutcomeResult : std::uint8_t { Applied = 0, Conflict = 1, Unapplied = 2, Error = 3, Parked = 4 };

// "applied", "conflict", "unapplied", "error", "parked".
std::string_view outcome_result_name(OutcomeResult result);

struct PlanRecord {
    std::string exec_id;
    std::string workspace_root;
    std::vector<Operation> operations;
    bool operator==(const PlanRecord&) const = default;
};
struct OutcomeRecord {
    std::uint64_t index = 0;
    OutcomeResult result = OutcomeResult::Applied;
    std::optional<std::string> reason;  // absent with "applied"
    bool operator==(const OutcomeRecord&) const = default;
};
struct TerminalRecord {
    std::uint64_t applied = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t unapplied = 0;
    std::uint64_t parked = 0;
    bool partial = false;
    bool recovered = false;
    bool operator==(const TerminalRecord&) const = default;
};

using JournalRecord = std::variant<PlanRecord, OutcomeRecord, TerminalRecord>;

}  // namespace zenlow
