#pragma once

#include <map>
#include <string>

#include "common/expected.h"
#include "common/poisonable_mutex.h"
#include "shell/ops/bound_root.h"

namespace zenlow {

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
