#include "shell/launcher/supervisor.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "shell/launcher/confine.h"
#include "shell/launcher/landlock.h"
#include "shell/launcher/proxy_forwarder.h"
#include "shell/launcher/sandbox_exit.h"
#include "shell/launcher/view.h"
#include "sys/mounts.h"

namespace zenlow {

namespace {

constexpr int kBrokerSocket = 4;

void check(const Expected<void, std::string>& step) {
    if (!step) exit_sandbox_failure(step.error());
}

// The death signal only covers a launcher that dies after it was armed; the
// pipe tells whether it already had.
void arm_death_signal(int launcher_alive) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        exit_sandbox_failure("could not arm the supervisor's death signal");
    }
    pollfd alive{launcher_alive, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&alive, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) exit_sandbox_failure("the launcher ended before the supervisor started");
    ::close(launcher_alive);
}

// The namespace is new, so loopback is its only interface, and it is down.
void bring_loopback_up() {
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) exit_sandbox_failure("could not open a control socket: " + last_error_text());
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
        exit_sandbox_failure("could not read the loopback flags: " + last_error_text());
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
        exit_sandbox_failure("could not bring loopback up: " + last_error_text());
    }
}

constexpr const char* kForwarderFailure = "could not start the proxy forwarder: ";

// A launcher that is not root holds no CAP_NET_BIND_SERVICE, so a port below
// 1024 is opened to every user of the sandbox's own network namespace (its
// CAP_NET_ADMIN allows this; the host's setting does not change).
void allow_proxy_port(std::uint16_t port) {
    if (port >= 1024) return;
    const UniqueFd setting(::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY | O_CLOEXEC));
    if (!setting) exit_sandbox_failure(kForwarderFailure + last_error_text());
    const std::string text = std::to_string(port);
    const ssize_t written = ::write(setting.get(), text.data(), text.size());
    if (written < 0) exit_sandbox_failure(kForwarderFailure + last_error_text());
    if (static_cast<std::size_t>(written) != text.size())
        exit_sandbox_failure(kForwarderFailure + io_error_text(EIO));
}

// Kills and reaps every other process of the namespace, then fails.
[[noreturn]] void abandon_sandbox(const std::string& message) {
    (void)::kill(-1, SIGKILL);
    for (;;) {
        const pid_t reaped = ::wait(nullptr);
        if (reaped < 0 && errno != EINTR) break;
    }
    exit_sandbox_failure(message);
}

// Waits for the command child, then kills and reaps whatever else is left in
// the namespace, and mirrors the command's status.
[[noreturn]] void reap_sandbox(pid_t command) {
    int command_status = 0;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::wait(&status);
        if (reaped == command) {
            command_status = status;
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            // Never report success for a status that was lost.
            exit_sandbox_failure("lost track of the shell: " + last_error_text());
        }
    }
    (void)::kill(-1, SIGKILL);
    for (;;) {
        const pid_t reaped = ::wait(nullptr);
        if (reaped < 0 && errno != EINTR) break;
    }
    exit_with_child_status(command_status);
}

}  // namespace

void run_supervisor(const LaunchSpec& spec, int launcher_alive) {
    // Owned from the start: when the launcher was given no broker socket,
    // nothing opened here may be taken for it. Without one the forwarder
    // ends at its first connection.
    UniqueFd broker;
    if (spec.network && ::fcntl(kBrokerSocket, F_GETFD) >= 0) broker.reset(kBrokerSocket);
    arm_death_signal(launcher_alive);
    check(make_mounts_private());  // before the clone, so nothing of it reaches the host
    bring_loopback_up();
    if (spec.network) allow_proxy_port(egress_listen_port(spec));
    check(place_view(spec.view_dir));
    check(populate_view(spec.view_dir));
    // Masks before the workspace mounts: their sources are host paths that a
    // mask may cover inside the view.
    check(apply_masks(spec.view_dir, spec.read_deny, spec.workspace_root));
    check(mount_workspace(spec));
    check(enter_view(spec.view_dir));
    // After the pivot: the rules are opened by their paths inside the sandbox.
    check(apply_landlock_rules());

    // Everything the child needs is built here: between fork and exec it
    // only makes system calls.
    auto prepared = prepare_sandboxed_command(spec);
    if (!prepared) exit_sandbox_failure(prepared.error());
    PreparedCommand command = std::move(*prepared);

    // On the policy's port, which the command's proxy variables name.
    UniqueFd listener;
    if (spec.network) {
        auto opened = open_proxy_listener(egress_listen_port(spec));
        if (!opened) exit_sandbox_failure(kForwarderFailure + io_error_text(opened.error()));
        listener = std::move(*opened);
    }

    // Forked before any thread starts, so the child copies a single thread.
    const pid_t child = ::fork();
    if (child < 0) exit_sandbox_failure("could not start the shell: " + last_error_text());
    if (child == 0) {
        if (spec.network) {
            ::close(listener.release());
            if (broker) ::close(broker.release());
        }
        exec_sandboxed_command(command);
    }
    if (spec.network) {
        auto forwarder = start_proxy_forwarder(std::move(listener), std::move(broker));
        if (!forwarder) abandon_sandbox(kForwarderFailure + io_error_text(forwarder.error()));
        forwarder->detach();
    }
    reap_sandbox(child);
}

}  // namespace zenlow
