#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/response_error.h"
#include "shell/egress/broker_registry.h"

namespace zenlow {

// One per process, in the shell runtime, over the registry the sandbox
// backend fills.
class EgressBroker {
public:
    explicit EgressBroker(std::shared_ptr<BrokerRegistry> registry) : registry_(std::move(registry)) {}

    // Before a command starts. Nothing to prepare: always succeeds.
    ErrorResult<void> prepare_exec(const std::string& exec_id);

    // Once per started run, after its output was drained, or when its start
    // failed: removes the run's entry, closes the helper's end and cuts every
    // connection handed out for it. An exec id without an entry (no network,
    // or already released) does nothing.
    void release_exec(const std::string& exec_id);

    const std::shared_ptr<BrokerRegistry>& registry() const { return registry_; }

private:
    std::shared_ptr<BrokerRegistry> registry_;
};

}  // namespace zenlow
