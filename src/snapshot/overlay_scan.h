#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "snapshot/manifest.h"

namespace zenlow {

// The overlay scan mode ("--overlay-scan"): reads its scan spec on
// standard input and writes the manifest on standard output. Never returns:
// ends with 0, or with 1 after printing one line on standard error.
[[noreturn]] void run_overlay_scan();

// The scan without its standard streams: parses the scan spec, makes
// the mounts private, mounts the overlay read-only and walks the merged view
// with hashing. The manifest JSON, or the failure message. Expects to run in
// a mount namespace of its own (the parent made it).
Expected<std::string, std::string> scan_overlay(std::string_view spec_text);

// What a scan with upper_entries_only prints: the manifest of the merged
// view's names that the upper layer holds (and everything below them), a line
// feed, then the JSON array of the paths of the other names, in walk order.
struct UpperEntriesScan {
    Manifest manifest;
    std::vector<std::string> lower_paths;
};
Expected<UpperEntriesScan, std::string> read_upper_entries_scan(std::string_view text);

}  // namespace zenlow
