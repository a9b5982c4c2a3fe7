#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace zenlow {

// At most this many file and artifact jobs run at once.
inline constexpr std::size_t kMaxInFlightOperations = 8;

// Number of running file jobs: raised only by the main thread, lowered by
// the jobs, so a check can only see a count that is too high.
using InFlightCounter = std::shared_ptr<std::atomic<std::size_t>>;

inline InFlightCounter make_in_flight_counter() { return std::make_shared<std::atomic<std::size_t>>(0); }

// A job's hold on one unit of the counter, given back exactly once: by
// release() or, failing that, when the slot is destroyed.
class InFlightSlot {
public:
    InFlightSlot(InFlightSlot&& other) noexcept : counter_(std::move(other.counter_)) {}
    InFlightSlot& operator=(InFlightSlot&&) = delete;
    InFlightSlot(const InFlightSlot&) = delete;
    ~InFlightSlot() { release(); }

    void release() {
        if (counter_) counter_->fetch_sub(1);
        counter_.reset();
    }

private:
    friend std::optional<InFlightSlot> try_acquire_in_flight_slot(const InFlightCounter&, std::size_t);
    explicit InFlightSlot(InFlightCounter counter) : counter_(std::move(counter)) {}
    InFlightCounter counter_;
};

// Raises the counter unless it already holds `limit`; the check is repeated
// whenever another thread changed the counter in between.
inline std::optional<InFlightSlot> try_acquire_in_flight_slot(const InFlightCounter& counter,
                                                              std::size_t limit = kMaxInFlightOperations) {
    std::size_t current = counter->load();
    do {
        if (current >= limit) return std::nullopt;
    } while (!counter->compare_exchange_weak(current, current + 1));
    return InFlightSlot(counter);
}

}  // namespace zenlow
