#include "snapshot/sparse_stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/sha256.h"
#include "common/system_error.h"
#include "snapshot/content_hash.h"

namespace zenlow {
namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
constexpr off_t kBlock = static_cast<off_t>(kContentBlockSize);

ResponseError stream_cancelled() { return make_error(ErrorCode::Cancelled, kOperationCancelled); }

// What a hole hashes as; never written to.
const std::uint8_t* zero_block() {
    static const std::unique_ptr<std::uint8_t[]> zeros(new std::uint8_t[kContentBlockSize]());
    return zeros.get();
}

// Fewer blocks than bytes: the file may have holes worth skipping. Dense files
// (nearly every file of a source tree) keep the plain read loop and pay no
// extra seeks.
bool may_have_holes(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_blocks) * 512 < static_cast<std::uint64_t>(status.st_size);
}

// Whether seeking `fd` forward instead of writing zeros leaves zeros: a
// regular file, not appending, at or past its end.
bool seeking_leaves_zeros(int fd) {
    struct stat status;
    const int flags = ::fcntl(fd, F_GETFL);
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    return flags >= 0 && (flags & O_APPEND) == 0 && offset >= 0 && ::fstat(fd, &status) == 0 &&
           S_ISREG(status.st_mode) && offset >= status.st_size;
}

ErrorResult<void> write_data(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return unexpected(internal_error("could not write copy", errno));
        }
        if (written == 0)
            return unexpected(make_error(ErrorCode::Internal, "could not write copy: failed to write whole buffer"));
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Data passes through one buffer: read once, hashed, written. A kernel-side
// copy (copy_file_range) would read the bytes a second time for the hash, and
// the second read could see bytes other than those the copy holds.
class HashedStream {
public:
    HashedStream(int source, int dest, const CancelPredicate& cancel)
        : source_(source), dest_(dest), cancel_(cancel), block_(thread_content_block()) {}

    void skip_holes_in_dest(bool skip) { skips_holes_ = skip; }

    // Copies from the source's current offset until `limit` bytes were copied
    // or a read returned 0 (then `ended` is set). A failed read, an interrupted
    // one included, fails the copy. Returns the bytes copied.
    ErrorResult<std::uint64_t> copy_data(std::uint64_t limit, bool& ended) {
        std::uint64_t copied = 0;
        while (copied < limit) {
            if (cancel_()) return unexpected(stream_cancelled());
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kContentBlockSize, limit - copied));
            const ssize_t got = ::read(source_, block_, wanted);
            if (got < 0) return unexpected(internal_error("could not read file", errno));
            if (got == 0) {
                ended = true;
                break;
            }
            hasher_.update(block_, static_cast<std::size_t>(got));
            if (auto written = write_data(dest_, block_, static_cast<std::size_t>(got)); !written)
                return unexpected(std::move(written.error()));
            copied += static_cast<std::uint64_t>(got);
            hole_at_end_ = false;
        }
        return copied;
    }

    // A hole of `length` bytes from the source's offset `offset`: hashed as
    // zeros block by block, skipped in the destination where that leaves
    // zeros, else written. Each block is cut at the source's size of the
    // moment, as a read of the hole would be, and `ended` is set where a read
    // would have returned 0. Returns the bytes taken.
    ErrorResult<std::uint64_t> copy_hole(off_t offset, std::uint64_t length, bool& ended) {
        const std::uint8_t* zeros = zero_block();
        std::uint64_t taken = 0;
        while (taken < length) {
            if (cancel_()) return unexpected(stream_cancelled());
            struct stat status;
            if (::fstat(source_, &status) != 0) return unexpected(internal_error("could not read file", errno));
            const off_t at = offset + static_cast<off_t>(taken);
            if (status.st_size <= at) {
                ended = true;
                break;
            }
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
                {kContentBlockSize, length - taken, static_cast<std::uint64_t>(status.st_size - at)}));
            hasher_.update(zeros, size);
            if (skips_holes_) {
                if (::lseek(dest_, static_cast<off_t>(size), SEEK_CUR) < 0)
                    return unexpected(internal_error("could not write copy", errno));
                hole_at_end_ = true;
            } else if (auto written = write_data(dest_, zeros, size); !written) {
                return unexpected(std::move(written.error()));
            }
            taken += size;
        }
        return taken;
    }

    // The digest, once a hole skipped at the end has been given its size.
    ErrorResult<std::string> finish() {
        if (hole_at_end_) {
            const off_t end = ::lseek(dest_, 0, SEEK_CUR);
            if (end < 0) return unexpected(internal_error("could not write copy", errno));
            while (::ftruncate(dest_, end) != 0) {
                if (errno != EINTR) return unexpected(internal_error("could not write copy", errno));
            }
        }
        return hasher_.finish_hex();
    }

