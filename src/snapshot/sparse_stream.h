#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "common/cancel.h"
#include "common/response_error.h"

namespace zenlow {

// lseek's shape: how the stream asks the source for SEEK_DATA and SEEK_HOLE.
// Tests stand in a file system that does not know them.
using DataSeek = off_t (*)(int fd, off_t offset, int whence);

// Streams `source` into `dest` from their current offsets until a read of the
// source returns 0, in blocks of at most 1 MiB, hashing each block on the way,
// and returns the SHA-256 of the bytes copied; asks `read_cancel` before each
// block. A source with fewer blocks than its size is copied hole by hole:
// holes are hashed as zeros without being read, and left as holes in `dest`
// when `dest` is at or past its end (it is then extended to the full size),
// else written as zeros. Where the file system cannot say where data lies,
// the rest is read plainly. Failures: CANCELLED "operation cancelled",
// INTERNAL "could not read file: {}" and "could not write copy: {}".
ErrorResult<std::string> stream_and_hash(int source, int dest, const CancelPredicate& read_cancel,
                                         DataSeek seek = ::lseek);

}  // namespace zenlow
