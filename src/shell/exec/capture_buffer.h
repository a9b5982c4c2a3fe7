#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zenlow {

enum class OutputStream { Stdout, Stderr };

// Each pump reads this much at a time.
inline constexpr std::size_t kPumpReadBytes = 65536;
// The head of standard error kept for the process-limit test, whatever the
// output cap.
inline constexpr std::size_t kStderrHeadBytes = 65536;

// What one run keeps of its command's output: both streams in the order the
// pumps took the lock, up to the cap. Shared by the driver and its pumps;
// the lock is never held while reading or emitting.
class CaptureBuffer {
public:
    explicit CaptureBuffer(std::uint64_t max_output_bytes) : max_output_bytes_(max_output_bytes) {}
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    // Records one read and returns the part captured, which the pump reports;
    // empty once closed or past the cap. Data beyond the cap marks the
    // capture truncated.
    std::string record(OutputStream stream, std::string_view piece);

    // classify_process_limit of the standard-error head.
    bool process_limit_seen() const;

    // What the driver takes at the end; from then on pumps capture nothing.
    struct Contents {
        std::string output;
        bool truncated = false;
        bool process_limit = false;  // classify_process_limit of the head at the close
    };
    Contents close();

    // Pumps say when their stream has ended, so the driver can stop
    // sleeping once every pump has.
    void pump_ended();
    std::size_t pumps_ended() const;
    // Waits until `count` pumps have ended or `timeout` passed; whether they have.
    bool wait_for_pumps(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable pump_end_;
    std::string output_;
    std::string stderr_head_;
    const std::uint64_t max_output_bytes_;
    bool truncated_ = false;
    bool closed_ = false;
    std::size_t pumps_ended_ = 0;
};

}  // namespace zenlow
