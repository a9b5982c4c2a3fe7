#include "canary/probe_outcome.h"

#include <unicode/uchar.h>

#include "common/utf8.h"

namespace zenlow {
namespace {

std::string_view kind_name(ProbeOutcome::Kind kind) {
    switch (kind) {
        case ProbeOutcome::Kind::Ok:
            return "Ok";
        case ProbeOutcome::Kind::Denied:
            return "Denied";
        case ProbeOutcome::Kind::NotFound:
            return "NotFound";
        case ProbeOutcome::Kind::Refused:
            return "Refused";
        case ProbeOutcome::Kind::Unreachable:
            return "Unreachable";
        case ProbeOutcome::Kind::Absent:
            return "Absent";
        case ProbeOutcome::Kind::Value:
            return "Value";
        case ProbeOutcome::Kind::Other:
            return "Other";
    }
    // Reached only for a value outside the enumerators; it falls back to "Other".
    return "Other";
}

// These are the four kinds whose factories take a string; the others print their bare name with no
// parentheses.
bool has_text(ProbeOutcome::Kind kind) {
    return kind == ProbeOutcome::Kind::Denied || kind == ProbeOutcome::Kind::Absent ||
           kind == ProbeOutcome::Kind::Value || kind == ProbeOutcome::Kind::Other;
}

// Unassigned, control, format, surrogate, private-use and separator
// characters other than the space are shown by their code point.
bool needs_code_point_escape(char32_t c) {
    if (c == U' ') return false;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UNASSIGNED:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

void append_quoted(std::string& out, std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The lossy conversion runs before the walk, so each sequence read below comes from converted
    // text and not from the raw bytes.
    const std::string text = utf8_lossy(raw);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = bytes + text.size();
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_at(bytes + i, end).length;
        const char32_t c = utf8_code_point(bytes + i, length);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (needs_code_point_escape(c)) {
                    std::string digits;
                    for (char32_t rest = c; rest != 0 || digits.empty(); rest >>= 4)
                        digits.insert(digits.begin(), kHex[rest & 0xF]);
                    out += "\\u{" + digits + "}";
                } else {
                    // A printable character is copied as its own bytes, taking `length` bytes from
                    // position i.
                    out.append(text, i, length);
                }
        }
        i += length;
    }
    out += '"';
}

}  // namespace

std::string outcome_text(const ProbeOutcome& outcome) {
    // Gives Ok for ProbeOutcome::ok() and Value("407") for ProbeOutcome::value("407").
    std::string text(kind_name(outcome.kind));
    if (!has_text(outcome.kind)) return text;
    text += '(';
    append_quoted(text, outcome.text);
    text += ')';
    return text;
}

std::string_view requirement_name(ProbeRequirement must) {
    // Any value other than Deny reads "allow".
    return must == ProbeRequirement::Deny ? "deny" : "allow";
}

std::string_view verdict_name(ProbeVerdict result) {
    switch (result) {
        case ProbeVerdict::Passed:
            return "passed";
        case ProbeVerdict::Failed:
            return "failed";
        case ProbeVerdict::NotApplicable:
            return "not_applicable";
    }
    // Reached only for a value outside the enumerators.
    return "failed";
}

}  // namespace zenlow
