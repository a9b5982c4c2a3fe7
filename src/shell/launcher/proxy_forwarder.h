#pragma once

#include <cstdint>
#include <thread>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// The sandbox's half of a run's network: the supervisor listens on loopback,
// and for every connection the forwarder asks the helper's broker, over the
// broker socket, for a socket connected to the egress proxy and relays bytes
// between the two.

// An IPv4 TCP listener on 127.0.0.1:`port`, SO_REUSEADDR, backlog 128.
Expected<UniqueFd, int> open_proxy_listener(std::uint16_t port);

// Starts run_proxy_forwarder on a new thread, which owns both descriptors
// from then on, and returns it for the caller to detach. The error is the
// thread's system error; both descriptors are closed then.
Expected<std::thread, int> start_proxy_forwarder(UniqueFd listener, UniqueFd broker);

// Accepts connections and hands each with its upstream socket to a detached
// relay, asking the broker for one connection at a time. Ends when accepting
// fails (other than EINTR, ECONNABORTED and a 10 ms pause for EMFILE or
// ENFILE) or the broker exchange fails or reaches end of stream; then it
// closes the listener and the broker socket, so later connections are
// refused. Relays already running go on.
void run_proxy_forwarder(UniqueFd listener, UniqueFd broker) noexcept;

// Relays one connection both ways until each direction has ended, passing
// a half-close on; then closes both.
void relay_connection(UniqueFd client, UniqueFd upstream) noexcept;

// Copies `source` to `destination` until end of stream or an error, shuts
// the destination down for writing and closes both.
void relay_one_way(UniqueFd source, UniqueFd destination) noexcept;

}  // namespace zenlow
