/*
 * Socket helpers for the broker exchange: full sends, one byte with one passed descriptor, a reply
 * with its descriptors, a bare byte, a connection to the loopback proxy and a descriptor
 * duplicate. Each loops on EINTR and reports other failures as the errno, and the descriptors they
 * receive or create are close-on-exec.
 */
#include "shell/egress/broker_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zenlow {

Expected<void, int> send_fully(int socket, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a signal; a short send
        // leaves the rest of data for the next pass.
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Expected<void, int> send_with_descriptor(int socket, char byte, int passed) {
    // Zeroed and aligned for cmsghdr, so CMSG_FIRSTHDR yields a header with room for exactly one
    // int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec payload{&byte, 1};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == 1) return {};
        if (sent < 0 && errno == EINTR) continue;
        // A stream socket sends the byte with its descriptor or nothing.
        return unexpected(sent < 0 ? errno : EIO);
    }
}

Expected<std::optional<BrokerReply>, int> receive_reply(int socket) {
    char byte = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec payload{&byte, 1};
    msghdr message{};
    ssize_t received;
    // The message is rebuilt on each pass because recvmsg overwrites msg_controllen and msg_flags.
    do {
        message = msghdr{};
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return unexpected(errno);

    // Whatever arrived is owned here first, so that nothing leaks whichever
    // way the checks go.
    BrokerReply reply;
    reply.byte = byte;
    // MSG_CTRUNC means control data did not fit the buffer, so whatever descriptor did arrive is
    // not trusted.
    bool well_formed = (message.msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            well_formed = false;
            continue;
        }
        if (header->cmsg_len < CMSG_LEN(sizeof(int))) {
            well_formed = false;
            continue;
        }
        // Example: a cmsg_len of CMSG_LEN(2 * sizeof(int)) gives count 2. The first descriptor is
        // kept, and the second is closed as its UniqueFd leaves scope and marks the reply
        // malformed, so the kept one is dropped at the end as well.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UniqueFd owned(fd);
            if (!reply.passed) {
                reply.passed = std::move(owned);
            } else {
                well_formed = false;
            }
        }
    }
    if (!well_formed) reply.passed.reset();
    // A zero-byte read with no descriptor is end of stream; with one, the reply is still returned
    // so the descriptor reaches the caller rather than being closed here.
    if (received == 0 && !reply.passed) return std::optional<BrokerReply>();
    return std::optional<BrokerReply>(std::move(reply));
}

Expected<std::optional<char>, int> receive_byte(int socket) {
    char byte = 0;
    for (;;) {
        const ssize_t received = ::recv(socket, &byte, 1, 0);
        if (received == 1) return std::optional<char>(byte);
        if (received == 0) return std::optional<char>();
        if (errno != EINTR) return unexpected(errno);
    }
}

Expected<UniqueFd, int> connect_loopback(std::uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return unexpected(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return socket;
    // EISCONN means the connection had already completed.
    if (errno == EISCONN) return socket;
    if (errno != EINTR) return unexpected(errno);
    // A timeout of -1 waits without limit for the pending connect to finish.
    pollfd writable{socket.get(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&writable, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return unexpected(errno);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return unexpected(errno);
    if (error != 0) return unexpected(error);
    return socket;
}

Expected<UniqueFd, int> duplicate_descriptor(int fd) {
    // F_DUPFD_CLOEXEC with 3 sets close-on-exec atomically and keeps the copy off standard input,
    // output and error.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return unexpected(errno);
    return UniqueFd(copy);
}

}  // namespace zenlow
