#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zenlow {

// The application's word on a finished command's changes.
enum class AckDecision { Proceed, Discard };

namespace ack_detail {

// The queue behind one exec request's acknowledgement channel. It is closed
// once no sender is left: the waiting run then stops waiting at once.
struct AckQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<AckDecision> decisions;
    std::size_t senders = 0;
};

}  // namespace ack_detail

class AckReceiver;

// A sending end. Copies count as senders too (deliver_acknowledgement sends
// through a copy taken under the acks lock); the channel closes when the
// last one goes. Sending never blocks, and a decision nobody reads any more
// is dropped silently.
class AckSender {
public:
    AckSender() = default;
    AckSender(const AckSender& other) : queue_(other.queue_) { attach(); }
    AckSender& operator=(const AckSender& other) {
        if (this != &other) {
            detach();
            queue_ = other.queue_;
            attach();
        }
        return *this;
    }
    AckSender(AckSender&& other) noexcept : queue_(std::move(other.queue_)) {}
    AckSender& operator=(AckSender&& other) noexcept {
        if (this != &other) {
            detach();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    ~AckSender() { detach(); }

    // Whether this sending end belongs to the channel `receiver` reads, so a
    // run removes the registration only while it is still its own.
    bool feeds(const AckReceiver& receiver) const;

    void send(AckDecision decision) const {
        if (!queue_) return;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->decisions.push_back(decision);
        }
        queue_->changed.notify_all();
    }

private:
    friend std::pair<AckSender, AckReceiver> make_ack_channel();
    explicit AckSender(std::shared_ptr<ack_detail::AckQueue> queue) : queue_(std::move(queue)) { attach(); }

    void attach() {
        if (!queue_) return;
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
    void detach() {
        if (!queue_) return;
        bool closed;
        {
            std::lock_guard lock(queue_->mutex);
            closed = --queue_->senders == 0;
        }
        if (closed) queue_->changed.notify_all();
        queue_.reset();
    }

    std::shared_ptr<ack_detail::AckQueue> queue_;
};

// The receiving end, held by the exec run.
class AckReceiver {
public:
    AckReceiver() = default;

    // The first decision queued, waiting up to `timeout`; nothing when the
    // time passes or the channel is closed with nothing queued.
    std::optional<AckDecision> receive_for(std::chrono::milliseconds timeout) const {
        if (!queue_) return std::nullopt;
        std::unique_lock lock(queue_->mutex);
        queue_->changed.wait_for(lock, timeout,
                                 [this] { return !queue_->decisions.empty() || queue_->senders == 0; });
        if (queue_->decisions.empty()) return std::nullopt;
        const AckDecision decision = queue_->decisions.front();
        queue_->decisions.pop_front();
        return decision;
    }

    // No sender is left and nothing is queued: no decision can come any more.
    bool closed() const {
        if (!queue_) return true;
        std::lock_guard lock(queue_->mutex);
        return queue_->senders == 0 && queue_->decisions.empty();
    }

private:
    friend class AckSender;
    friend std::pair<AckSender, AckReceiver> make_ack_channel();
    explicit AckReceiver(std::shared_ptr<ack_detail::AckQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<ack_detail::AckQueue> queue_;
};

inline bool AckSender::feeds(const AckReceiver& receiver) const {
    return queue_ != nullptr && queue_ == receiver.queue_;
}

inline std::pair<AckSender, AckReceiver> make_ack_channel() {
    auto queue = std::make_shared<ack_detail::AckQueue>();
    return {AckSender(queue), AckReceiver(queue)};
}

}  // namespace zenlow
