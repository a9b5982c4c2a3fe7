#pragma once

#include <cstddef>
#include <cstdint>

namespace zenlow {

// The identity lines for /proc/self/uid_map and gid_map ("<id> <id> 1", no
// newline), formatted before a fork: the child must not allocate or format.
struct IdMapLines {
    char uid_line[32] = {};
    std::size_t uid_length = 0;
    char gid_line[32] = {};
    std::size_t gid_length = 0;
};

IdMapLines format_id_maps(std::uint32_t uid, std::uint32_t gid);

// The pre-exec steps below run between fork and exec of a multithreaded
// process: raw system calls only, no allocation. Each answers 0 or the error
// number of the call that failed.

// Writes "deny" to /proc/self/setgroups (required before the gid map), then
// the uid map, then the gid map, each in full.
int write_id_maps(const IdMapLines& lines) noexcept;

// Copies the permitted capabilities into the inheritable set and raises
// CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_KILL, CAP_SETPCAP,
// CAP_NET_ADMIN, CAP_SYS_CHROOT and CAP_SYS_ADMIN as ambient capabilities, so
// that a program started by exec keeps them even as a non-zero uid.
int raise_sandbox_capabilities() noexcept;

// For the overlay scan child: a new user and mount namespace (one unshare),
// the caller's ids mapped to themselves, and the capabilities the scan needs
// kept across exec.
int enter_scan_namespaces(const IdMapLines& lines) noexcept;

// For the sandbox launcher: joins the command's cgroup first when
// `cgroup_procs_fd` is open (writes "0\n" to its cgroup.procs), so that every
// process of the command lives in it; then new user, PID, network and mount
// namespaces (the child stays outside the PID namespace, its first child is
// PID 1 there), the ids mapped to themselves and the capabilities raised.
int enter_launcher_namespaces(int cgroup_procs_fd, const IdMapLines& lines) noexcept;

}  // namespace zenlow
