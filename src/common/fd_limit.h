#pragma once

namespace zenlow {

// Raises the soft limit on open descriptors to the hard limit (eight
// concurrent walks can hold about 2,100 directory descriptors) and remembers
// the original. Called once at server start-up, before any thread exists.
void raise_open_file_limit();

// Gives the calling process the soft limit the server started with, so a
// child does not inherit the raised one. Async-signal-safe: meant for the
// child between fork and exec. Does nothing when the limit was never raised.
void restore_open_file_limit();

}  // namespace zenlow
