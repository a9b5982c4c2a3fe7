/*
 * Finds the running program's path through /proc/self/exe and falls back to a fixed name.
 */
#include "common/own_executable.h"

#include <unistd.h>

#include <vector>

namespace zenlow {

std::string own_executable_path() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return "zenlow-quillet";
        // readlink adds no terminator and truncates silently, so a full buffer, such as 256 of
        // 256, means a retry with 512.
        if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace zenlow
