/*
 * Reports the message through report_line, then ends the process with _exit.
 */
#include "common/fatal_stop.h"

#include <unistd.h>

#include "common/stderr_report.h"

namespace zenlow {

void fatal_stop(std::string_view message) {
    report_line(message);
    ::_exit(kFatalStopStatus);
}

}  // namespace zenlow
