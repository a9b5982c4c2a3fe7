// The ps control: the helper lists processes itself, outside the sandbox.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "canary/control_attempts.h"
#include "common/exit_poll.h"
#include "common/pipe.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "sys/child_spawn.h"

// environ is passed to ps unchanged, so ps runs with the helper's own environment.
extern char** environ;

namespace zenlow {
namespace {

using Clock = std::chrono::steady_clock;

// The detail used when ps times out, exits nonzero or is ended by a signal.
constexpr const char* kFailed = "ps failed outside the sandbox";

ProbeOutcome unavailable(int error_number) {
    return ProbeOutcome::absent("ps is unavailable: " + io_error_text(error_number));
}

// The first executable regular file named ps in the directories of
// `search_path`, looked up before the fork so the child only execs.
Expected<std::string, int> find_ps(std::string_view search_path) {
    // Using <= lets a trailing colon produce a final empty entry, and an empty entry means ".".
    // For example, "/bin::/usr/bin" checks /bin/ps, ./ps and /usr/bin/ps, in that order.
    for (std::size_t start = 0; start <= search_path.size();) {
        std::size_t colon = search_path.find(':', start);
        if (colon == std::string_view::npos) colon = search_path.size();
        std::string directory(search_path.substr(start, colon - start));
        const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/ps";
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = colon + 1;
    }
    // When no candidate matches, ENOENT becomes "ps is unavailable: ..." through unavailable().
    return unexpected(ENOENT);
}

// Kills the child (when it may still run) and reaps it, by its pid only.
std::optional<int> reap(pid_t pid, bool kill_first) {
    // Retries waitpid on EINTR. Any other failure gives nullopt, which every caller shown here
    // ignores.
    if (kill_first) ::kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The clamp keeps poll's timeout between 0 and 60 s. Once the deadline has passed the timeout
    // is 0, so an idle poll returns 0 and collect() takes its timeout path.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// Starts ps at once so it runs while the plan continues, and the deadline counts from now. Any
// failure stores an Absent outcome in known_ and returns without setting pid_, so no child is ever
// waited for.
ProcessListing::ProcessListing(std::string_view search_path, std::chrono::milliseconds limit)
    : deadline_(Clock::now() + limit) {
    auto path = find_ps(search_path);
    if (!path) {
        known_ = unavailable(path.error());
        return;
    }
    // argv needs mutable char*, so the strings are local copies that outlive the spawn_child call.
    std::string name = "ps", option = "-axo", format = "command";
    char* argv[] = {name.data(), option.data(), format.data(), nullptr};
    char** envp = environ;

    // ps reads standard input from /dev/null. O_CLOEXEC keeps this descriptor out of other
    // programs the helper runs, while spawn_child hands it to ps as descriptor 0.
    const UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) {
        known_ = unavailable(errno);
        return;
    }
    auto out = make_pipe();
    if (!out) {
        known_ = unavailable(out.error());
        return;
    }
    auto err = make_pipe();
    if (!err) {
        known_ = unavailable(err.error());
        return;
    }

    ChildSpawn spawn;
    spawn.path = path->c_str();
    spawn.argv = argv;
    spawn.envp = envp;
    spawn.fds[0] = null_input.get();
    spawn.fds[1] = out->write.get();
    spawn.fds[2] = err->write.get();
    spawn.namespaces = ChildNamespaces::None;
    // The spawner restores the descriptor limit the helper started with.
    const auto spawned = spawn_child(spawn);
    if (!spawned) {
        known_ = unavailable(spawned.error());
        return;
    }
    pid_ = *spawned;
    // Only the read ends move into streams_, which collect() reads later.
    streams_[0] = std::move(out->read);
    streams_[1] = std::move(err->read);
}

ProcessListing::~ProcessListing() {
    // Kills and reaps a ps that collect() never took over.
    if (pid_ > 0) reap(pid_, true);
}

ProbeOutcome ProcessListing::outcome() {
    // collect() runs at most once; later calls return the cached outcome.
    if (!known_) known_ = collect();
    return *known_;
}

ProbeOutcome ProcessListing::collect() {
    // Clearing pid_ hands the reaping to collect(), so the destructor does not wait for the child
    // a second time.
    const pid_t pid = std::exchange(pid_, -1);
    const Clock::time_point deadline = deadline_;

    // Both streams in one loop, so neither pipe can fill while the other is read.
    std::size_t line_feeds = 0;
    UniqueFd* const streams = streams_;
    char buffer[16384];
    while (streams[0] || streams[1]) {
        pollfd fds[2] = {{streams[0].get(), POLLIN, 0}, {streams[1].get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            const int error_number = errno;
            reap(pid, true);
            return unavailable(error_number);
        }
        // The deadline passed while no output arrived, so ps is killed and the outcome is
        // Absent(kFailed).
        if (ready == 0) {
            reap(pid, true);
            return ProbeOutcome::absent(kFailed);
        }
        for (int index = 0; index < 2; ++index) {
            if (!streams[index] || fds[index].revents == 0) continue;
            const ssize_t count = ::read(streams[index].get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                const int error_number = errno;
                reap(pid, true);
                return unavailable(error_number);
            }
            // A read of 0 bytes is end of file and closes that stream; the loop ends once both are
            // closed. Only standard output is counted, while standard error is drained and
            // discarded.
            if (count == 0) {
                streams[index].reset();
            } else if (index == 0) {
                // Only line feeds are counted; the listed bytes are not kept.
                line_feeds += static_cast<std::size_t>(std::count(buffer, buffer + count, '\n'));
            }
        }
    }

    // Its output has ended; it still gets the rest of the limit to exit.
    int status = 0;
    ExitPollSteps steps;
    for (;;) {
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) break;
        if (waited < 0 && errno != EINTR) return unavailable(errno);
        // ps still has the rest of the same deadline to exit after its output ends.
        if (Clock::now() >= deadline) {
            reap(pid, true);
            return ProbeOutcome::absent(kFailed);
        }
        std::this_thread::sleep_for(steps.next());
    }
    // A nonzero exit or a death by signal makes the whole listing Absent(kFailed), whatever it
    // printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ProbeOutcome::absent(kFailed);
    // More than 4 line feeds counts as a working listing. Three, for example, give "ps lists only
    // 3 processes".
    if (line_feeds > 4) return ProbeOutcome::ok();
    return ProbeOutcome::absent("ps lists only " + std::to_string(line_feeds) + " processes");
}

ProbeOutcome attempt_process_listing(std::string_view search_path, std::chrono::milliseconds limit) {
    // A one-shot control: start ps, collect its result, then destroy the listing.
    return ProcessListing(search_path, limit).outcome();
}

}  // namespace zenlow
