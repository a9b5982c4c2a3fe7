#pragma once

namespace zenlow {

// The server: start-up, the main loop over standard input, shutdown. Never
// returns: ends with status 0 (end of input, every answer written), 1 (a
// broken frame, a read error, a failed send or a failed writer, reported as
// "Error: ..." on standard error) or 101 (a fatal stop).
[[noreturn]] void run_server();

}  // namespace zenlow
