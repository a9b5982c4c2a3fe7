#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zenlow {

// A mutex that remembers when a holder left it by an exception: a thread that
// unwound while holding it may have left the guarded data half changed, so
// every later lock attempt is refused. The name ("roots", "cancellations",
// ...) is what the stop report of a poisoned lock calls it.
class PoisonableMutex {
public:
    // Holds the lock; marks it poisoned when destroyed during unwinding that
    // began after the guard was made.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (mutex_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true);
            mutex_->mutex_.unlock();
        }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) {}
        PoisonableMutex* mutex_;
        int exceptions_;
    };

    explicit PoisonableMutex(const char* name) : name_(name) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Waits for the lock. Nothing when it is poisoned; the lock is not held then.
    std::optional<Guard> lock() {
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            return std::nullopt;
        }
        return Guard(this);
    }

    bool poisoned() const { return poisoned_.load(); }
    // "{name} mutex poisoned"
    std::string poisoned_message() const { return std::string(name_) + " mutex poisoned"; }

private:
    const char* name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace zenlow
