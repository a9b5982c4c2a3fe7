/*
 * Drains one command output pipe on its own thread. Each read passes through the shared capture,
 * and only what the capture returns is forwarded to the event sink.
 */
#include "shell/exec/output_pump.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zenlow {

void pump_command_output(UniqueFd stream, OutputStream which, std::shared_ptr<CaptureBuffer> capture,
                         ExecEventSink sink) noexcept {
    try {
        std::vector<char> buffer(kPumpReadBytes);
        for (;;) {
            const ssize_t n = ::read(stream.get(), buffer.data(), buffer.size());
            // An interrupted read is retried; end of file or any other error ends the loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string chunk =
                capture->record(which, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (!chunk.empty()) sink(OutputChunk{which, std::move(chunk)});
        }
    } catch (...) {
        // Out of memory: the stream ends here; the command sees its pipe close.
    }
}

}  // namespace zenlow
