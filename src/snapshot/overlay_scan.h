#pragma once

namespace zenlow {

// The overlay scan mode ("--overlay-scan"): reads its scan specification on
// standard input and writes the manifest on standard output. Never returns:
// ends with 0, or with 1 after printing one line on standard error.
[[noreturn]] void run_overlay_scan();

}  // namespace zenlow
