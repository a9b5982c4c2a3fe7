#include "workspace/read_window_scanner.h"

#include <emmintrin.h>

#include <algorithm>

#include "workspace/utf8_stream.h"

namespace zenlow {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_line_end(unsigned char byte) { return byte == '\n' || byte == '\r'; }

// Lines ended in `bytes`, where CR LF counts once, also when the CR ended the
// previous piece (`after_cr`).
std::uint64_t count_line_ends(std::string_view bytes, bool after_cr) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::uint64_t count = 0;
    std::size_t i = 0;
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    // Per-byte counters (each lane gains at most 1 a round), summed before
    // they could wrap.
    while (i + 17 <= n) {
        __m128i lanes = _mm_setzero_si128();
        for (int round = 0; round < 255 && i + 17 <= n; ++round, i += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
            const __m128i is_lf = _mm_cmpeq_epi8(here, lf);
            // A CR ends a line unless an LF follows; that LF ends it instead.
            const __m128i lone_cr = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(here, cr));
            lanes = _mm_sub_epi8(lanes, _mm_or_si128(is_lf, lone_cr));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    for (; i < n; ++i) {
        if (p[i] == '\n' || (p[i] == '\r' && !(i + 1 < n && p[i + 1] == '\n'))) ++count;
    }
    // An LF that completes the previous piece's CR LF ends no further line.
    if (after_cr && n > 0 && p[0] == '\n') --count;
    return count;
}

}  // namespace

ReadWindowScanner::ReadWindowScanner(const ReadWindowSettings& settings) : settings_(settings) {}

void ReadWindowScanner::feed_read_window(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        if (at_file_start_) {
            // The byte-order mark is recognised only as the very first character.
            const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(rest.front()));
            feed_character(rest.substr(0, length));
            i += length;
        } else if (line_ < settings_.offset) {
            i += count_lines_before_window(rest);
        } else if (only_counting()) {
            i += count_remaining_lines(rest);
        } else if (line_begun_ && line_ == settings_.offset && column_ + 1 < settings_.line_offset &&
                   !is_line_end(static_cast<unsigned char>(rest.front()))) {
            i += skip_columns(rest);
        } else {
            const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(rest.front()));
            feed_character(rest.substr(0, length));
            i += length;
        }
    }
}

// After a stop nothing more is shown; only the line count matters, and the
// column while it can still decide whether line_offset lies beyond line `offset`.
bool ReadWindowScanner::only_counting() const {
    return stop_ != WindowStop::Complete &&
           !(line_ == settings_.offset && column_ + 1 < settings_.line_offset);
}

// One character, in the order the window rules apply.
void ReadWindowScanner::feed_character(std::string_view c) {
    if (at_file_start_) {
        at_file_start_ = false;
        if (c == kByteOrderMark) {
            bom_seen_ = true;
            return;
        }
    }
    if (after_cr_) {
        after_cr_ = false;
        if (c == "\n") return;
    }
    if (c == "\n" || c == "\r") {
        if (!line_begun_) {
            line_begun_ = true;
            if (stop_ == WindowStop::Complete && line_ >= settings_.offset && emitted_lines_ >= settings_.limit)
                stop_at_line_start();
        }
        end_window_line();
        if (c == "\r") after_cr_ = true;
        return;
    }
    if (line_begun_) {
        ++column_;
        if (stop_ != WindowStop::Complete || line_ < settings_.offset) return;
    } else {
        line_begun_ = true;
        ++column_;
        if (stop_ != WindowStop::Complete) return;
        if (line_ >= settings_.offset && emitted_lines_ >= settings_.limit) {
            stop_at_line_start();
            return;
        }
        if (line_ < settings_.offset) return;
    }
    if (emitted_lines_ >= settings_.limit) return;
    const std::uint64_t start_column = line_ == settings_.offset ? settings_.line_offset : 1;
    if (column_ < start_column) return;
    if (!write_line_prefix()) return;
    if (emitted_in_line_ < settings_.max_line_scalars &&
        text_.size() + c.size() + 1 <= settings_.max_output_bytes) {
        text_.append(c);
        ++emitted_in_line_;
        return;
    }
    // This character does not fit: close the line and resume at its column.
    if (prefix_written_) {
        text_ += '\n';
        prefix_written_ = false;
        ++emitted_lines_;
        last_emitted_line_ = line_;
    }
    stop_ = WindowStop::InsideLine;
    stop_line_ = line_;
    resume_column_ = column_;
}

