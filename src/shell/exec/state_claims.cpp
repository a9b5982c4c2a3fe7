/*
 * Keeps one process-wide, mutex-guarded registry of claimed state names per scratch parent.
 * claim_state_name inserts a name and returns a move-only StateNameClaim owning it. The claim's
 * destructor or move-assignment gives the name back through release, which drops a parent's entry
 * once its set is empty.
 */
#include "shell/exec/state_claims.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace zenlow {
namespace {

struct ClaimRegistry {
    std::mutex mutex;
    // std::less<> lets lookups take a string_view without building a string.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> names;  // by scratch parent
};

// Never destroyed: detached threads may still give claims back while the
// process ends.
ClaimRegistry& claim_registry() {
    static ClaimRegistry* const registry = new ClaimRegistry;
    return *registry;
}

}  // namespace

StateNameClaim::StateNameClaim(StateNameClaim&& other) noexcept
    : scratch_parent_(std::move(other.scratch_parent_)),
      name_(std::move(other.name_)),
      held_(std::exchange(other.held_, false)) {}

StateNameClaim& StateNameClaim::operator=(StateNameClaim&& other) noexcept {
    if (this != &other) {
        release();
        scratch_parent_ = std::move(other.scratch_parent_);
        name_ = std::move(other.name_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

StateNameClaim::~StateNameClaim() { release(); }

void StateNameClaim::release() noexcept {
    // The exchange makes release act once; a later call, or one on a moved-from claim, does
    // nothing.
    if (!std::exchange(held_, false)) return;
    ClaimRegistry& registry = claim_registry();
    std::lock_guard lock(registry.mutex);
    const auto parent = registry.names.find(scratch_parent_);
    if (parent == registry.names.end()) return;
    parent->second.erase(name_);
    if (parent->second.empty()) registry.names.erase(parent);
}

std::optional<StateNameClaim> claim_state_name(std::string scratch_parent, std::string name) {
    ClaimRegistry& registry = claim_registry();
    std::lock_guard lock(registry.mutex);
    // operator[] makes the parent's set on first use; insert fails on a name already held, and
    // then nothing is returned.
    if (!registry.names[scratch_parent].insert(name).second) return std::nullopt;
    return StateNameClaim(std::move(scratch_parent), std::move(name));
}

bool state_name_claimed(std::string_view scratch_parent, std::string_view name) {
    ClaimRegistry& registry = claim_registry();
    std::lock_guard lock(registry.mutex);
    const auto parent = registry.names.find(scratch_parent);
    return parent != registry.names.end() && parent->second.contains(name);
}

}  // namespace zenlow
