#include "shell/egress/egress_broker.h"

namespace zenlow {

ErrorResult<void> EgressBroker::prepare_exec(const std::string&) { return {}; }

void EgressBroker::release_exec(const std::string& exec_id) {
    // The registry lock is gone before the list's is taken.
    std::optional<BrokerEntry> entry = registry_->remove(exec_id);
    if (!entry) return;
    entry->broker_end.reset();
    entry->handed_out->release();
}

}  // namespace zenlow
