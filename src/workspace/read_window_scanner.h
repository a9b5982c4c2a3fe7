#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/response_error.h"

namespace zenlow {

inline constexpr const char* kOffsetBeyondFile = "offset is beyond the end of the file";
inline constexpr const char* kLineOffsetBeyondLine = "lineOffset is beyond the selected source line";

// What a window may show; the byte and character bounds are already lowered to
// their maximums by the caller.
struct ReadWindowSettings {
    std::uint64_t offset = 1;       // first line of the window, from 1
    std::uint64_t line_offset = 1;  // first column shown on line `offset`, from 1
    std::uint64_t limit = 1;        // lines
    std::uint64_t max_output_bytes = 1;
    std::uint64_t max_line_scalars = 1;
};

enum class WindowStop { Complete, AtLineStart, InsideLine };

struct ReadWindowOutcome {
    std::string text;
    std::string revision;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;  // last emitted line, 0 when none
    std::uint64_t total_lines = 0;
    bool truncated = false;
    WindowStop stop = WindowStop::Complete;
    std::uint64_t stop_line = 0;      // where the next window starts
    std::uint64_t resume_column = 0;  // for a stop inside a line
    bool bom = false;
};

// Builds a window of numbered lines ("{n} | text\n") over text that arrives in
// pieces of any size, and counts every line of the file. Columns count Unicode
// scalar values. CR LF, a lone CR and LF each end one line. Once the window has
// stopped, the rest of the file is only counted.
class ReadWindowScanner {
public:
    explicit ReadWindowScanner(const ReadWindowSettings& settings);

    // `text` is valid UTF-8 made of whole characters.
    void feed_read_window(std::string_view text);

    // Ends the scan: the outcome, or a failure message when the window's start
    // lies beyond the file.
    MessageResult<ReadWindowOutcome> finish_read_window(std::string revision);

private:
    void feed_character(std::string_view c);
    void end_window_line();
    void next_line();
    bool write_line_prefix();
    void stop_at_line_start();
    bool only_counting() const;
    std::size_t count_lines_before_window(std::string_view text);
    std::size_t count_remaining_lines(std::string_view text);
    std::size_t skip_columns(std::string_view text);

    const ReadWindowSettings settings_;
    std::string text_;

    std::uint64_t line_ = 1;
    std::uint64_t column_ = 0;
    std::uint64_t emitted_in_line_ = 0;
    std::uint64_t emitted_lines_ = 0;
    std::uint64_t last_emitted_line_ = 0;
    std::uint64_t total_lines_ = 0;

    bool line_begun_ = false;
    bool prefix_written_ = false;
    bool after_cr_ = false;
    bool at_file_start_ = true;
    bool bom_seen_ = false;
    bool line_offset_beyond_ = false;

    WindowStop stop_ = WindowStop::Complete;
    std::uint64_t stop_line_ = 0;
    std::uint64_t resume_column_ = 0;
};

}  // namespace zenlow
