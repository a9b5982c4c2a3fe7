#pragma once

#include <cstdint>
#include <string>

namespace zenlow {

// A process a command left behind, as a command handle's stop reports it.
// Two records name the same process when pid and start time agree.
struct LingeringProcess {
    std::string command;
    std::uint64_t start_time = 0;
    std::int32_t pid = 0;

    bool operator==(const LingeringProcess& other) const {
        return pid == other.pid && start_time == other.start_time;
    }
};

}  // namespace zenlow
