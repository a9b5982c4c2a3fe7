// Client paths: an accepted path is the text itself (less a leading "./"),
// made of segments that the path rules allow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "workspace/workspace_path.h"

namespace {

bool is_git(std::string_view segment) {
    if (segment.size() != 4) return false;
    std::string lower(segment);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == ".git";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool allow_root : {false, true}) {
        auto path = zenlow::validate_workspace_path(text, allow_root);
        if (!path) continue;
        // A leading "./" is dropped; the rest is kept as it is.
        const std::string_view kept = text.starts_with("./") ? text.substr(2) : text;
        FUZZ_CHECK(path->text() == kept);
        FUZZ_CHECK(allow_root || !path->is_root());
        FUZZ_CHECK(text.find_first_of(std::string_view("\0\\:", 3)) == std::string_view::npos);
        std::string joined;
        for (const std::string_view segment : path->segments()) {
            FUZZ_CHECK(!segment.empty() && segment != "." && segment != ".." && !is_git(segment));
            if (!joined.empty()) joined += '/';
            joined += segment;
        }
        FUZZ_CHECK(joined == kept);
    }
    return 0;
}
