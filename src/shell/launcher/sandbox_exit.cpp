/*
 * Reports launcher set-up failures and mirrors a child's ending without allocating, so the calls
 * work between fork and exec. FailureLine builds text in a fixed buffer, print_sandbox_error sends
 * it in one write, and the exit functions end with status 125 or the child's own status.
 */
#include "shell/launcher/sandbox_exit.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace zenlow {

namespace {

constexpr std::string_view kPrefix = "shell sandbox: ";

}  // namespace

FailureLine& FailureLine::append(std::string_view text) noexcept {
    // Text past the capacity is dropped: with size_ 4090 and ten bytes given, six are copied.
    const std::size_t room = kCapacity - size_;
    const std::size_t count = text.size() < room ? text.size() : room;
    std::memcpy(data_ + size_, text.data(), count);
    size_ += count;
    return *this;
}

FailureLine& FailureLine::append_number(long long value) noexcept {
    char digits[24];
    std::size_t count = 0;
    // Negating in unsigned arithmetic keeps the smallest long long from overflowing; digits fill
    // from the buffer's end, so -42 yields '2', '4', then '-'.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[sizeof digits - 1 - count++] = '-';
    return append({digits + sizeof digits - count, count});
}

FailureLine& FailureLine::append_error(int error_number) noexcept {
    // strerrordesc_np only looks the text up in a constant table: no locale,
    // no allocation.
    const char* description = ::strerrordesc_np(error_number);
    if (description != nullptr) {
        append(description);
    } else {
        // An unknown number such as 9999 reads "Unknown error 9999 (os error 9999)".
        append("Unknown error ").append_number(error_number);
    }
    return append(" (os error ").append_number(error_number).append(")");
}

ssize_t print_sandbox_error(int fd, std::string_view message) noexcept {
    // One system call, so that the line never interleaves with the command's
    // own output on the shared pipe.
    if (kPrefix.size() + message.size() + 1 <= FailureLine::kCapacity) {
        FailureLine line;
        line.append(kPrefix).append(message).append("\n");
        return ::write(fd, line.view().data(), line.view().size());
    }
    // A longer message bypasses the buffer; writev still sends all three parts in one call.
    iovec parts[3] = {{const_cast<char*>(kPrefix.data()), kPrefix.size()},
                      {const_cast<char*>(message.data()), message.size()},
                      {const_cast<char*>("\n"), 1}};
    return ::writev(fd, parts, 3);
}

void exit_sandbox_failure(std::string_view message) noexcept {
    (void)print_sandbox_error(STDERR_FILENO, message);
    _exit(kSandboxSetupFailureStatus);
}

void exit_sandbox_failure_errno(std::string_view context, int error_number) noexcept {
    FailureLine message;
    message.append(context).append_error(error_number);
    exit_sandbox_failure(message.view());
}

void exit_with_child_status(int status) noexcept {
    // The low seven bits give the signal: 0 means a normal exit whose code sits in bits 8-15
    // (status 0x100 exits 1), and 0x7f a stopped child.
    const int signal_number = status & 0x7f;
    if (signal_number == 0) _exit((status >> 8) & 0xff);
    if (signal_number == 0x7f) _exit(kSandboxSetupFailureStatus);

    // Restoring the default action lets the self-kill end the process the way the child ended.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);  // EINVAL for SIGKILL and SIGSTOP
    // Unblocking matters when the signal is blocked here; otherwise the kill stays pending and the
    // fallback exit, 128 | s (143 for SIGTERM), runs.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)kill(getpid(), signal_number);
    // Still here: PID 1 of a namespace does not receive its own signal.
    _exit(128 | signal_number);
}

}  // namespace zenlow
