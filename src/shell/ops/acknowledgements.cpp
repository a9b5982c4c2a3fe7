#include "shell/ops/shell_state.h"

#include <optional>

namespace zenlow {

Expected<void, AckDeliveryFailure> deliver_acknowledgement(ShellState& state, const std::string& request_id,
                                                           AckDecision decision) {
    std::optional<AckSender> sender;
    {
        auto guard = state.acks_mutex.lock();
        if (!guard) {
            return unexpected(
                AckDeliveryFailure{true, make_error(ErrorCode::Internal, state.acks_mutex.poisoned_message())});
        }
        const auto entry = state.acks.find(request_id);
        if (entry != state.acks.end()) sender = entry->second;
    }
    if (!sender) return unexpected(AckDeliveryFailure{false, make_error(ErrorCode::NotFound, kNoCommandWaiting)});
    // Sent with no lock held, through a copy that keeps the channel open for
    // the send; a run that stopped waiting just drops the decision.
    sender->send(decision);
    return {};
}

}  // namespace zenlow
