#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "common/expected.h"

namespace zenlow {

// The command's seccomp filter as a compiled BPF program. Compiling
// allocates, so the supervisor compiles before it forks the command child,
// which only installs.
//
// Refused with EPERM: the mount family, namespace changes, ptrace and
// cross-process memory access, keyrings, bpf, perf_event_open, userfaultfd,
// kexec, modules and io_uring; clone with any namespace flag; socket(AF_UNIX)
// (the family compared on its low 32 bits, as the kernel reads it);
// socketpair of type SOCK_DGRAM or SOCK_RAW (a datagram pair), with or without
// SOCK_CLOEXEC and SOCK_NONBLOCK, so that the command reaches no Unix socket
// outside its own processes. clone3
// answers ENOSYS so that the C library falls back to clone, where the
// namespace flags are visible to the filter. Any architecture but x86-64
// kills the process.
using SeccompProgram = std::vector<sock_filter>;

// The filter, or the builder's own error text.
Expected<SeccompProgram, std::string> compile_seccomp_filter();

// Installs `program` in filter mode, no flags, no_new_privs set first.
// Async-signal-safe. Answers 0 or the errno of the failure.
int install_seccomp_filter(const SeccompProgram& program) noexcept;

}  // namespace zenlow
