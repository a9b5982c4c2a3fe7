/*
 * Tracks the cancel flags of running jobs by request id behind a lock that can be poisoned. Jobs
 * insert their flag before running and remove it when done. cancel sets every flag still listed
 * under an id. A poisoned lock makes each call return the mutex's message instead.
 */
#include "server/cancellation_registry.h"

#include <algorithm>

namespace zenlow {

Expected<void, std::string> CancellationRegistry::insert(const std::string& request_id, CancelFlag flag) {
    auto guard = mutex_.lock();
    if (!guard) return unexpected(mutex_.poisoned_message());
    // operator[] creates the list on first use. A second job with the same id is appended to that
    // list, not rejected.
    flags_[request_id].push_back(std::move(flag));
    return {};
}

Expected<void, std::string> CancellationRegistry::remove(const std::string& request_id, const CancelFlag& flag) {
    auto guard = mutex_.lock();
    if (!guard) return unexpected(mutex_.poisoned_message());
    const auto entry = flags_.find(request_id);
    if (entry == flags_.end()) return {};
    auto& flags = entry->second;
    // Erases only the flags equal to the given one, so another job's flag under the same id stays.
    flags.erase(std::remove(flags.begin(), flags.end(), flag), flags.end());
    // The id is dropped once its last flag goes, so the map does not keep finished ids.
    if (flags.empty()) flags_.erase(entry);
    return {};
}

Expected<void, std::string> CancellationRegistry::cancel(const std::string& request_id) {
    auto guard = mutex_.lock();
    if (!guard) return unexpected(mutex_.poisoned_message());
    const auto entry = flags_.find(request_id);
    if (entry == flags_.end()) return {};
    // Relaxed stores; jobs only poll the flag and publish no other data through it.
    for (const CancelFlag& flag : entry->second) flag->store(true, std::memory_order_relaxed);
    return {};
}

}  // namespace zenlow
