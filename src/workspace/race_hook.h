#pragma once

#include <atomic>
#include <functional>

namespace zenlow {

// Points inside the writing operations and the snapshot walks where another
// process could change the workspace. Tests install a hook to make such
// interference happen at exactly that point; without a hook (always, outside
// tests) nothing is done.
enum class RacePoint {
    AfterFirstLook,   // an entry was looked at and is about to be opened
    BeforeRecheck,    // the entry is about to be looked at again by name
    BeforeMove,       // the name is about to be linked, renamed or removed
    AfterChange,      // the workspace has been changed
    BeforeListing,    // a snapshot walk opened a directory and is about to list it
};

using RaceHook = std::function<void(RacePoint)>;

namespace detail {
inline std::atomic<const RaceHook*> race_hook{nullptr};
}

inline void reach_race_point(RacePoint point) {
    if (const RaceHook* hook = detail::race_hook.load(std::memory_order_acquire)) (*hook)(point);
}

// Installs a hook for the lifetime of the object (tests only).
class ScopedRaceHook {
public:
    explicit ScopedRaceHook(RaceHook hook) : hook_(std::move(hook)) {
        detail::race_hook.store(&hook_, std::memory_order_release);
    }
    ~ScopedRaceHook() { detail::race_hook.store(nullptr, std::memory_order_release); }
    ScopedRaceHook(const ScopedRaceHook&) = delete;
    ScopedRaceHook& operator=(const ScopedRaceHook&) = delete;

private:
    RaceHook hook_;
};

}  // namespace zenlow