private:
    int source_;
    int dest_;
    const CancelPredicate& cancel_;
    std::uint8_t* block_;
    Sha256 hasher_;
    bool skips_holes_ = false;
    bool hole_at_end_ = false;
};

// The rest of the source from `offset`, read plainly: for a file system that
// cannot say where data lies.
ErrorResult<std::string> copy_rest_plainly(HashedStream& stream, int source, off_t offset) {
    if (::lseek(source, offset, SEEK_SET) < 0) return unexpected(internal_error("could not read file", errno));
    bool ended = false;
    if (auto copied = stream.copy_data(kUnbounded, ended); !copied) return unexpected(std::move(copied.error()));
    return stream.finish();
}

}  // namespace

ErrorResult<std::string> stream_and_hash(int source, int dest, const CancelPredicate& read_cancel, DataSeek seek) {
    HashedStream stream(source, dest, read_cancel);
    const off_t start = may_have_holes(source) ? ::lseek(source, 0, SEEK_CUR) : -1;
    if (start < 0) {
        bool ended = false;
        if (auto copied = stream.copy_data(kUnbounded, ended); !copied) return unexpected(std::move(copied.error()));
        return stream.finish();
    }
    stream.skip_holes_in_dest(seeking_leaves_zeros(dest));
    // One data run per turn: the hole before it hashed as zeros, the run read
    // up to the next hole. Blocks fall where the plain loop's reads fall
    // wherever holes and runs are 1 MiB-aligned, and as there, the file ends
    // where a read (or the size, inside a hole) says it does: a file that
    // grows or shrinks meanwhile is copied as far as it was read, and the
    // digest is always that of the copy.
    off_t offset = start;
    bool ended = false;
    while (!ended) {
        // The size before the seek bounds a trailing hole, so that bytes
        // appended after the seek are read, never taken for zeros.
        struct stat before;
        if (::fstat(source, &before) != 0) return unexpected(internal_error("could not read file", errno));
        const off_t data = seek(source, offset, SEEK_DATA);
        if (data < 0 && errno != ENXIO) return copy_rest_plainly(stream, source, offset);
        const off_t hole_end = data >= 0 ? data : before.st_size;
        if (hole_end > offset) {
            bool at_size = false;
            auto taken = stream.copy_hole(offset, static_cast<std::uint64_t>(hole_end - offset), at_size);
            if (!taken) return unexpected(std::move(taken.error()));
            offset += static_cast<off_t>(*taken);
            if (at_size) break;
            // After a trailing hole the size may have moved: look again.
            if (data < 0) continue;
        }
        // At a run, up to the next hole; past the last one, a read tells
        // whether the file grew meanwhile. A run that vanished under the seek
        // still gets one read, so that every turn makes progress.
        off_t run_end = offset + kBlock;
        if (data >= 0) {
            const off_t next_hole = seek(source, offset, SEEK_HOLE);
            if (next_hole < 0) return copy_rest_plainly(stream, source, offset);
            if (next_hole > offset) run_end = next_hole;
        }
        if (::lseek(source, offset, SEEK_SET) < 0) return unexpected(internal_error("could not read file", errno));
        auto copied = stream.copy_data(static_cast<std::uint64_t>(run_end - offset), ended);
        if (!copied) return unexpected(std::move(copied.error()));
        offset += static_cast<off_t>(*copied);
    }
    return stream.finish();
}

}  // namespace zenlow
