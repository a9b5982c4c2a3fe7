#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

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

}  // namespace zenlow
