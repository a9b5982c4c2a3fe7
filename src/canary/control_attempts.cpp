/*
 * Makes the helper's own control attempts outside the sandbox: reading, listing, TCP and Unix
 * connects, and a write-access check. Each errno is mapped to a ProbeOutcome through
 * classify_attempt_error. A loopback listener with its address read back gives the TCP probe a
 * target that accepts.
 */
#include "canary/control_attempts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace zenlow {
namespace {

constexpr std::chrono::seconds kConnectLimit{2};
constexpr const char* kPathHasNul = "path has a NUL";

// Any family other than AF_INET6 is given the IPv4 length.
socklen_t address_length(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Waits for a connection started on a non-blocking socket.
ProbeOutcome finish_connect(int fd) {
    // The deadline is fixed once, so EINTR retries and empty poll rounds cannot extend the
    // 2-second limit.
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is truncated to milliseconds. Zero or less is reported as ETIMEDOUT,
        // which means Unreachable.
        if (left.count() <= 0) return classify_attempt_error(ETIMEDOUT);
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return classify_attempt_error(errno);
        // A poll timeout loops back to the deadline check, which then reports the timeout.
        if (ready == 0) continue;
        // A refused connection reports POLLOUT together with the error.
        if ((entry.revents & (POLLERR | POLLHUP)) != 0) {
            int error_number = 0;
            socklen_t length = sizeof error_number;
            // SO_ERROR yields the connect's pending error: ECONNREFUSED, for example, becomes
            // Refused.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
                return classify_attempt_error(errno);
            }
            if (error_number != 0) return classify_attempt_error(error_number);
            return ProbeOutcome::other("no error set after POLLHUP");
        }
        if ((entry.revents & POLLOUT) != 0) return ProbeOutcome::ok();
    }
}

}  // namespace

// Only these errnos get a named kind. Every other error, including EAGAIN, becomes Other with its
// text.
ProbeOutcome classify_attempt_error(int error_number) {
    switch (error_number) {
        case EPERM:
            return ProbeOutcome::denied("eperm");
        case EACCES:
            return ProbeOutcome::denied("eacces");
        case ENOENT:
            return ProbeOutcome::not_found();
        case ECONNREFUSED:
            return ProbeOutcome::refused();
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
            return ProbeOutcome::unreachable();
        default:
            return ProbeOutcome::other(io_error_text(error_number));
    }
}

ProbeOutcome attempt_read(const std::string& path) {
    // Non-blocking and without a controlling terminal: the file may be a FIFO
    // or a device that a user put in a protected directory.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return classify_attempt_error(errno);
    char byte;
    for (;;) {
        // A read of 0 bytes (empty file) and a read of 1 byte both count as Ok. An empty FIFO's
        // EAGAIN becomes Other.
        if (::read(fd.get(), &byte, 1) >= 0) return ProbeOutcome::ok();
        if (errno != EINTR) return classify_attempt_error(errno);
    }
}

ProbeOutcome attempt_list(const std::string& path) {
    // A successful open alone proves listing access. A non-directory fails with ENOTDIR, which
    // becomes Other.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return classify_attempt_error(errno);
    return ProbeOutcome::ok();
}

ProbeOutcome attempt_tcp_connect(const sockaddr_storage& address) {
    const UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return classify_attempt_error(errno);
    // A non-blocking connect can still complete at once, for example to loopback.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_length(address)) == 0) {
        return ProbeOutcome::ok();
    }
    // EINPROGRESS means the connection is pending. Any other errno is classified immediately.
    if (errno != EINPROGRESS) return classify_attempt_error(errno);
    return finish_connect(fd.get());
}

ProbeOutcome attempt_unix_connect(const std::string& path) {
    sockaddr_un address{};
    // Both checks run before copying, since a NUL or an overlong path cannot be expressed in
    // sun_path.
    if (path.find('\0') != std::string::npos) return ProbeOutcome::other(kPathHasNul);
    if (path.size() >= sizeof address.sun_path) return ProbeOutcome::other(io_error_text(ENAMETOOLONG));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return classify_attempt_error(errno);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return ProbeOutcome::ok();
        }
        // EINTR retries the connect. A missing socket file gives ENOENT, which becomes NotFound.
        if (errno != EINTR) return classify_attempt_error(errno);
    }
}

ProbeOutcome attempt_write_access(const std::string& path) {
    // A NUL would cut the path passed to access(2) short.
    if (path.find('\0') != std::string::npos) return ProbeOutcome::other(kPathHasNul);
    // access(2) checks with the real ids, as the sandboxed command runs.
    if (::access(path.c_str(), W_OK) == 0) return ProbeOutcome::ok();
    return classify_attempt_error(errno);
}

Expected<UniqueFd, int> bind_loopback_listener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a port; local_socket_address reads back the chosen one.
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return unexpected(errno);
    if (::listen(fd.get(), SOMAXCONN) != 0) return unexpected(errno);
    return fd;
}

Expected<sockaddr_storage, int> local_socket_address(int socket_fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // getsockname fills the family and port, so the result can be passed straight to
    // attempt_tcp_connect.
    if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return unexpected(errno);
    return address;
}

}  // namespace zenlow
