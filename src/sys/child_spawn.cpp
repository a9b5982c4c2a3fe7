#include "sys/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_limit.h"
#include "common/unique_fd.h"

namespace zenlow {
namespace {

// The report pipe and the moved copies live at 16 or above, out of the way
// of the numbers the child places.
constexpr int kFirstHighDescriptor = 16;
constexpr int kPlacedDescriptors = 5;

int placed_count(const ChildSpawn& spawn) {
    int count = 0;
    while (count < kPlacedDescriptors && spawn.fds[count] >= 0) ++count;
    return count;
}

// Between fork and exec: raw system calls only. Answers the error number of
// the step that failed.
int prepare_child(const ChildSpawn& spawn, pid_t parent, const sigset_t& empty_mask) noexcept {
    // The launcher must not outlive the helper's thread that holds it; a
    // parent gone before the signal was armed would never send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
    if (::getppid() != parent) ::_exit(127);

    // Ignored dispositions and the mask survive exec; an ignored SIGCHLD
    // would make the launcher's waits fail.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        (void)::sigaction(signal_number, &fallback, nullptr);
    }
    if (::sigprocmask(SIG_SETMASK, &empty_mask, nullptr) != 0) return errno;

    // A source may itself be one of the target numbers: move every source
    // above them first, then place the copies.
    const int count = placed_count(spawn);
    int moved[kPlacedDescriptors];
    for (int i = 0; i < count; ++i) {
        moved[i] = ::fcntl(spawn.fds[i], F_DUPFD_CLOEXEC, kFirstHighDescriptor);
        if (moved[i] < 0) return errno;
    }
    for (int i = 0; i < count; ++i) {
        if (::dup2(moved[i], i) != i) return errno;
    }

    int entered = 0;
    switch (spawn.namespaces) {
        case ChildNamespaces::Launcher:
            entered = enter_launcher_namespaces(spawn.cgroup_procs_fd, spawn.id_maps);
            break;
        case ChildNamespaces::Scan:
            entered = enter_scan_namespaces(spawn.id_maps);
            break;
        case ChildNamespaces::None:
            break;
    }
    if (entered != 0) return entered;

    // A descriptor some other code made without close-on-exec must not reach
    // the sandbox.
    if (::close_range(static_cast<unsigned>(count), ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;
    restore_open_file_limit();
    return 0;
}

Expected<UniqueFd, int> move_high(int fd) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstHighDescriptor);
    const int error_number = errno;
    ::close(fd);
    if (high < 0) return unexpected(error_number);
    return UniqueFd(high);
}

pid_t wait_for(pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped;
}

}  // namespace

Expected<pid_t, int> spawn_child(const ChildSpawn& spawn) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(errno);
    auto report_read = move_high(ends[0]);
    auto report_write = move_high(ends[1]);
    if (!report_read) return unexpected(report_read.error());
    if (!report_write) return unexpected(report_write.error());
    sigset_t empty_mask;
    ::sigemptyset(&empty_mask);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return unexpected(errno);
    if (pid == 0) {
        int error_number = prepare_child(spawn, parent, empty_mask);
        if (error_number == 0) {
            ::execve(spawn.path, spawn.argv, spawn.envp);
            error_number = errno;
        }
        (void)!::write(report_write->get(), &error_number, sizeof error_number);
        ::_exit(127);
    }
    report_write->reset();

    // The report pipe closes at the exec; an error number before that means
    // the child never became the program.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read->get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        (void)wait_for(pid);
        return unexpected(child_error);
    }
    return pid;
}

}  // namespace zenlow
