#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

inline constexpr std::uint64_t kGrepFileLimit = 5242880;
inline constexpr std::uint64_t kGrepScanLimit = 67108864;
inline constexpr std::chrono::seconds kGrepTimeLimit{5};
inline constexpr std::uint64_t kGrepOutputLimit = 524288;
inline constexpr std::uint64_t kGrepMatchCost = 256;
// Besides the output budget, which counts only text bytes, the search stops
// once the result's estimated serialized size could no longer fit a frame: a
// huge context over short lines would otherwise build billions of records.
inline constexpr std::uint64_t kGrepEstimateLimit = 16777216;
inline constexpr std::uint64_t kGrepContextLineEstimate = 32;

inline constexpr const char* kInvalidSearchPattern = "invalid search pattern";

struct GrepContextLine {
    std::size_t line = 0;  // 1-based
    std::string text;
    bool operator==(const GrepContextLine&) const = default;
};

struct GrepMatch {
    std::string path;
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in characters
    std::string text;
    std::optional<std::uint64_t> text_start_column;  // only when the line was cut
    bool text_truncated = false;
    std::vector<GrepContextLine> before;
    std::vector<GrepContextLine> after;
};

struct GrepResult {
    std::vector<GrepMatch> matches;
    bool truncated = false;
};

// Tests replace the clock to reach the time limit.
using GrepClock = std::function<std::chrono::steady_clock::time_point()>;

// Searches the text files below request.path (the .gitignore rules always
// apply), or the single file it names, line by line. The per-file size cap
// skips a file; the scanned total, the time limit (checked between files),
// the output budget and the match limit end the search with truncated set.
// Files are read and searched on the process's worker pool and merged in
// path order: the answer is the same as that of one thread.
MessageResult<GrepResult> grep_workspace(int root, const GrepRequest& request, const CancelFlag& cancel,
                                         const GrepClock& clock = {});
// The same search on the calling thread and at most `helpers` pool threads.
MessageResult<GrepResult> grep_workspace_on(int root, const GrepRequest& request, const CancelFlag& cancel,
                                            std::size_t helpers, const GrepClock& clock = {});

}  // namespace zenlow
