/*
 * Computes the SHA-256 of a descriptor's remaining bytes, reading them through one reusable 1 MiB
 * block per thread.
 */
#include "snapshot/content_hash.h"

#include <unistd.h>

#include <memory>

#include "common/sha256.h"
#include "common/system_error.h"

namespace zenlow {

std::uint8_t* thread_content_block() {
    // Left uninitialised on purpose: nothing reads bytes that were not read in.
    thread_local std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kContentBlockSize]);
    return block.get();
}

ErrorResult<std::string> hash_file_content(int fd, const CancelPredicate& cancel) {
    std::uint8_t* block = thread_content_block();
    Sha256 hasher;
    for (;;) {
        // Cancellation is checked before each read, including the final one that returns end of
        // file. A 3 MiB file is checked four times.
        if (cancel()) return unexpected(make_error(ErrorCode::Cancelled, kOperationCancelled));
        const ssize_t got = ::read(fd, block, kContentBlockSize);
        if (got < 0) return unexpected(make_error(ErrorCode::Internal, "could not read file: " + last_error_text()));
        if (got == 0) break;
        hasher.update(block, static_cast<std::size_t>(got));
    }
    return hasher.finish_hex();
}

}  // namespace zenlow
