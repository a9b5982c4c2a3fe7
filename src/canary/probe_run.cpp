#include "canary/probe_run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "canary/canary_helpers.h"
#include "common/exit_poll.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace zenlow {
namespace {

using Clock = std::chrono::steady_clock;

// One output stream read up to its cap; a read error or the cap closes it.
struct CappedStream {
    UniqueFd fd;
    std::string bytes;
    std::size_t cap;

    void read_some() {
        char buffer[16384];
        const std::size_t room = cap - bytes.size();
        const ssize_t count = ::read(fd.get(), buffer, std::min(room, sizeof buffer));
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (count <= 0) {
            fd.reset();
            return;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The writer then meets a closed pipe instead of a full one.
        if (bytes.size() >= cap) fd.reset();
    }
};

int poll_timeout(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

ErrorResult<ProbeRunOutput> run_probe_program(SandboxBackend& backend, const ValidatedShellPolicy& policy,
                                              const RunLayout& layout, const ProgramRequest& program,
                                              const CommandEnvironment& environment, const ExecLimits& limits,
                                              const ProbeRunDeadlines& deadlines) {
    const auto started = Clock::now();
    const auto overall = started + deadlines.overall;
    auto handle = backend.start_command(policy, layout, program, environment, limits);
    if (!handle) return unexpected(handle.error());
    CommandHandle& command = **handle;

    // Both streams in one loop, so neither pipe fills while the other is read.
    CappedStream out{command.take_stdout(), {}, kProbeStdoutCap};
    CappedStream err{command.take_stderr(), {}, kProbeStderrCap};
    while (out.fd && Clock::now() < overall) {
        pollfd fds[2] = {{out.fd.get(), POLLIN, 0}, {err.fd ? err.fd.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, poll_timeout(overall));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[1].revents != 0) err.read_some();
        if (fds[0].revents != 0) out.read_some();
    }
    out.fd.reset();

    // Only the end of standard output starts the wait for the program's end.
    const auto deadline = std::min(overall, Clock::now() + deadlines.after_output);
    // The programs run here end right after their output; short poll steps
    // keep the wait from adding much to each check.
    ExitPollSteps steps;
    while (Clock::now() < deadline) {
        const CommandWait waited = command.try_wait();
        if (!waited) return unexpected(internal_io_error(waited.error()));
        if (waited->has_value()) break;
        const auto step = steps.next();
        if (err.fd) {
            pollfd fd{err.fd.get(), POLLIN, 0};
            const timespec timeout{0, std::chrono::nanoseconds(step).count()};
            if (::ppoll(&fd, 1, &timeout, nullptr) > 0) err.read_some();
        } else {
            std::this_thread::sleep_for(step);
        }
    }
    command.kill();
    // What the program left in its standard error before its end.
    while (err.fd) {
        pollfd fd{err.fd.get(), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
        err.read_some();
    }
    return ProbeRunOutput{std::move(out.bytes), std::move(err.bytes)};
}

std::string describe_env_mismatch(std::string_view differences, std::string_view stderr_bytes) {
    const std::string text = utf8_lossy(stderr_bytes);
    const std::string_view reported = trim_white_space(text);
    if (reported.empty()) return std::string(differences);
    return std::string(differences) + " (the program reported: " + std::string(reported) + ")";
}

}  // namespace zenlow
