/*
 * Runs the overlay scan helper as a child process and exchanges data with it over three pipes.
 * `run_scan_child` builds argv and an empty environment, then makes one pipe each for stdin,
 * stdout and stderr. It hands the child's ends to `spawn_child` with the Scan namespaces and id
 * maps, then closes those ends in the parent. A single poll loop writes the input without blocking
 * while it collects both output streams, so neither side stalls on a full pipe. Every parent end
 * is then closed and the child is reaped before any failure is returned.
 */
#include "snapshot/scan_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/pipe.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "sys/child_spawn.h"

namespace zenlow {
namespace {

ResponseError scan_internal(std::string message) { return make_error(ErrorCode::Internal, std::move(message)); }

// The wait status of `pid`, retrying interruptions.
Expected<int, int> wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        // With no options, waitpid blocks until this pid changes state; EINTR retries, and any
        // other errno becomes the error value.
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return unexpected(errno);
    }
}

}  // namespace

ErrorResult<ScanChildOutput> run_scan_child(const std::string& executable, std::uint32_t uid,
                                            std::uint32_t gid, const std::string& input) {
    // Everything the child touches is prepared before the fork.
    std::string exec_path = executable;
    std::string mode_argument = "--overlay-scan";
    // The strings are local copies so `data()` yields the non-const `char*` that argv needs; they
    // must outlive `spawn_child`.
    char* argv[] = {exec_path.data(), mode_argument.data(), nullptr};
    // Only the terminator: the child starts with no environment variables.
    char* envp[] = {nullptr};

    auto in = make_pipe();
    if (!in)
        return unexpected(scan_internal("could not start the changeset reader: " + io_error_text(in.error())));
    auto out = make_pipe();
    if (!out)
        return unexpected(scan_internal("could not start the changeset reader: " + io_error_text(out.error())));
    auto err = make_pipe();
    if (!err)
        return unexpected(scan_internal("could not start the changeset reader: " + io_error_text(err.error())));

    ChildSpawn spawn;
    spawn.path = exec_path.c_str();
    spawn.argv = argv;
    spawn.envp = envp;
    // The three slots become the child's standard input, output and error, taking the read end of
    // `in` and the write ends of `out` and `err`.
    spawn.fds[0] = in->read.get();
    spawn.fds[1] = out->write.get();
    spawn.fds[2] = err->write.get();
    spawn.namespaces = ChildNamespaces::Scan;
    spawn.id_maps = format_id_maps(uid, gid);
    const auto started = spawn_child(spawn);
    if (!started) {
        return unexpected(scan_internal("could not start the changeset reader: " + io_error_text(started.error())));
    }
    const pid_t pid = *started;
    // The parent drops its copies of the child's ends; otherwise its own write ends would keep
    // `out` and `err` open, and the reads below would never see end of file.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    ScanChildOutput output;
    // This end is made non-blocking below, so a write larger than the pipe's free space returns a
    // short count or EAGAIN instead of blocking while the child waits on full output pipes.
    UniqueFd to_child = std::move(in->write);
    ::fcntl(to_child.get(), F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    std::optional<std::string> failure;
    // With nothing to send, closing at once gives the child end of file on stdin straight away.
    if (input.empty()) to_child.reset();
    UniqueFd from_out = std::move(out->read);
    UniqueFd from_err = std::move(err->read);
    char buffer[65536];
    // Runs until all three ends are closed, or until the first failure.
    while (!failure && (to_child || from_out || from_err)) {
        pollfd fds[3] = {
            {to_child.get(), POLLOUT, 0}, {from_out.get(), POLLIN, 0}, {from_err.get(), POLLIN, 0}};
        // A timeout of -1 waits without limit; a signal interrupting the wait just restarts the
        // turn.
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            failure = "the changeset reader failed: " + last_error_text();
            break;
        }
        if (to_child && fds[0].revents != 0) {
            // Writes only what is still unsent. Example: for 100000 bytes with 65536 accepted,
            // `sent` becomes 65536, and the next turn writes the remaining 34464 bytes from that
            // offset.
            const ssize_t wrote = ::write(to_child.get(), input.data() + sent, input.size() - sent);
            // EINTR and EAGAIN are not failures: nothing was taken, and the next poll tries again.
            if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
                failure = "could not send the reader its spec: " + last_error_text();
            } else if (wrote == 0) {
                failure = "could not send the reader its spec: failed to write whole buffer";
            } else if (wrote > 0 && (sent += static_cast<std::size_t>(wrote)) == input.size()) {
                to_child.reset();
            }
        }
        // Stdout and stderr are handled alike; `index` picks both the pollfd slot and the target
        // string.
        for (int index : {1, 2}) {
            UniqueFd& from = index == 1 ? from_out : from_err;
            if (failure || !from || fds[index].revents == 0) continue;
            const ssize_t read_bytes = ::read(from.get(), buffer, sizeof buffer);
            if (read_bytes < 0 && errno == EINTR) continue;
            if (read_bytes < 0) {
                failure = "the changeset reader failed: " + last_error_text();
            } else if (read_bytes == 0) {
                from.reset();
            } else {
                (index == 1 ? output.out : output.err).append(buffer, static_cast<std::size_t>(read_bytes));
            }
        }
    }
    // Closing every end lets a child that is still running end on its own.
    to_child.reset();
    from_out.reset();
    from_err.reset();
    // The child is reaped even after a failure. The wait error is reported only when no earlier
    // failure is pending.
    auto status = wait_for(pid);
    if (failure) return unexpected(scan_internal(std::move(*failure)));
    if (!status) return unexpected(scan_internal("the changeset reader failed: " + io_error_text(status.error())));
    // The raw wait status is stored as it is, not an exit code.
    output.status = *status;
    return output;
}

}  // namespace zenlow
