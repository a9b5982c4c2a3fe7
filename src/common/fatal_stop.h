#pragma once

#include <string_view>

namespace zenlow {

// Status of a fatal stop: a thread that cannot be created, a poisoned
// registry lock met by the main thread.
inline constexpr int kFatalStopStatus = 101;

// Reports the message on standard error and ends the process at once with
// status 101, without running static destructors under detached threads.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace zenlow
