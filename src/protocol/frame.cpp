#include "protocol/frame.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/system_error.h"

namespace zenlow {
namespace {

// How far ahead of the received bytes a payload buffer is made readable: the
// capacity of a default pipe.
constexpr std::size_t kReadAhead = 64 * 1024;

ServerError io_error(int error_number) { return {"i/o error", io_error_text(error_number)}; }

// A descriptor that the parent left non-blocking would make EAGAIN look like
// a failure; waiting for readiness keeps it invisible.
void wait_until_ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

// Reads until `size` bytes arrived or the input ended; returns how many came.
Expected<std::size_t, ServerError> read_fully(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_until_ready(fd, POLLIN);
        } else {
            return unexpected(io_error(errno));
        }
    }
    return done;
}

}  // namespace

Expected<std::optional<std::string>, ServerError> read_frame(int fd) {
    unsigned char header[4];
    auto header_read = read_fully(fd, reinterpret_cast<char*>(header), sizeof header);
    if (!header_read) return unexpected(std::move(header_read).error());
    if (*header_read < sizeof header) return std::optional<std::string>();

    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before anything is allocated.
    if (length == 0 || length > kMaxFrameBytes) return unexpected(invalid_data_error(kInvalidFrameLength));

    // The whole length is reserved at once, but only one pipe buffer ahead of
    // what has arrived is zero-filled: a header that promises 16 MiB costs
    // what the peer really sends, and a full frame still takes one
    // allocation and as many reads as the pipe hands over.
    std::string payload;
    payload.reserve(length);
    while (payload.size() < length) {
        const std::size_t received = payload.size();
        payload.resize(std::min<std::size_t>(length, received + kReadAhead));
        auto got = read_fully(fd, payload.data() + received, payload.size() - received);
        if (!got) return unexpected(std::move(got).error());
        if (received + *got < payload.size()) {
            return unexpected(ServerError{"unexpected end of file", "input ended inside a helper frame"});
        }
    }
    return std::optional<std::string>(std::move(payload));
}

Expected<void, ServerError> write_frame(int fd, std::string_view payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(invalid_data_error(kResponseTooLarge));
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
    int first = 0;
    while (first < 2) {
        const ssize_t written = ::writev(fd, parts + first, 2 - first);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_until_ready(fd, POLLOUT);
                continue;
            }
            return unexpected(io_error(errno));
        }
        auto remaining = static_cast<std::size_t>(written);
        while (first < 2 && remaining >= parts[first].iov_len) {
            remaining -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + remaining;
            parts[first].iov_len -= remaining;
        }
    }
    return {};
}

}  // namespace zenlow
