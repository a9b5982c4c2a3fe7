#include "shell/exec/state_dir_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "shell/exec/state_claims.h"
#include "sys/force_remove_tree.h"
#include "sys/pending_removals.h"

namespace zenlow {
namespace {

// Retired names left by an earlier process can be in the way; a few numbers
// further on one is free.
constexpr int kRenameAttempts = 16;

std::atomic<unsigned long long> retired_counter{0};

// Renames `name` beneath the area to a free retired name and claims it. The
// area is reached from the scratch parent without following a link: a
// missing or linked area removes nothing.
std::optional<RetiredTree> retire(const std::string& scratch_parent, std::string_view area, std::string_view name) {
    const UniqueFd scratch(::open(scratch_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!scratch) return std::nullopt;
    UniqueFd area_dir(
        ::openat(scratch.get(), std::string(area).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!area_dir) return std::nullopt;
    const std::string original(name);
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        std::string retired = retired_state_name(name, retired_counter.fetch_add(1) + 1);
        std::optional<StateNameClaim> claim = claim_state_name(scratch_parent, retired);
        if (!claim) continue;
        if (::renameat2(area_dir.get(), original.c_str(), area_dir.get(), retired.c_str(), RENAME_NOREPLACE) == 0) {
            return RetiredTree{std::move(area_dir), std::move(retired),
                               std::make_shared<StateNameClaim>(std::move(*claim))};
        }
        if (errno == ENOENT) return std::nullopt;
        if (errno != EEXIST) break;
    }
    (void)force_remove_tree_at(area_dir.get(), original);
    return std::nullopt;
}

}  // namespace

std::string retired_state_name(std::string_view name, unsigned long long number) {
    return std::string(name) + ".removing-" + std::to_string(::getpid()) + "-" + std::to_string(number);
}

void remove_state_dir_after(const std::string& scratch_parent, std::string_view area, std::string_view name,
                            PendingRemovals& removals) {
    removals.add([&] { return retire(scratch_parent, area, name); });
}

}  // namespace zenlow
