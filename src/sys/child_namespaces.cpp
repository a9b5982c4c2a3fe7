/*
 * Prepares the current process for a sandbox: it can move itself into a cgroup, unshares user and
 * mount namespaces (plus PID and network for the launcher), maps one outside user and group ID
 * onto themselves inside, and raises a fixed set of capabilities into the ambient set. The steps
 * that touch the kernel return 0 or an error number and never throw.
 */
#include "sys/child_namespaces.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zenlow {
namespace {

// "<id> <id> 1" into `out`; returns the length.
std::size_t format_map_line(std::uint32_t id, char* out) {
    char digits[10];
    std::size_t count = 0;
    // Digits are gathered least significant first and written out twice in reverse; ten slots hold
    // any 32-bit value. Example: 1000 gives "1000 1000 1", length 11.
    do {
        digits[count++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    std::size_t length = 0;
    for (int copy = 0; copy < 2; ++copy) {
        for (std::size_t i = count; i > 0; --i) out[length++] = digits[i - 1];
        out[length++] = ' ';
    }
    out[length++] = '1';
    return length;
}

// Opens `path` and writes all of `text`; 0 or the error number.
int write_proc_file(const char* path, const char* text, std::size_t length) noexcept {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::size_t done = 0;
    int error_number = 0;
    while (done < length) {
        const ssize_t wrote = ::write(fd, text + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            break;
        }
        // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
        if (wrote == 0) {
            error_number = EIO;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
    return error_number;
}

constexpr int kSandboxCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,     CAP_KILL,
                                        CAP_SETPCAP,      CAP_NET_ADMIN,       CAP_SYS_CHROOT, CAP_SYS_ADMIN};

}  // namespace

IdMapLines format_id_maps(std::uint32_t uid, std::uint32_t gid) {
    IdMapLines lines;
    lines.uid_length = format_map_line(uid, lines.uid_line);
    lines.gid_length = format_map_line(gid, lines.gid_line);
    return lines;
}

int write_id_maps(const IdMapLines& lines) noexcept {
    // setgroups must be denied before gid_map is written, since the kernel refuses an unprivileged
    // gid_map write while setgroups is allowed.
    if (int failed = write_proc_file("/proc/self/setgroups", "deny", 4)) return failed;
    if (int failed = write_proc_file("/proc/self/uid_map", lines.uid_line, lines.uid_length)) return failed;
    return write_proc_file("/proc/self/gid_map", lines.gid_line, lines.gid_length);
}

int raise_sandbox_capabilities() noexcept {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return errno;
    // An ambient capability can only be raised when it is both permitted and inheritable, so the
    // permitted set is copied into the inheritable one first.
    for (auto& word : data) word.inheritable = word.permitted;
    if (::syscall(SYS_capset, &header, data) != 0) return errno;
    for (int capability : kSandboxCapabilities) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(capability), 0, 0) !=
            0) {
            return errno;
        }
    }
    return 0;
}

int enter_launcher_namespaces(int cgroup_procs_fd, const IdMapLines& lines) noexcept {
    if (cgroup_procs_fd >= 0) {
        // Writing 0 moves the calling process into that cgroup; this happens before unshare, while
        // still in the original user namespace.
        const ssize_t wrote = ::write(cgroup_procs_fd, "0\n", 2);
        if (wrote < 0) return errno;
        if (wrote != 2) return EIO;
    }
    // A new PID namespace applies to children created afterwards, not to this process itself.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS) != 0) return errno;
    if (int failed = write_id_maps(lines)) return failed;
    return raise_sandbox_capabilities();
}

int enter_scan_namespaces(const IdMapLines& lines) noexcept {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    if (int failed = write_id_maps(lines)) return failed;
    return raise_sandbox_capabilities();
}

}  // namespace zenlow
