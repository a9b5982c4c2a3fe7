#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json_reader.h"

namespace zenlow {

// What the overlay scan child is told on its standard input: the layers of a
// frozen run, where to mount them, and the ids of the server that asked.
struct ScanSpec {
    std::string lower;
    std::string upper;
    std::string work;
    std::string mount_point;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // true: walk only what the upper layer holds; every name of the merged
    // view that the upper layer does not hold is listed instead (the server
    // has the lower layer's entries from its copy).
    std::optional<bool> upper_entries_only;

    bool operator==(const ScanSpec&) const = default;
};

// One document holding a ScanSpec record (object or array form).
JsonResult<ScanSpec> parse_scan_spec(std::string_view text);

// Compact JSON, members in the order lower, upper, work, mount_point, uid,
// gid, then upper_entries_only when set. Fails with "path contains invalid UTF-8 characters".
Expected<std::string, std::string> write_scan_spec(const ScanSpec& spec);

// The overlay's mount data: the three layers inserted as they are (the
// strategy refused paths that mount options cannot carry) and the fixed
// options of a read-only capture.
std::string overlay_mount_options(std::string_view lower, std::string_view upper, std::string_view work);

}  // namespace zenlow
