/*
 * Keeps one process-wide atomic count of held directories and grants one more only while the count
 * before the increment is under a budget that is computed on the first call.
 */
#include "workspace/held_directories.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace zenlow {
namespace {

std::atomic<std::size_t> held{0};

// Read on first use, after the server has raised its limit.
std::size_t budget() {
    static const std::size_t most = [] {
        constexpr std::size_t kMost = 4096;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::size_t{0};
        if (limit.rlim_cur == RLIM_INFINITY) return kMost;
        return std::min<std::size_t>(kMost, limit.rlim_cur / 4);
    }();
    return most;
}

}  // namespace

bool take_held_directory() {
    // The increment comes first, so concurrent callers can never both take the last slot; a
    // refused caller undoes its own increment.
    if (held.fetch_add(1) < budget()) return true;
    held.fetch_sub(1);
    return false;
}

void give_back_held_directory() { held.fetch_sub(1); }

}  // namespace zenlow
