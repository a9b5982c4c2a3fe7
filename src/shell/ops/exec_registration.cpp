#include "shell/ops/exec_registration.h"

#include <utility>

namespace zenlow {

ExecRegistration::ExecRegistration(ShellState& state, std::string request_id, EventSinkRef sink)
    : state_(state),
      request_id_(std::move(request_id)),
      forwarder_(std::make_shared<ExecEventForwarder>(request_id_, std::move(sink))) {
    auto [sender, receiver] = make_ack_channel();
    receiver_ = std::move(receiver);
    auto guard = lock_acks(state_);
    state_.acks.insert_or_assign(request_id_, std::move(sender));
}

ExecRegistration::~ExecRegistration() {
    forwarder_->close();
    auto guard = lock_acks(state_);
    const auto entry = state_.acks.find(request_id_);
    if (entry != state_.acks.end() && entry->second.feeds(receiver_)) state_.acks.erase(entry);
}

}  // namespace zenlow
