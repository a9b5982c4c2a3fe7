/*
 * Keeps one BrokerEntry per exec id in a map behind one mutex: insert replaces, remove hands the
 * entry out to its caller, and contains only checks.
 */
#include "shell/egress/broker_registry.h"

#include <utility>

namespace zenlow {

void BrokerRegistry::insert(const std::string& exec_id, BrokerEntry entry) {
    // The replaced entry is dropped after the unlock.
    std::optional<BrokerEntry> earlier;
    const std::lock_guard lock(mutex_);
    // try_emplace creates an empty slot only for a new id; an existing entry is moved into earlier
    // before being overwritten.
    auto [slot, inserted] = entries_.try_emplace(exec_id);
    if (!inserted) earlier = std::move(slot->second);
    slot->second = std::move(entry);
}

std::optional<BrokerEntry> BrokerRegistry::remove(const std::string& exec_id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(exec_id);
    if (found == entries_.end()) return std::nullopt;
    std::optional<BrokerEntry> entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

bool BrokerRegistry::contains(const std::string& exec_id) const {
    const std::lock_guard lock(mutex_);
    return entries_.count(exec_id) != 0;
}

}  // namespace zenlow
