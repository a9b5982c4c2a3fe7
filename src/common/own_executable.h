#pragma once

#include <string>

namespace zenlow {

// The path /proc/self/exe links to, or the bare name "zenlow-quillet" when it
// cannot be read. Used to start the program again in its internal modes.
std::string own_executable_path();

}  // namespace zenlow
