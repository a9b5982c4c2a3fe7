#pragma once

#include <string>
#include <string_view>

namespace zenlow {

// "{description} (os error {n})" with the C library's English description of
// the error number; never depends on the locale.
std::string io_error_text(int error_number);

// io_error_text(errno), read at the call.
std::string last_error_text();

// "{context}: {text}".
std::string join_error_context(std::string text, std::string_view context);

}  // namespace zenlow
