/*
 * Starts the sandbox launcher as a child of the helper and hands it its launch spec over a pipe.
 * spawn_sandbox_launcher first prepares every resource: the launch pipe, the broker socket when
 * the spec has network, a copy of the cgroup's procs descriptor, the serialized spec, /dev/null
 * and two output pipes. Any failure among these returns before a child exists. After the spawn it
 * closes the parent's copies of the child's ends and gives the launch pipe's write end to a
 * detached thread, which writes the spec while the caller reads the launcher's output.
 */
#include "shell/sandbox/launcher_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/fatal_stop.h"
#include "common/pipe.h"
#include "common/system_error.h"
#include "shell/egress/run_broker.h"
#include "sys/child_spawn.h"

namespace zenlow {
namespace {

ResponseError internal(std::string message) { return make_error(ErrorCode::Internal, std::move(message)); }

// Detached so a launcher that reads its spec slowly never holds up the start; if no thread can be
// made the helper stops, since the launcher already started would otherwise never get its spec.
void start_spec_writer(UniqueFd fd, std::string document) {
    try {
        std::thread(
            [](UniqueFd to_launcher, std::string text) {
                // Exceptions are swallowed here because one escaping a detached thread's body
                // would terminate the whole process.
                try {
                    write_launch_spec(std::move(to_launcher), text);
                } catch (...) {
                }
            },
            std::move(fd), std::move(document))
            .detach();
    } catch (const std::system_error&) {
        fatal_stop("failed to spawn thread");
    }
}

}  // namespace

void write_launch_spec(UniqueFd fd, const std::string& document) {
    // A launcher that ended early closed its end: the write must fail with
    // EPIPE rather than signal the whole helper.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Partial writes advance `done`; EINTR retries, while 0 or any other error ends the loop with
    // the rest unsent, and `fd` is closed when it leaves scope.
    std::size_t done = 0;
    while (done < document.size()) {
        const ssize_t wrote = ::write(fd.get(), document.data() + done, document.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
}

ErrorResult<StartedLauncher> spawn_sandbox_launcher(const std::string& executable, const LaunchSpec& spec,
                                                    const std::optional<std::string>& exec_id,
                                                    std::optional<std::uint16_t> egress_port,
                                                    const DelegatedCgroup* cgroup, BrokerRegistry* brokers) {
    auto launch = make_pipe();
    if (!launch) return unexpected(internal_error("could not create the launch pipe", launch.error()));

    UniqueFd launcher_socket;
    // The port, exec id and registry are all checked before start_run_broker, so a broker is only
    // started once all three are present.
    if (spec.network) {
        if (!egress_port) {
            return unexpected(
                make_error(ErrorCode::InvalidArguments, "network is on without an egress proxy port"));
        }
        if (!exec_id) return unexpected(internal("network needs an exec id"));
        if (brokers == nullptr) return unexpected(internal("network needs a broker registry"));
        auto started_broker = start_run_broker(*brokers, *exec_id, *egress_port);
        if (!started_broker) return unexpected(std::move(started_broker).error());
        launcher_socket = std::move(*started_broker);
    }

    UniqueFd cgroup_procs;
    if (cgroup != nullptr) {
        // F_DUPFD_CLOEXEC with a minimum of 3 gives a close-on-exec copy that cannot land on
        // descriptors 0 to 2; the DelegatedCgroup keeps its own descriptor and this copy closes
        // when the function returns.
        cgroup_procs.reset(::fcntl(cgroup->procs_fd(), F_DUPFD_CLOEXEC, 3));
        if (!cgroup_procs) return unexpected(internal_error("could not clone the cgroup handle", errno));
    }

    // Before the start: a launcher started without its spec would be left to
    // nobody.
    auto document = serialize_launch_spec(spec);
    if (!document) return unexpected(internal(std::move(document).error()));

    constexpr const char* kStartFailure = "could not start the sandbox launcher";
    // The launcher's input is /dev/null, so nothing from the helper's own input reaches it.
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return unexpected(internal_error(kStartFailure, errno));
    auto out = make_pipe();
    if (!out) return unexpected(internal_error(kStartFailure, out.error()));
    auto err = make_pipe();
    if (!err) return unexpected(internal_error(kStartFailure, err.error()));

    std::string exec_path = executable;
    std::string mode_argument = "--sandbox-launcher";
    // ChildSpawn takes mutable char pointers, so argv points into local copies that live until
    // spawn_child returns.
    char* argv[] = {exec_path.data(), mode_argument.data(), nullptr};
    char* envp[] = {nullptr};
    ChildSpawn child;
    child.path = exec_path.c_str();
    child.argv = argv;
    child.envp = envp;
    // Each fds entry becomes the child descriptor of that index: 0 input, 1 and 2 the pipes' write
    // ends, 3 the spec pipe's read end, 4 the broker socket with network.
    child.fds[0] = null_input.get();
    child.fds[1] = out->write.get();
    child.fds[2] = err->write.get();
    child.fds[3] = launch->read.get();
    if (launcher_socket) child.fds[4] = launcher_socket.get();
    child.cgroup_procs_fd = cgroup_procs.get();
    child.namespaces = ChildNamespaces::Launcher;
    child.id_maps = format_id_maps(spec.uid, spec.gid);
    const auto pid = spawn_child(child);
    if (!pid) return unexpected(internal_error(kStartFailure, pid.error()));

    // With the parent still holding the read end, a launcher that died would not make the writer's
    // write fail; the output pipes' write ends close when `out` and `err` leave scope, so the
    // readers see end of file once the launcher's copies close.
    launch->read.reset();
    launcher_socket.reset();
    start_spec_writer(std::move(launch->write), std::move(document).value());
    return StartedLauncher{*pid, std::move(out->read), std::move(err->read)};
}

}  // namespace zenlow
