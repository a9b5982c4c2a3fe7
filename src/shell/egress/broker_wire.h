#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// The broker socket of a run with network: a Unix stream socket pair between
// the helper's broker thread and the sandbox's forwarder. Each exchange is
// one request byte and one reply byte; a granted reply carries one connected
// TCP socket as SCM_RIGHTS.
inline constexpr char kBrokerRequest = '?';
inline constexpr char kBrokerGranted = 'k';
inline constexpr char kBrokerRefused = 'n';

// Every helper here keeps descriptors close-on-exec from their creation and
// retries EINTR; failures are the errno.

// Sends all of `data` without raising SIGPIPE.
Expected<void, int> send_fully(int socket, std::string_view data);

// Sends the one byte `byte` with `passed` as the message's only descriptor.
Expected<void, int> send_with_descriptor(int socket, char byte, int passed);

// One reply: its byte and the descriptor it carried, present only when the
// control data was one untruncated SOL_SOCKET/SCM_RIGHTS message holding at
// least one descriptor. Every other descriptor received is closed.
struct BrokerReply {
    char byte = 0;
    UniqueFd passed;
};

// Receives one byte with up to one descriptor; nothing at end of stream.
Expected<std::optional<BrokerReply>, int> receive_reply(int socket);

// Receives one byte; nothing at end of stream.
Expected<std::optional<char>, int> receive_byte(int socket);

// A TCP stream socket connected to 127.0.0.1:port. An interrupted connect
// goes on in the kernel, so it waits for writability and reads SO_ERROR
// rather than connecting again (which answers EALREADY).
Expected<UniqueFd, int> connect_loopback(std::uint16_t port);

// A duplicate numbered 3 or higher.
Expected<UniqueFd, int> duplicate_descriptor(int fd);

}  // namespace zenlow
