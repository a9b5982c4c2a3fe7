#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "protocol/server_error.h"

namespace zenlow {

// Frames in both directions: a 4-byte big-endian length N, then N bytes of
// JSON. Requests have 1 <= N <= kMaxFrameBytes.
inline constexpr std::size_t kMaxFrameBytes = 16777216;

inline constexpr const char* kInvalidFrameLength = "invalid helper frame length";
inline constexpr const char* kResponseTooLarge = "helper response is too large";

// Reads one request frame from `fd`. Nothing when the input ends before a
// whole header arrived (0 to 3 bytes): the normal end of the conversation.
// A bad length, a read error, or the end of input inside the payload fails.
Expected<std::optional<std::string>, ServerError> read_frame(int fd);

// Writes the header and the payload in full (the descriptor is raw, so
// nothing stays buffered). Fails with "helper response is too large" when the
// length does not fit 32 bits, or with the write error.
Expected<void, ServerError> write_frame(int fd, std::string_view payload);

}  // namespace zenlow
