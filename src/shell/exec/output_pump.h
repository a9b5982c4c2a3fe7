#pragma once

#include <memory>

#include "common/unique_fd.h"
#include "shell/exec/capture_buffer.h"
#include "shell/exec/exec_event.h"

namespace zenlow {

// A pump thread's body: reads `stream` to its end in 64 KiB pieces, records
// each in the capture and reports the captured part as one output event,
// outside the capture's lock. It keeps reading past the cap and after the
// close, dropping the data, so the command never blocks on a full pipe.
// Closes the stream when done; never throws.
void pump_command_output(UniqueFd stream, OutputStream which, std::shared_ptr<CaptureBuffer> capture,
                         ExecEventSink sink) noexcept;

}  // namespace zenlow