void ReadWindowScanner::end_window_line() {
    // A starting column just past the line's last character is allowed.
    if (line_ == settings_.offset && settings_.line_offset > column_ + 1) line_offset_beyond_ = true;
    // A line of the window that shows no characters still shows its prefix.
    if (line_ >= settings_.offset && stop_ == WindowStop::Complete && emitted_lines_ < settings_.limit) {
        if (write_line_prefix() && prefix_written_) {
            text_ += '\n';
            ++emitted_lines_;
            last_emitted_line_ = line_;
        }
    }
    next_line();
}

void ReadWindowScanner::next_line() {
    ++total_lines_;
    ++line_;
    line_begun_ = false;
    prefix_written_ = false;
    column_ = 0;
    emitted_in_line_ = 0;
}

bool ReadWindowScanner::write_line_prefix() {
    if (prefix_written_) return true;
    std::string prefix = std::to_string(line_);
    prefix += " | ";
    if (line_ == settings_.offset && settings_.line_offset > 1) {
        prefix += "[continued at column ";
        prefix += std::to_string(settings_.line_offset);
        prefix += "] ";
    }
    // Strictly less: the line's closing LF must fit as well as one more byte.
    if (text_.size() + prefix.size() + 1 < settings_.max_output_bytes) {
        text_ += prefix;
        prefix_written_ = true;
        return true;
    }
    stop_at_line_start();
    return false;
}

void ReadWindowScanner::stop_at_line_start() {
    stop_ = WindowStop::AtLineStart;
    stop_line_ = line_;
}

// Lines before the window only move the line counter: whole pieces are counted
// in bulk, and the piece that reaches line `offset` byte by byte.
std::size_t ReadWindowScanner::count_lines_before_window(std::string_view text) {
    if (line_ + count_line_ends(text, after_cr_) < settings_.offset) return count_remaining_lines(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (after_cr_) {
            after_cr_ = false;
            if (byte == '\n') continue;
        }
        if (is_line_end(byte)) {
            next_line();
            after_cr_ = byte == '\r';
            if (line_ == settings_.offset) return i + 1;
        } else {
            line_begun_ = true;
        }
    }
    return text.size();
}

std::size_t ReadWindowScanner::count_remaining_lines(std::string_view text) {
    const std::uint64_t ends = count_line_ends(text, after_cr_);
    if (ends != 0) {
        total_lines_ += ends;
        line_ += ends;
        column_ = 0;
        emitted_in_line_ = 0;
        prefix_written_ = false;
    }
    // Whatever follows the last line end begins a line.
    line_begun_ = !is_line_end(static_cast<unsigned char>(text.back()));
    after_cr_ = text.back() == '\r';
    return text.size();
}

// Characters before line_offset on line `offset` are only counted.
std::size_t ReadWindowScanner::skip_columns(std::string_view text) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (is_line_end(byte)) break;
        if ((byte & 0xC0) != 0x80) {
            if (column_ + 1 >= settings_.line_offset) break;
            ++column_;
        }
    }
    return i;
}

MessageResult<ReadWindowOutcome> ReadWindowScanner::finish_read_window(std::string revision) {
    if (line_begun_) end_window_line();
    if (settings_.offset > std::max<std::uint64_t>(total_lines_, 1)) return unexpected(std::string(kOffsetBeyondFile));
    ReadWindowOutcome outcome;
    if (total_lines_ > 0) {
        if (line_offset_beyond_) return unexpected(std::string(kLineOffsetBeyondLine));
        outcome.start_line = settings_.offset;
    } else {
        if (settings_.line_offset != 1 || line_offset_beyond_) return unexpected(std::string(kLineOffsetBeyondLine));
        outcome.start_line = 0;
    }
    outcome.text = std::move(text_);
    outcome.revision = std::move(revision);
    outcome.end_line = last_emitted_line_;
    outcome.total_lines = total_lines_;
    outcome.truncated = stop_ != WindowStop::Complete;
    outcome.stop = stop_;
    outcome.stop_line = stop_line_;
    outcome.resume_column = resume_column_;
    outcome.bom = bom_seen_;
    return outcome;
}

}  // namespace zenlow
