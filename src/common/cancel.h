#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace zenlow {

// A request's cancellation token: set by cancel, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// What long-running work polls between blocks and entries.
using CancelPredicate = std::function<bool()>;

inline CancelPredicate cancel_flag_is_set(CancelFlag flag) {
    return [flag = std::move(flag)] { return flag->load(std::memory_order_relaxed); };
}

inline CancelPredicate never_cancelled() {
    return [] { return false; };
}

inline constexpr const char* kOperationCancelled = "operation cancelled";

}  // namespace zenlow
