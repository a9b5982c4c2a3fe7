#include "shell/ops/shell_state.h"

namespace zenlow {

Expected<void, AckDeliveryFailure> deliver_acknowledgement(ShellState& state, const std::string& request_id,
                                                           AckDecision decision) {
    std::shared_ptr<AckChannel> channel;
    {
        auto guard = state.acks_mutex.lock();
        if (!guard) {
            return unexpected(
                AckDeliveryFailure{true, make_error(ErrorCode::Internal, state.acks_mutex.poisoned_message())});
        }
        const auto entry = state.acks.find(request_id);
        if (entry != state.acks.end()) channel = entry->second;
    }
    if (!channel) return unexpected(AckDeliveryFailure{false, make_error(ErrorCode::NotFound, kNoCommandWaiting)});
    // Sent with no lock held.
    channel->send(decision);
    return {};
}

}  // namespace zenlow
