#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/expected.h"
#include "common/poisonable_mutex.h"
#include "common/unique_fd.h"
#include "shell/exec/shell_setup.h"

namespace zenlow {

// One bound workspace. Shared between the registry and every job dispatched
// on it, so a released root stays usable (descriptor included) by the jobs
// that already hold it. Only sandbox_checked changes after binding.
struct BoundRoot {
    std::string root;  // canonical absolute path
    ShellSetup shell;
    UniqueFd root_dir;  // the opened root directory, closed with the last reference
    std::atomic<bool> sandbox_checked{false};

    BoundRoot(std::string root_path, ShellSetup setup, UniqueFd dir)
        : root(std::move(root_path)), shell(std::move(setup)), root_dir(std::move(dir)) {}
};

using BoundRootRef = std::shared_ptr<BoundRoot>;

// Bound roots by handle "root-{}". Only the main thread changes it. Every
// operation fails with "roots mutex poisoned" once a holder unwound.
class RootRegistry {
public:
    Expected<void, std::string> insert(const std::string& handle, BoundRootRef root) {
        auto guard = mutex_.lock();
        if (!guard) return unexpected(mutex_.poisoned_message());
        roots_.insert_or_assign(handle, std::move(root));
        return {};
    }
    // The root under the handle, or null.
    Expected<BoundRootRef, std::string> find(const std::string& handle) {
        auto guard = mutex_.lock();
        if (!guard) return unexpected(mutex_.poisoned_message());
        const auto entry = roots_.find(handle);
        return entry == roots_.end() ? BoundRootRef() : entry->second;
    }
    Expected<void, std::string> remove(const std::string& handle) {
        BoundRootRef released;  // the root may close here, outside the lock
        auto guard = mutex_.lock();
        if (!guard) return unexpected(mutex_.poisoned_message());
        const auto entry = roots_.find(handle);
        if (entry != roots_.end()) {
            released = std::move(entry->second);
            roots_.erase(entry);
        }
        return {};
    }
    // A copy of every entry, taken under one lock.
    Expected<std::map<std::string, BoundRootRef>, std::string> copy() {
        auto guard = mutex_.lock();
        if (!guard) return unexpected(mutex_.poisoned_message());
        return roots_;
    }

private:
    PoisonableMutex mutex_{"roots"};
    std::map<std::string, BoundRootRef> roots_;
};

}  // namespace zenlow
