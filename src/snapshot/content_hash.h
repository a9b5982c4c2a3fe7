#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cancel.h"
#include "common/response_error.h"

namespace zenlow {

inline constexpr std::size_t kContentBlockSize = 1048576;

// This thread's reusable 1 MiB block for reading file contents. Hashing and
// copying never nest, so one block per thread serves both; allocating (and
// zero-filling) one per file would cost a memset of 1 MiB per entry.
std::uint8_t* thread_content_block();

// SHA-256 of the bytes from the descriptor's current position to its end, read
// in 1 MiB blocks, asking `cancel` before each read. Failures: CANCELLED
// "operation cancelled", INTERNAL "could not read file: {}".
ErrorResult<std::string> hash_file_content(int fd, const CancelPredicate& cancel);

// The shape of hash_file_content, for walks that take another.
using ContentHasher = std::function<ErrorResult<std::string>(int fd, const CancelPredicate& cancel)>;

}  // namespace zenlow
