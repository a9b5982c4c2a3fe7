#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/response_error.h"
#include "common/unique_fd.h"
#include "shell/egress/broker_registry.h"
#include "shell/egress/handed_out_list.h"

namespace zenlow {

// What one run's broker thread owns.
struct BrokerThreadState {
    std::shared_ptr<HandedOutList> handed_out;
    UniqueFd broker_socket;  // its own duplicate of the helper's end
    std::uint16_t egress_proxy_port = 0;
};

// The broker thread's body. Answers each request byte with "k" and a socket
// connected to the egress proxy at 127.0.0.1:<port> in the helper's network
// namespace, listing a duplicate of it, or with "n" when it cannot connect,
// duplicate or list one more. Ends at end of stream or an error of its
// socket, or when a reply cannot be sent; before it ends it shuts its socket
// down both ways, so the forwarder ends even while the registry holds
// another descriptor of the same socket.
void run_egress_broker(BrokerThreadState state) noexcept;

// The network part of starting a launcher, for a run with network: the run's
// socket pair, its empty handed-out list, the detached broker thread over a
// duplicate of the helper's end, and the registry entry under `exec_id`
// (replacing an earlier one; it stays when a later step of the start fails,
// and EgressBroker::release_exec removes it). Returns the launcher's end, to
// become its descriptor 4. INTERNAL "could not create the broker socket: {}"
// or "could not clone the broker socket: {}"; nothing is registered then.
ErrorResult<UniqueFd> start_run_broker(BrokerRegistry& registry, const std::string& exec_id,
                                       std::uint16_t egress_proxy_port,
                                       std::size_t list_capacity = kHandedOutCapacity);

}  // namespace zenlow
