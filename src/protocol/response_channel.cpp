/*
 * A queue of writer messages shared by many senders and one receiver, held in one state guarded by
 * a mutex and condition variable. Each live sender is counted in that state. receive blocks until
 * a message arrives or the count reaches zero, and drains what is queued before returning nullopt.
 * Destroying the receiver marks it gone, so later sends return false, and drops anything still
 * queued.
 */
#include "protocol/response_channel.h"

namespace zenlow {

// Unlike the copy constructor, this one dereferences the state without a check, so it needs a live
// state.
ResponseSender::ResponseSender(std::shared_ptr<detail::ResponseChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ResponseSender::ResponseSender(const ResponseSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

void ResponseSender::reset() {
    if (!state_) return;
    bool closed = false;
    {
        std::lock_guard lock(state_->mutex);
        // Only the last sender to leave wakes the receiver, which may be waiting for the count to
        // reach zero.
        closed = --state_->senders == 0;
    }
    if (closed) state_->ready.notify_all();
    // Clearing state_ makes a second reset return early instead of decrementing the count again.
    state_.reset();
}

bool ResponseSender::send(WriterMessage message) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        // After the receiver is gone, messages are refused rather than queued where nothing would
        // read them.
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_one();
    return true;
}

ResponseReceiver::~ResponseReceiver() {
    if (!state_) return;
    std::deque<WriterMessage> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
    }
    // `dropped` (possibly large payloads) is released outside the lock.
}

std::optional<WriterMessage> ResponseReceiver::receive() {
    std::unique_lock lock(state_->mutex);
    // Wakes for a queued message or for the last sender leaving; spurious wakeups re-check the
    // predicate.
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
    // An empty queue here means every sender is gone, so nullopt marks the end of the channel.
    if (state_->queue.empty()) return std::nullopt;
    WriterMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
}

std::pair<ResponseSender, ResponseReceiver> make_response_channel() {
    auto state = std::make_shared<detail::ResponseChannelState>();
    return {ResponseSender(state), ResponseReceiver(state)};
}

}  // namespace zenlow
