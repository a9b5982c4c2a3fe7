#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"
#include "shell/exec/policy.h"
#include "shell/exec/resource_budget.h"

namespace zenlow {

inline constexpr const char* kCgroupBudgetActive = "a per-command process and memory budget is active";
inline constexpr const char* kCgroupBudgetFallback =
    "per-process limits are active; this computer does not provide a per-command memory budget";

// The budget of the most recent start; several starts at once leave the last.
class ResourceBudgetCache {
public:
    void store(ResourceBudget budget);
    std::optional<ResourceBudget> load() const;

private:
    mutable std::mutex mutex_;
    std::optional<ResourceBudget> budget_;
};

// One command's own cgroup: its directory and its cgroup.procs, open for
// writing. Dropping it kills whatever still runs in it and removes it.
class DelegatedCgroup {
public:
    DelegatedCgroup(std::string path, UniqueFd procs) : path_(std::move(path)), procs_(std::move(procs)) {}
    DelegatedCgroup(DelegatedCgroup&& other) noexcept
        : path_(std::exchange(other.path_, std::string())), procs_(std::move(other.procs_)) {}
    DelegatedCgroup& operator=(DelegatedCgroup&& other) noexcept;
    DelegatedCgroup(const DelegatedCgroup&) = delete;
    DelegatedCgroup& operator=(const DelegatedCgroup&) = delete;
    ~DelegatedCgroup();

    const std::string& path() const { return path_; }
    int procs_fd() const { return procs_.get(); }

private:
    void release() noexcept;

    std::string path_;  // empty once moved from
    UniqueFd procs_;
};

// Where the helper's own cgroup is found; tests point both elsewhere.
struct CgroupPaths {
    std::string membership_file = "/proc/self/cgroup";
    std::string hierarchy_root = "/sys/fs/cgroup";
};

// The path after "0::" on the first line of the unified hierarchy, when it
// has no ".." component and does not begin with ".".
std::optional<std::string> cgroup_membership_path(std::string_view proc_self_cgroup);

// "zenlow-{exec id}-{pid}-{n}", n counting the process's cgroups from 1.
std::string next_delegated_cgroup_name(std::string_view exec_id);

// With a memory budget in the policy, a cgroup of the command's own below
// the helper's, holding at most 256 processes and the budget in memory;
// nothing when the budget is off or the machine does not give one (a parent
// that is not cgroup2, controllers not enabled for children). Never fails
// the start: it records which of the two happened in `cache`.
std::optional<DelegatedCgroup> setup_delegated_cgroup(const ValidatedShellPolicy& policy,
                                                      std::string_view exec_id, ResourceBudgetCache& cache,
                                                      const CgroupPaths& paths = {});

// Writes "1" to the cgroup's cgroup.kill; errors are ignored.
void kill_cgroup(const std::string& path);

// kill_cgroup, then up to 20 removals 5 ms apart, given up silently.
void kill_and_remove_cgroup(const std::string& path);

}  // namespace zenlow
