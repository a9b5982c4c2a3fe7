#pragma once

#include <string>
#include <string_view>

#include "common/response_error.h"

namespace zenlow {

// "{description} (os error {n})" with the C library's English description of
// the error number; never depends on the locale.
std::string io_error_text(int error_number);

// io_error_text(errno), read at the call.
std::string last_error_text();

// Stands in place of the system's error text for a path text that holds a
// NUL byte: a system call would see only the part before it, which names
// another file, so such a text never reaches one.
inline constexpr const char* kNulInFileName = "file name contained an unexpected NUL byte";

// Whether `path` holds a NUL byte and so must not be given to a system call.
bool holds_nul(std::string_view path);

// An INTERNAL error "{context}: {io_error_text(error_number)}".
ResponseError internal_error(std::string_view context, int error_number);

// "{context}: {text}".
std::string join_error_context(std::string text, std::string_view context);

}  // namespace zenlow
