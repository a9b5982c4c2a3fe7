/*
 * Turns the probe script's standard output into results: lines of the form "PROBE <name> <token>"
 * become (name, ProbeOutcome) pairs, and every other line is kept apart as plain text. Both
 * parsers cut the output with the same split_lines, so they always agree on where lines begin and
 * end. A separate helper keeps only the last characters of a UTF-8 text.
 */
#include "canary/probe_lines.h"

#include "common/utf8.h"

namespace zenlow {
namespace {

constexpr std::string_view kResultPrefix = "PROBE ";

std::vector<std::string_view> split_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    // The loop stops once nothing is left, so a line feed at the very end adds no empty line. For
    // example, "a\nb" gives ["a", "b"] and "a\n" gives ["a"].
    while (!output.empty()) {
        const std::size_t feed = output.find('\n');
        if (feed == std::string_view::npos) {
            lines.push_back(output);
            break;
        }
        std::string_view line = output.substr(0, feed);
        // Drops a single carriage return before the line feed, so CRLF output such as "PROBE x
        // ok\r\n" still yields the token "ok".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        output.remove_prefix(feed + 1);
    }
    return lines;
}

ProbeOutcome token_outcome(std::string_view token) {
    if (token == "ok") return ProbeOutcome::ok();
    if (token == "eacces" || token == "eperm") return ProbeOutcome::denied(std::string(token));
    if (token == "enoent") return ProbeOutcome::not_found();
    if (token == "refused") return ProbeOutcome::refused();
    if (token == "unreach") return ProbeOutcome::unreachable();
    if (token == "absent") return ProbeOutcome::absent("tool missing inside");
    // 6 is the length of both "value:" and "other:", so "value:407" becomes Value("407").
    if (token.starts_with("value:")) return ProbeOutcome::value(std::string(token.substr(6)));
    if (token.starts_with("other:")) return ProbeOutcome::other(std::string(token.substr(6)));
    // An unknown token such as "weird" becomes Other("weird"), with no prefix to strip.
    return ProbeOutcome::other(std::string(token));
}

}  // namespace

std::vector<std::pair<std::string, ProbeOutcome>> parse_probe_lines(std::string_view output) {
    std::vector<std::pair<std::string, ProbeOutcome>> results;
    for (std::string_view line : split_lines(output)) {
        if (!line.starts_with(kResultPrefix)) continue;
        const std::string_view rest = line.substr(kResultPrefix.size());
        // The name ends at the first space and the token is the trimmed rest, so "PROBE a b c"
        // gives name "a" and Other("b c").
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) continue;
        results.emplace_back(std::string(rest.substr(0, space)),
                             token_outcome(trim_white_space(rest.substr(space + 1))));
    }
    return results;
}

std::vector<std::string> collect_non_probe_lines(std::string_view output) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(output)) {
        if (!line.starts_with(kResultPrefix)) lines.emplace_back(line);
    }
    return lines;
}

std::string take_last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    // Each turn moves back one whole character by skipping continuation bytes (10xxxxxx). For
    // "h\xC3\xA9llo" with count 4, start moves 6, 5, 4, 3, then past 0xA9 to the lead byte at 1,
    // giving "éllo".
    for (; count > 0 && start > 0; --count) {
        // Step back to the lead byte of the previous character.
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
    }
    return std::string(text.substr(start));
}

}  // namespace zenlow
