#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zenlow {

inline constexpr std::string_view kWriteTemporaryPrefix = ".zenlow-write-";
inline constexpr std::string_view kArtifactTemporaryPrefix = ".zenlow-artifact-";

// One counter for the whole process, shared by every writer of temporaries, so
// that no two temporaries made by this process share a number.
extern std::atomic<std::uint64_t> temporary_name_counter;

// "{prefix}{pid}-{n}" with n the counter's next value.
std::string next_temporary_name(std::string_view prefix);

}  // namespace zenlow
