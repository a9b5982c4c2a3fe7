#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace zenlow {

// The status of a launcher-mode process whose set-up failed.
inline constexpr int kSandboxSetupFailureStatus = 125;

// Every function here is async-signal-safe: the supervisor's command child
// calls them between fork and exec.

// Composes one line in fixed storage without allocating; text beyond the
// capacity is cut so that the line still ends in "\n".
class FailureLine {
public:
    static constexpr std::size_t kCapacity = 4096;

    FailureLine& append(std::string_view text) noexcept;
    FailureLine& append_number(long long value) noexcept;
    // "{description} (os error {n})", the system's error text.
    FailureLine& append_error(int error_number) noexcept;

    std::string_view view() const noexcept { return {data_, size_}; }

private:
    char data_[kCapacity];
    std::size_t size_ = 0;
};

// Writes "shell sandbox: {message}\n" on `fd` with a single write(2) and
// returns its result.
ssize_t print_sandbox_error(int fd, std::string_view message) noexcept;

// The failure line on descriptor 2 (errors of the write ignored), then status
// 125. Nothing is cleaned up.
[[noreturn]] void exit_sandbox_failure(std::string_view message) noexcept;

// exit_sandbox_failure with "{context}{the system's error text}".
[[noreturn]] void exit_sandbox_failure_errno(std::string_view context, int error_number) noexcept;

// Ends the process like the wait status `status`: an exit code is passed on,
// a death by signal s is repeated on this process (a PID 1 that cannot receive
// its own signal exits with 128 + s instead), and anything else exits 125.
[[noreturn]] void exit_with_child_status(int status) noexcept;

}  // namespace zenlow
