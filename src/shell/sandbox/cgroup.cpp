/*
 * Creates a per-exec cgroup v2 child under the helper's own cgroup, caps its task count and
 * memory, and keeps an open cgroup.procs descriptor with it. setup_delegated_cgroup records in a
 * ResourceBudgetCache whether the cap applies. DelegatedCgroup owns the directory and kills its
 * processes and removes it when it is released, assigned over or destroyed.
 */
#include "shell/sandbox/cgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/path_components.h"

namespace zenlow {
namespace {

// Starts at 1 and is shared by all threads, so names made in one process never repeat a number.
std::atomic<std::uint64_t> cgroup_counter{1};

std::optional<std::string> read_cgroup_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // An interrupted read is retried; any other error gives no text, and end of file returns
        // everything read so far.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Control files exist only on cgroupfs: opening without O_CREAT never makes
// an ordinary file where the hierarchy is not mounted.
bool write_control_file(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool is_cgroup2(const std::string& path) {
    struct statfs status {};
    return ::statfs(path.c_str(), &status) == 0 && status.f_type == CGROUP2_SUPER_MAGIC;
}

std::optional<DelegatedCgroup> make_cgroup(const ValidatedShellPolicy& policy, std::string_view exec_id,
                                           const CgroupPaths& paths) {
    // Without a memory limit in the policy no cgroup is made, and the budget falls back.
    if (!policy.memory_max_bytes) return std::nullopt;
    const auto listing = read_cgroup_file(paths.membership_file);
    if (!listing) return std::nullopt;
    const auto membership = cgroup_membership_path(*listing);
    if (!membership) return std::nullopt;
    std::string_view relative = *membership;
    // For "0::/user.slice/app" the parent is the hierarchy root joined with "user.slice/app"; a
    // bare "/" gives the root itself.
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    const std::string parent =
        relative.empty() ? paths.hierarchy_root : join_path(paths.hierarchy_root, relative);
    // On a hybrid or legacy host this is a tmpfs, where every step below
    // would "succeed" on plain files.
    if (!is_cgroup2(parent)) return std::nullopt;

    const std::string path = join_path(parent, next_delegated_cgroup_name(exec_id));
    if (::mkdir(path.c_str(), 0777) != 0) return std::nullopt;
    // Every later failure removes the new directory again; the lambda's nullopt converts to the
    // empty optional result.
    const auto remove = [&path] {
        (void)::rmdir(path.c_str());
        return std::nullopt;
    };
    // Limits the cgroup to 256 tasks; memory.max then gets the policy's byte count.
    if (!write_control_file(join_path(path, "pids.max"), "256")) return remove();
    if (!write_control_file(join_path(path, "memory.max"), std::to_string(*policy.memory_max_bytes))) {
        return remove();
    }
    (void)write_control_file(join_path(path, "memory.oom.group"), "1");
    // Opened now and kept in the DelegatedCgroup together with its path.
    UniqueFd procs(::open(join_path(path, "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs) return remove();
    return DelegatedCgroup(path, std::move(procs));
}

}  // namespace

void ResourceBudgetCache::store(ResourceBudget budget) {
    std::lock_guard lock(mutex_);
    budget_ = std::move(budget);
}

std::optional<ResourceBudget> ResourceBudgetCache::load() const {
    std::lock_guard lock(mutex_);
    return budget_;
}

DelegatedCgroup& DelegatedCgroup::operator=(DelegatedCgroup&& other) noexcept {
    if (this != &other) {
        // Releases the cgroup this object owned first, killing and removing it; other is left with
        // an empty path, so it releases nothing.
        release();
        path_ = std::exchange(other.path_, std::string());
        procs_ = std::move(other.procs_);
    }
    return *this;
}

DelegatedCgroup::~DelegatedCgroup() { release(); }

void DelegatedCgroup::release() noexcept {
    if (!path_.empty()) kill_and_remove_cgroup(path_);
    path_.clear();
    procs_.reset();
}

std::optional<std::string> cgroup_membership_path(std::string_view listing) {
    while (!listing.empty()) {
        const std::size_t newline = listing.find('\n');
        std::string_view line = listing.substr(0, newline);
        listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the "0::" line, the unified-hierarchy entry, is used; a "\r" before the newline is
        // dropped first.
        if (line.size() < 3 || line.substr(0, 3) != "0::") continue;
        const std::string_view path = line.substr(3);
        // A path starting with '.' or containing a ".." component is refused, never joined under
        // the hierarchy root.
        if (!path.empty() && path.front() == '.') return std::nullopt;
        for (const auto component : path_components(path)) {
            if (component == "..") return std::nullopt;
        }
        return std::string(path);
    }
    return std::nullopt;
}

std::string next_delegated_cgroup_name(std::string_view exec_id) {
    const std::uint64_t number = cgroup_counter.fetch_add(1);
    // exec_id "exec-abc", pid 1234 and counter 7 give "zenlow-exec-abc-1234-7".
    return "zenlow-" + std::string(exec_id) + "-" + std::to_string(::getpid()) + "-" + std::to_string(number);
}

std::optional<DelegatedCgroup> setup_delegated_cgroup(const ValidatedShellPolicy& policy,
                                                      std::string_view exec_id, ResourceBudgetCache& cache,
                                                      const CgroupPaths& paths) {
    auto cgroup = make_cgroup(policy, exec_id, paths);
    // Overwritten on every call, so the cache reflects the most recent setup.
    cache.store(cgroup ? ResourceBudget{kCgroupBudgetActive, true}
                       : ResourceBudget{kCgroupBudgetFallback, false});
    return cgroup;
}

void kill_cgroup(const std::string& path) { (void)write_control_file(join_path(path, "cgroup.kill"), "1"); }

void kill_and_remove_cgroup(const std::string& path) {
    kill_cgroup(path);
    // rmdir fails while killed processes are still exiting, so it is retried up to 20 times, 5 ms
    // apart (about 100 ms), and then given up silently.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::rmdir(path.c_str()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zenlow
