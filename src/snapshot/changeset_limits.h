#pragma once

#include <cstdint>

namespace zenlow {

// The limits of one command's changeset and of its commit; every shell
// command gets these values whatever its request says.
struct ChangesetLimits {
    std::uint64_t max_entries = 50000;  // weighted entries
    std::uint64_t max_total_bytes = 4294967296ULL;
    std::uint64_t max_file_bytes = 536870912ULL;

    bool operator==(const ChangesetLimits&) const = default;
};

}  // namespace zenlow
