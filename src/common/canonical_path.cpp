/*
 * Resolves a host path with realpath and turns a NUL byte or a system failure into an error text.
 */
#include "common/canonical_path.h"

#include <cstdlib>
#include <memory>

#include "common/system_error.h"

namespace zenlow {

MessageResult<std::string> canonical_path(std::string_view path) {
    if (holds_nul(path)) return unexpected(std::string(kNulInFileName));
    const std::string text(path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
    if (!resolved) return unexpected(last_error_text());
    return std::string(resolved.get());
}

}  // namespace zenlow
