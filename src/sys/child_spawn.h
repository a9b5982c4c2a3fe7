#pragma once

#include <sys/types.h>

#include "common/expected.h"
#include "sys/child_namespaces.h"

namespace zenlow {

// The namespaces a child of the helper enters before its exec; None keeps the
// helper's own (the canary's ps control).
enum class ChildNamespaces { Scan, Launcher, None };

// Everything a child of the helper starts with. Prepared before the fork: a
// fork of a multithreaded process may not allocate or format.
struct ChildSpawn {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The descriptors that become 0, 1, 2 and, when given, 3 and 4 (launch
    // spec and broker socket of the launcher); -1 ends the list.
    int fds[5] = {-1, -1, -1, -1, -1};
    int cgroup_procs_fd = -1;  // the launcher joins this cgroup first
    ChildNamespaces namespaces = ChildNamespaces::Scan;
    IdMapLines id_maps;
};

// Forks and execs `spawn.path`. The child dies with the thread that started
// it (SIGKILL as parent-death signal, so that thread must wait for its end),
// gets default dispositions for ignored signals and an empty signal mask,
// its descriptors placed, the namespaces entered, every other descriptor
// close-on-exec and the server's original descriptor limit. The pid, or the
// error number of the step that failed (that child is reaped).
Expected<pid_t, int> spawn_child(const ChildSpawn& spawn);

}  // namespace zenlow
