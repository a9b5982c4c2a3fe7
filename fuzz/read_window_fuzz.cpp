// The read_window scanner over random text and settings, fed in random
// pieces of whole characters: the outcome must not depend on the pieces, and
// the window stays within the lines, bytes and characters it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "workspace/grep_lines.h"
#include "workspace/read_window_scanner.h"
#include "workspace/utf8_stream.h"

namespace {

using zenlow::ReadWindowOutcome;

bool same(const ReadWindowOutcome& a, const ReadWindowOutcome& b) {
    return a.text == b.text && a.start_line == b.start_line && a.end_line == b.end_line &&
           a.total_lines == b.total_lines && a.truncated == b.truncated && a.stop == b.stop &&
           a.stop_line == b.stop_line && a.resume_column == b.resume_column && a.bom == b.bom;
}

template <typename NextSize>
zenlow::MessageResult<ReadWindowOutcome> scan(const zenlow::ReadWindowSettings& settings, std::string_view text,
                                              NextSize&& next_size) {
    zenlow::ReadWindowScanner scanner(settings);
    while (!text.empty()) {
        // Pieces end on character boundaries, as the reader hands them over.
        std::size_t take = std::min(text.size(), next_size());
        while (take < text.size() && zenlow::is_utf8_continuation(text[take])) ++take;
        scanner.feed_read_window(text.substr(0, take));
        text.remove_prefix(take);
    }
    return scanner.finish_read_window("rev");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zenlow::fuzz::FuzzInput input(data, size);
    zenlow::ReadWindowSettings settings;
    settings.offset = 1 + input.byte() % 16;
    settings.line_offset = 1 + input.byte() % 32;
    settings.limit = 1 + input.byte() % 16;
    settings.max_output_bytes = 1 + input.u16() % 4096;
    settings.max_line_scalars = 1 + input.byte() % 64;
    std::uint8_t splits[8];
    for (auto& split : splits) split = input.byte();
    // The scanner is given valid text only.
    std::string_view text = input.rest();
    text = text.substr(0, zenlow::scan_utf8(text).valid);

    const auto whole = scan(settings, text, [&] { return text.size(); });
    std::size_t next = 0;
    const auto pieces = scan(settings, text, [&] { return std::size_t{1} + splits[next++ % 8] % 40; });
    FUZZ_CHECK(whole.has_value() == pieces.has_value());
    if (!whole) {
        FUZZ_CHECK(whole.error() == pieces.error());
        return 0;
    }
    FUZZ_CHECK(same(*whole, *pieces));

    const ReadWindowOutcome& out = *whole;
    FUZZ_CHECK(out.text.size() <= settings.max_output_bytes);
    // An empty file has no lines and starts nowhere.
    FUZZ_CHECK(out.start_line == (out.total_lines > 0 ? settings.offset : 0));
    FUZZ_CHECK(out.end_line == 0 || (out.end_line >= out.start_line && out.end_line - out.start_line < settings.limit));
    FUZZ_CHECK(out.end_line <= out.total_lines + 1);
    // Every shown line is "{n} | " (with the continuation note on the first
    // line of a window that starts inside it), then at most max_line_scalars
    // characters and a line feed; line numbers run on from the offset.
    std::string_view rest = out.text;
    std::uint64_t expected_line = settings.offset;
    std::uint64_t lines = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        FUZZ_CHECK(end != std::string_view::npos || !out.text.ends_with('\n'));
        if (end == std::string_view::npos) break;
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        ++lines;
        std::string prefix = std::to_string(expected_line) + " | ";
        if (expected_line == settings.offset && settings.line_offset > 1)
            prefix += "[continued at column " + std::to_string(settings.line_offset) + "] ";
        // A source line with a line feed of its own cannot occur: CR and LF end lines.
        FUZZ_CHECK(line.starts_with(prefix));
        line.remove_prefix(prefix.size());
        FUZZ_CHECK(zenlow::count_chars(line) <= settings.max_line_scalars);
        ++expected_line;
    }
    FUZZ_CHECK(out.text.empty() || out.text.ends_with('\n'));
    FUZZ_CHECK(lines <= settings.limit);
    return 0;
}
