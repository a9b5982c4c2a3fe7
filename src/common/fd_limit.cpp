#include "common/fd_limit.h"

#include <sys/resource.h>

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

void restore_open_file_limit() {
    if (limit_raised) ::setrlimit(RLIMIT_NOFILE, &original_limit);
}

}  // namespace zenlow
