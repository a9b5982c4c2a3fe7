/*
 * Helpers for building canary probes: they append specs and observations in push order, quote a
 * path as one literal shell word, form a path beside another, and build INTERNAL errors from an
 * errno.
 */
#include "canary/canary_helpers.h"

#include "common/path_components.h"
#include "common/system_error.h"
#include "common/utf8.h"

namespace zenlow {

void push_probe_spec(std::vector<ProbeSpec>& probes, ProbeSpec spec) { probes.push_back(std::move(spec)); }

void push_observation(std::vector<ProbeObservation>& observations, ProbeSpec spec, ProbeOutcome control,
                      ProbeOutcome inside) {
    observations.push_back({std::move(spec), std::move(control), std::move(inside)});
}

std::string quote_for_shell(std::string_view path) {
    // Lossy conversion happens before quoting, so the quotes wrap the replaced text.
    const std::string text = utf8_lossy(path);
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quote, adds an escaped quote, and reopens it: it's becomes 'it'\''s'.
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
}

std::string sibling_path(std::string_view path, std::string_view name) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || trimmed == "/") {
        return path.empty() ? std::string(name) : join_path(path, name);
    }
    // The kept prefix includes the final slash. A path without a slash, such as "file", has itself
    // as its last component and yields just `name`.
    return std::string(trimmed.substr(0, trimmed.size() - last.size())) + std::string(name);
}

ResponseError internal_io_error(int error_number) {
    return make_error(ErrorCode::Internal, io_error_text(error_number));
}

ResponseError canary_workspace_open_error(int error_number) {
    return make_error(ErrorCode::Internal,
                      "could not open the canary workspace: " + io_error_text(error_number));
}

}  // namespace zenlow
