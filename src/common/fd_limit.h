#pragma once

namespace zenlow {

// Raises the soft limit on open descriptors to the hard limit (eight
// concurrent walks can hold about 2,100 directory descriptors) and remembers
// the original. Called once at server start-up, before any thread exists.
void raise_open_file_limit();

// Grows the descriptor table to hold `count` descriptors (within the limit)
// while the process has a single thread. Once threads share it, the kernel
// waits for an RCU grace period each time the table doubles, and every
// thread opening a file waits with it: the first large walk would pay that
// five or six times. The table never shrinks.
void reserve_descriptor_table(int count);

// Gives the calling process the soft limit the server started with, so a
// child does not inherit the raised one. Async-signal-safe: meant for the
// child between fork and exec. Does nothing when the limit was never raised.
void restore_open_file_limit();

}  // namespace zenlow
