/*
 * Builds a temporary name from a prefix, the process id and a process-wide atomic counter.
 */
#include "workspace/temporary_name.h"

#include <unistd.h>

namespace zenlow {

std::atomic<std::uint64_t> temporary_name_counter{0};

std::string next_temporary_name(std::string_view prefix) {
    // fetch_add returns the value before the increment, so the first name ends in "-0".
    const std::uint64_t n = temporary_name_counter.fetch_add(1);
    std::string name(prefix);
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(n);
    return name;
}

}  // namespace zenlow
