#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zenlow {

inline constexpr std::size_t kGrepLineLimit = 2000;  // characters

// The lines of a text: CR LF, CR and LF each end a line; nothing follows a
// final line break; an empty text is one empty line. Lines are views into the
// text, found by index in O(1) and by byte offset in O(log n).
class LineTable {
public:
    void build(std::string_view text);
    std::size_t size() const noexcept { return starts_.size(); }
    std::string_view line(std::size_t index) const;
    std::size_t start(std::size_t index) const noexcept { return starts_[index]; }
    // The line holding the byte at `offset` (a line break belongs to the line it ends).
    std::size_t line_at(std::size_t offset) const;
    bool has_carriage_returns() const noexcept { return has_cr_; }

private:
    std::string_view text_;
    std::vector<std::uint32_t> starts_;  // files are at most 5 MiB
    bool has_cr_ = false;
};

inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// LF bytes in the text (vectorised: this is most of the work of numbering
// the lines between two matches of a large file).
std::size_t count_line_feeds(std::string_view text);

// Characters (scalars) in valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The byte offset after `chars` characters from `from`, stopping at the end.
std::size_t advance_chars(std::string_view text, std::size_t from, std::size_t chars);
// The byte offset `chars` characters before `from`, stopping at 0.
std::size_t retreat_chars(std::string_view text, std::size_t from, std::size_t chars);
// The first kGrepLineLimit characters.
std::string_view first_chars(std::string_view line, std::size_t chars = kGrepLineLimit);

// One reported match: byte span and character position within its line.
struct LineMatch {
    std::size_t begin = 0;  // bytes
    std::size_t end = 0;
    std::size_t column_chars = 0;  // characters before the match
    std::size_t span_chars = 0;    // characters the match spans
};

// Calls `visit(const LineMatch&)` for each non-overlapping match of `re` in
// `line`, left to right; it returns false to stop. Each search starts where the
// previous match ended and sees the whole line, so "^" and "\b" keep their
// meaning; after an empty match the search moves on one character, and an
// empty match at the end of the previous reported match is not reported.
// Character positions are counted incrementally along the line. Returns
// false when `visit` stopped it.
template <typename Visit>
bool for_each_line_match(const re2::RE2& re, std::string_view line, Visit&& visit);

// The 2000-character window shown for a match on a long line.
struct LineWindow {
    std::string_view text;
    bool truncated = false;
    std::uint64_t start_column = 0;  // 1-based; only when truncated
};
// `line_chars` is the line's length in characters; `match` as reported.
LineWindow window_for_match(std::string_view line, std::size_t line_chars, const LineMatch& match);

// Searches `line` from byte `from` for the leftmost-first match; false when
// there is none. Out of line so that callers need not see the engine's header.
bool find_in_line(const re2::RE2& re, std::string_view line, std::size_t from, std::size_t& begin, std::size_t& end);

template <typename Visit>
bool for_each_line_match(const re2::RE2& re, std::string_view line, Visit&& visit) {
    std::size_t from = 0;
    bool reported_any = false;
    std::size_t last_reported_end = 0;
    std::size_t counted_bytes = 0;  // characters are counted up to here
    std::size_t counted_chars = 0;
    while (from <= line.size()) {
        std::size_t begin = 0;
        std::size_t end = 0;
        if (!find_in_line(re, line, from, begin, end)) break;
        // A match edge inside a character widens to the whole character.
        while (begin > 0 && begin < line.size() && is_utf8_continuation(line[begin])) --begin;
        while (end < line.size() && is_utf8_continuation(line[end])) ++end;
        const bool empty = begin == end;
        const bool report = !(empty && reported_any && begin == last_reported_end);
        if (empty) {
            if (begin >= line.size()) {
                from = line.size() + 1;
            } else {
                from = advance_chars(line, begin, 1);
            }
        } else {
            from = end;
        }
        if (!report) continue;
        counted_chars += count_chars(line.substr(counted_bytes, begin - counted_bytes));
        counted_bytes = begin;
        LineMatch match{begin, end, counted_chars, count_chars(line.substr(begin, end - begin))};
        reported_any = true;
        last_reported_end = end;
        if (!visit(static_cast<const LineMatch&>(match))) return false;
    }
    return true;
}

}  // namespace zenlow
