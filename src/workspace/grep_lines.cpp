/*
 * Splits text into lines and measures UTF-8 text in characters for reporting matches.
 * LineTable::build records each line's starting byte offset; line and line_at read those starts
 * back. count_chars, advance_chars and retreat_chars count and step by characters by skipping
 * continuation bytes. window_for_match uses them to cut a kGrepLineLimit-character window around a
 * match on a long line, and find_in_line is the only call into RE2.
 */
#include "workspace/grep_lines.h"

#include <emmintrin.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace zenlow {

void LineTable::build(std::string_view text) {
    text_ = text;
    starts_.clear();
    starts_.push_back(0);
    // A CR anywhere selects the byte-by-byte loop below; without one, memchr jumps from LF to LF.
    has_cr_ = std::memchr(text.data(), '\r', text.size()) != nullptr;
    const char* const begin = text.data();
    const std::size_t size = text.size();
    if (!has_cr_) {
        for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', size - (p - begin)))) != nullptr;) {
            ++p;
            // For "a\nb\n" the starts are 0 and 2; the final LF would give start 4, which equals
            // the size, so no line is added.
            if (static_cast<std::size_t>(p - begin) == size) break;  // nothing follows a final break
            starts_.push_back(static_cast<std::uint32_t>(p - begin));
        }
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        // CR LF is one break: the LF is skipped so it does not start an empty line.
        if (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') ++i;
        if (i + 1 < size) starts_.push_back(static_cast<std::uint32_t>(i + 1));
    }
}

std::string_view LineTable::line(std::size_t index) const {
    const std::size_t begin = starts_[index];
    std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : text_.size();
    // Drop the line break: LF, CR, or CR LF (a CR inside a line would end it).
    if (end > begin && text_[end - 1] == '\n') --end;
    // Runs after the LF is dropped, so a CR LF ending loses both bytes.
    if (end > begin && text_[end - 1] == '\r') --end;
    return text_.substr(begin, end - begin);
}

std::size_t LineTable::line_at(std::size_t offset) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::size_t count_line_feeds(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t count = 0;
    std::size_t i = 0;
    const __m128i lf = _mm_set1_epi8('\n');
    // Compares 16 bytes at once; movemask sets one bit per LF byte and popcount counts them. Any
    // remaining tail is counted byte by byte.
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        count += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf))));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    // Counts lead bytes, which equals the scalar count only for valid UTF-8.
    for (char byte : text) count += !is_utf8_continuation(byte);
    return count;
}

std::size_t advance_chars(std::string_view text, std::size_t from, std::size_t chars) {
    std::size_t i = from;
    while (chars > 0 && i < text.size()) {
        // Steps over a lead byte, then its continuation bytes.
        ++i;
        while (i < text.size() && is_utf8_continuation(text[i])) ++i;
        --chars;
    }
    return i;
}

std::size_t retreat_chars(std::string_view text, std::size_t from, std::size_t chars) {
    std::size_t i = from;
    while (chars > 0 && i > 0) {
        --i;
        while (i > 0 && is_utf8_continuation(text[i])) --i;
        --chars;
    }
    return i;
}

std::string_view first_chars(std::string_view line, std::size_t chars) {
    // Every character is at least one byte, so a line this short always fits whole.
    if (line.size() <= chars) return line;  // fewer bytes than characters wanted
    return line.substr(0, advance_chars(line, 0, chars));
}

LineWindow window_for_match(std::string_view line, std::size_t line_chars, const LineMatch& match) {
    if (line_chars <= kGrepLineLimit) return {line, false, 0};
    const std::size_t c = match.column_chars;
    const std::size_t m = match.span_chars;
    // The window starts 1000 characters before the match, or at the line start.
    std::size_t w = c > 1000 ? c - 1000 : 0;
    // Keep the whole match in view when it fits.
    if (m <= kGrepLineLimit && c + m > w + kGrepLineLimit) w = c + m - kGrepLineLimit;
    // line_chars exceeds the limit here, so this cannot underflow. For example, with 5000
    // characters, c=3000 and m=10: w=2000 and stays 2000, the window covers characters 2000 to
    // 3999, and start_column is 2001.
    w = std::min(w, line_chars - kGrepLineLimit);
    // w <= c always, and c - w <= 2000, so the walk stays near the match.
    const std::size_t begin = retreat_chars(line, match.begin, c - w);
    const std::size_t end = advance_chars(line, begin, kGrepLineLimit);
    return {line.substr(begin, end - begin), true, static_cast<std::uint64_t>(w) + 1};
}

bool find_in_line(const re2::RE2& re, std::string_view line, std::size_t from, std::size_t& begin, std::size_t& end) {
    re2::StringPiece text(line.data(), line.size());
    re2::StringPiece match;
    // Passing from as startpos keeps the whole line visible to anchors; the single submatch is the
    // overall match.
    if (!re.Match(text, from, line.size(), re2::RE2::UNANCHORED, &match, 1)) return false;
    begin = static_cast<std::size_t>(match.data() - line.data());
    end = begin + match.size();
    return true;
}

}  // namespace zenlow
