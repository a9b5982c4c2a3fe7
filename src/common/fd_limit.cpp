#include "common/fd_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>

namespace zenlow {
namespace {

// Written once before any thread exists; read-only afterwards.
rlimit original_limit{};
bool limit_raised = false;

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    original_limit = limit;
    limit_raised = true;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void reserve_descriptor_table(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(count) > limit.rlim_cur) {
        count = static_cast<int>(limit.rlim_cur);
    }
    // A copy of any open descriptor at count - 1 or above: the table grows to it.
    for (const int open : {STDERR_FILENO, STDIN_FILENO}) {
        const int placeholder = ::fcntl(open, F_DUPFD_CLOEXEC, count - 1);
        if (placeholder >= 0) return (void)::close(placeholder);
    }
}

void restore_open_file_limit() {
    if (limit_raised) ::setrlimit(RLIMIT_NOFILE, &original_limit);
}

}  // namespace zenlow
