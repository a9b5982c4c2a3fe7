#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zenlow {

// The state names (exec ids, and the like) that runs of this process use
// under each scratch parent. Exec ids repeat (different request ids map to
// the same one, and ids come back across restarts), so a run claims its name
// before it makes anything and holds the claim while its directories exist:
// a second run of the same name is refused instead of sharing or deleting the
// first one's directories, and recovery and the sweep leave a claimed name
// alone. Other helper processes are not seen.
class StateNameClaim {
public:
    StateNameClaim() = default;
    StateNameClaim(StateNameClaim&& other) noexcept;
    StateNameClaim& operator=(StateNameClaim&& other) noexcept;
    StateNameClaim(const StateNameClaim&) = delete;
    StateNameClaim& operator=(const StateNameClaim&) = delete;
    // Gives the name back.
    ~StateNameClaim();

    bool held() const { return held_; }
    const std::string& scratch_parent() const { return scratch_parent_; }
    const std::string& name() const { return name_; }

private:
    friend std::optional<StateNameClaim> claim_state_name(std::string scratch_parent, std::string name);
    StateNameClaim(std::string scratch_parent, std::string name)
        : scratch_parent_(std::move(scratch_parent)), name_(std::move(name)), held_(true) {}
    void release() noexcept;

    std::string scratch_parent_;
    std::string name_;
    bool held_ = false;
};

// Claims `name` under `scratch_parent` (its canonical path); nothing while
// another claim holds it.
std::optional<StateNameClaim> claim_state_name(std::string scratch_parent, std::string name);

// Whether a run of this process holds `name` under `scratch_parent`.
bool state_name_claimed(std::string_view scratch_parent, std::string_view name);

}  // namespace zenlow
