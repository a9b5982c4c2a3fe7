#pragma once

#include <cstdint>
#include <optional>

namespace zenlow {

// The six resource limits of a launch, applied to the command child.
struct LimitSpec {
    std::uint64_t processes = 0;
    std::uint64_t open_files = 0;
    std::optional<std::uint64_t> address_space_bytes;  // absent: no limit
    std::uint64_t cpu_seconds = 0;
    std::uint64_t file_size_bytes = 0;
    std::uint64_t core_bytes = 0;

    bool operator==(const LimitSpec&) const = default;
};

}  // namespace zenlow
