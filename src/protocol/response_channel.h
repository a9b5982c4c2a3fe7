#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "protocol/response.h"

namespace zenlow {

namespace detail {
struct ResponseChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<WriterMessage> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

// A sending end of the unbounded response channel. Copies are further
// sending ends; the channel is closed when the last one is gone, so a copy
// kept by anything long-lived keeps the writer (and the process) alive.
class ResponseSender {
public:
    ResponseSender() = default;
    ResponseSender(const ResponseSender& other);
    ResponseSender(ResponseSender&& other) noexcept : state_(std::move(other.state_)) {}
    ResponseSender& operator=(ResponseSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ResponseSender() { reset(); }

    // Queues the item without waiting. False (the item is dropped) once the
    // receiving end is gone.
    bool send(WriterMessage message) const;
    // Gives up this sending end.
    void reset();

private:
    friend std::pair<ResponseSender, class ResponseReceiver> make_response_channel();
    explicit ResponseSender(std::shared_ptr<detail::ResponseChannelState> state);
    std::shared_ptr<detail::ResponseChannelState> state_;
};

// The one receiving end, owned by the writer thread.
class ResponseReceiver {
public:
    ResponseReceiver(ResponseReceiver&& other) noexcept = default;
    ResponseReceiver& operator=(ResponseReceiver&&) = delete;
    ResponseReceiver(const ResponseReceiver&) = delete;
    // Every later send fails; what is still queued is dropped.
    ~ResponseReceiver();

    // Blocks for the next item; nothing once every sending end is gone and
    // the queue is empty.
    std::optional<WriterMessage> receive();

private:
    friend std::pair<ResponseSender, ResponseReceiver> make_response_channel();
    explicit ResponseReceiver(std::shared_ptr<detail::ResponseChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ResponseChannelState> state_;
};

std::pair<ResponseSender, ResponseReceiver> make_response_channel();

}  // namespace zenlow
