/*
 * Formats system error numbers as English text with the number appended, and joins a context
 * prefix onto such texts for error responses; these helpers keep no state.
 */
#include "common/system_error.h"

#include <cerrno>
#include <cstring>

namespace zenlow {

std::string io_error_text(int error_number) {
    const char* description = ::strerrordesc_np(error_number);
    // strerrordesc_np gives null for a number it has no description for, so 9999 becomes "Unknown
    // error 9999 (os error 9999)".
    std::string text = description ? description : "Unknown error " + std::to_string(error_number);
    text += " (os error ";
    text += std::to_string(error_number);
    text += ')';
    return text;
}

std::string last_error_text() { return io_error_text(errno); }

ResponseError internal_error(std::string_view context, int error_number) {
    return make_error(ErrorCode::Internal, std::string(context) + ": " + io_error_text(error_number));
}

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string join_error_context(std::string text, std::string_view context) {
    std::string joined;
    joined.reserve(context.size() + 2 + text.size());
    joined.append(context);
    joined.append(": ");
    joined.append(text);
    return joined;
}

}  // namespace zenlow
