#include "snapshot/overlay_scan.h"

#include <unistd.h>

#include "common/stderr_report.h"

namespace zenlow {

void run_overlay_scan() {
    report_line("Error: the overlay scan is not available in this build");
    ::_exit(1);
}

}  // namespace zenlow
