#pragma once

#include <string>
#include <string_view>

namespace zenlow {

// Writes the text and a line feed to standard error with one write, so lines
// of different threads never interleave. Errors are ignored.
void report_line(std::string_view text);

// The text with every byte outside printable ASCII replaced by '?': for texts
// of unknown origin (exception messages, request ids) in reports and messages.
std::string printable_ascii(std::string_view text);

}  // namespace zenlow
