// grep's match iteration and long-line windows over random patterns and
// lines: matches in order and within the line, columns counted right, the
// iteration ends even on empty matches, windows within their bounds.
#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "workspace/grep_lines.h"
#include "workspace/utf8_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zenlow::fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    const std::uint16_t repeat = input.u16();
    const std::string_view pattern = input.until_nul();
    std::string_view text = input.rest();
    text = text.substr(0, zenlow::scan_utf8(text).valid);

    // As the grep operation compiles it.
    RE2::Options options;
    options.set_log_errors(false);
    options.set_literal((flags & 1) != 0);
    options.set_case_sensitive((flags & 2) == 0);
    options.set_max_mem(8 << 20);
    const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re.ok()) return 0;

    // Long lines come from repeating the text, so windows get exercised.
    std::string body(text);
    if ((flags & 4) != 0 && !text.empty()) {
        const std::size_t copies = std::min<std::size_t>(1 + repeat % 4096, 20000 / text.size() + 1);
        for (std::size_t i = 1; i < copies; ++i) body += text;
    }

    zenlow::LineTable table;
    table.build(body);
    FUZZ_CHECK(table.size() >= 1);
    for (std::size_t index = 0; index < table.size(); ++index) {
        const std::string_view line = table.line(index);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        FUZZ_CHECK(table.line_at(table.start(index)) == index);
        // Characters before each byte offset, counted once (the checks below
        // would otherwise be quadratic on long lines).
        std::vector<std::size_t> chars_before(line.size() + 1, 0);
        for (std::size_t i = 0; i < line.size(); ++i)
            chars_before[i + 1] = chars_before[i] + (zenlow::is_utf8_continuation(line[i]) ? 0 : 1);
        const std::size_t line_chars = chars_before[line.size()];

        std::size_t matches = 0;
        std::size_t previous_end = 0;
        bool first = true;
        zenlow::for_each_line_match(re, line, [&](const zenlow::LineMatch& match) {
            // At most one match per position and one at the end: no endless loop.
            FUZZ_CHECK(++matches <= line.size() + 1);
            FUZZ_CHECK(match.begin <= match.end && match.end <= line.size());
            FUZZ_CHECK(first || match.begin >= previous_end);
            FUZZ_CHECK(match.column_chars == chars_before[match.begin]);
            FUZZ_CHECK(match.span_chars == chars_before[match.end] - chars_before[match.begin]);
            FUZZ_CHECK(match.column_chars + match.span_chars <= line_chars);
            first = false;
            previous_end = match.end;

            // Windows cost thousands of steps each: a sample of them per line
            // keeps a run's pace (an empty pattern matches at every character).
            if (matches > 64 && matches % 1024 != 0) return true;
            const zenlow::LineWindow window = zenlow::window_for_match(line, line_chars, match);
            FUZZ_CHECK(window.text.data() >= line.data() &&
                       window.text.data() + window.text.size() <= line.data() + line.size());
            FUZZ_CHECK(window.truncated == (line_chars > zenlow::kGrepLineLimit));
            if (window.truncated) {
                FUZZ_CHECK(zenlow::count_chars(window.text) == zenlow::kGrepLineLimit);
                const std::size_t window_begin = static_cast<std::size_t>(window.text.data() - line.data());
                FUZZ_CHECK(window.start_column == 1 + chars_before[window_begin]);
                FUZZ_CHECK(window.start_column >= 1 && window.start_column - 1 <= match.column_chars);
                FUZZ_CHECK(window.start_column - 1 + zenlow::kGrepLineLimit <= line_chars);
                // The match starts inside the window, and fits in it when it can.
                FUZZ_CHECK(match.column_chars - (window.start_column - 1) <= zenlow::kGrepLineLimit);
                if (match.span_chars <= zenlow::kGrepLineLimit)
                    FUZZ_CHECK(match.column_chars + match.span_chars <= window.start_column - 1 + zenlow::kGrepLineLimit);
            } else {
                FUZZ_CHECK(window.text == line);
            }
            return true;
        });
    }
    return 0;
}
