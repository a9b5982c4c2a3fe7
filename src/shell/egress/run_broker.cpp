#include "shell/egress/run_broker.h"

#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "common/fatal_stop.h"
#include "common/system_error.h"
#include "shell/egress/broker_wire.h"

namespace zenlow {

namespace {

const std::string_view kRefused(&kBrokerRefused, 1);

// Serves requests until the socket ends or a reply cannot be sent.
void serve_requests(BrokerThreadState& state) {
    const int socket = state.broker_socket.get();
    for (;;) {
        auto request = receive_byte(socket);
        if (!request || !*request) return;
        // A failed "n" is not fatal here: a peer that is gone ends the next
        // receive.
        if (!state.handed_out->make_room()) {
            (void)send_fully(socket, kRefused);
            continue;
        }
        auto connected = connect_loopback(state.egress_proxy_port);
        if (!connected) {
            (void)send_fully(socket, kRefused);
            continue;
        }
        // Without a reply the forwarder would wait forever for one.
        auto listed = duplicate_descriptor(connected->get());
        if (!listed) {
            (void)send_fully(socket, kRefused);
            continue;
        }
        if (!send_with_descriptor(socket, kBrokerGranted, connected->get())) return;
        state.handed_out->append(std::move(*listed));
    }
}

}  // namespace

void run_egress_broker(BrokerThreadState state) noexcept {
    try {
        serve_requests(state);
    } catch (...) {
    }
    // The registry's descriptor keeps the socket open: only a shutdown tells
    // the forwarder, which then stops accepting instead of hanging.
    (void)::shutdown(state.broker_socket.get(), SHUT_RDWR);
}

ErrorResult<UniqueFd> start_run_broker(BrokerRegistry& registry, const std::string& exec_id,
                                       std::uint16_t egress_proxy_port, std::size_t list_capacity) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return unexpected(
            make_error(ErrorCode::Internal, "could not create the broker socket: " + last_error_text()));
    }
    UniqueFd helper_end(ends[0]);
    UniqueFd launcher_end(ends[1]);
    auto handed_out = std::make_shared<HandedOutList>(list_capacity);
    auto thread_end = duplicate_descriptor(helper_end.get());
    if (!thread_end) {
        return unexpected(make_error(
            ErrorCode::Internal, "could not clone the broker socket: " + io_error_text(thread_end.error())));
    }
    try {
        std::thread(run_egress_broker,
                    BrokerThreadState{handed_out, std::move(*thread_end), egress_proxy_port})
            .detach();
    } catch (const std::system_error& error) {
        fatal_stop("failed to spawn thread: " + io_error_text(error.code().value()));
    }
    registry.insert(exec_id, BrokerEntry{std::move(handed_out), std::move(helper_end)});
    return launcher_end;
}

}  // namespace zenlow
