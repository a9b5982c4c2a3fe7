#include "shell/launcher/proxy_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "shell/egress/broker_wire.h"

namespace zenlow {

namespace {

constexpr std::size_t kRelayChunk = 8192;

// Copies until end of stream or an error, then ends the writing direction.
void copy_stream(int source, int destination) {
    char buffer[kRelayChunk];
    for (;;) {
        const ssize_t count = ::recv(source, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (!send_fully(destination, std::string_view(buffer, static_cast<std::size_t>(count)))) break;
    }
    (void)::shutdown(destination, SHUT_WR);
}

void pause_briefly() {
    timespec pause{0, 10'000'000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Accepts the next connection, or nothing when the forwarder must end.
UniqueFd accept_client(int listener) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (client) {
            if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return UniqueFd();
            return client;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors is passing: the connection waits in the queue.
        if (errno == EMFILE || errno == ENFILE) {
            pause_briefly();
            continue;
        }
        return UniqueFd();
    }
}

void forward_connections(int listener, int broker) {
    for (;;) {
        UniqueFd client = accept_client(listener);
        if (!client) return;
        // One request outstanding: this thread alone speaks on the broker
        // socket, and it waits for each reply before the next accept.
        if (!send_fully(broker, std::string_view(&kBrokerRequest, 1))) return;
        auto reply = receive_reply(broker);
        if (!reply || !*reply) return;                                        // an error, or "broker closed"
        if ((*reply)->byte != kBrokerGranted || !(*reply)->passed) continue;  // the client sees its end
        try {
            std::thread(relay_connection, std::move(client), std::move((*reply)->passed)).detach();
        } catch (...) {
            // The thread's arguments, and so the connection, are closed.
        }
    }
}

}  // namespace

Expected<UniqueFd, int> open_proxy_listener(std::uint16_t port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return unexpected(errno);
    const int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return unexpected(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return unexpected(errno);
    }
    if (::listen(listener.get(), 128) != 0) return unexpected(errno);
    return listener;
}

Expected<std::thread, int> start_proxy_forwarder(UniqueFd listener, UniqueFd broker) {
    try {
        return std::thread(run_proxy_forwarder, std::move(listener), std::move(broker));
    } catch (const std::system_error& error) {
        return unexpected(error.code().value());
    }
}

void run_proxy_forwarder(UniqueFd listener, UniqueFd broker) noexcept {
    try {
        forward_connections(listener.get(), broker.get());
    } catch (...) {
    }
}

void relay_connection(UniqueFd client, UniqueFd upstream) noexcept {
    try {
        auto client_copy = duplicate_descriptor(client.get());
        if (!client_copy) return;
        auto upstream_copy = duplicate_descriptor(upstream.get());
        if (!upstream_copy) return;
        std::thread outbound(relay_one_way, std::move(*client_copy), std::move(upstream));
        copy_stream(upstream_copy->get(), client.get());
        outbound.join();
    } catch (...) {
    }
}

void relay_one_way(UniqueFd source, UniqueFd destination) noexcept {
    copy_stream(source.get(), destination.get());
}

}  // namespace zenlow
