#include "shell/ops/ack_registration.h"

#include <utility>

namespace zenlow {

AckRegistration::AckRegistration(std::shared_ptr<ShellState> state, std::string request_id)
    : state_(std::move(state)), request_id_(std::move(request_id)) {
    auto [sender, receiver] = make_ack_channel();
    receiver_ = std::move(receiver);
    auto guard = lock_acks(*state_);
    // try_emplace leaves `sender` alone when the id is taken; it closes the
    // channel as it goes.
    state_->acks.try_emplace(request_id_, std::move(sender));
}

AckRegistration::~AckRegistration() {
    if (!state_) return;
    auto guard = lock_acks(*state_);
    const auto entry = state_->acks.find(request_id_);
    if (entry != state_->acks.end() && entry->second.feeds(receiver_)) state_->acks.erase(entry);
}

}  // namespace zenlow
