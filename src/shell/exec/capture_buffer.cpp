/*
 * Collects a run's command output under one mutex. Each pump calls record for every read and
 * pump_ended when its stream ends. Meanwhile the driver polls process_limit_seen and waits with
 * wait_for_pumps, then calls close, after which record captures nothing more.
 */
#include "shell/exec/capture_buffer.h"

#include <algorithm>
#include <utility>

#include "shell/exec/process_limit.h"

namespace zenlow {

std::string CaptureBuffer::record(OutputStream stream, std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    if (stream == OutputStream::Stderr && stderr_head_.size() < kStderrHeadBytes) {
        stderr_head_.append(piece.substr(0, kStderrHeadBytes - stderr_head_.size()));
    }
    // room is the cap minus what is already kept, or zero once output_ has reached the cap; with a
    // cap of 100, 90 bytes kept and a 25-byte piece, take is 10 and truncated_ is set.
    const std::uint64_t room = output_.size() < max_output_bytes_ ? max_output_bytes_ - output_.size() : 0;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
    if (take < piece.size()) truncated_ = true;
    output_.append(piece.substr(0, take));
    return std::string(piece.substr(0, take));
}

bool CaptureBuffer::process_limit_seen() const {
    std::lock_guard lock(mutex_);
    return classify_process_limit(stderr_head_);
}

CaptureBuffer::Contents CaptureBuffer::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return Contents{std::exchange(output_, std::string()), truncated_, classify_process_limit(stderr_head_)};
}

void CaptureBuffer::pump_ended() {
    {
        std::lock_guard lock(mutex_);
        ++pumps_ended_;
    }
    pump_end_.notify_all();
}

std::size_t CaptureBuffer::pumps_ended() const {
    std::lock_guard lock(mutex_);
    return pumps_ended_;
}

bool CaptureBuffer::wait_for_pumps(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups and returns true at once if enough pumps
    // already ended.
    return pump_end_.wait_for(lock, timeout, [&] { return pumps_ended_ >= count; });
}

}  // namespace zenlow
