// The wildcard engine in both dialects: pattern and text both fuzzed (split at
// the first NUL). A pattern with no special character matches itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "workspace/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zenlow::fuzz::FuzzInput input(data, size);
    const std::string_view pattern = input.until_nul();
    const std::string_view text = input.rest();
    for (const auto syntax : {zenlow::PatternSyntax::Glob, zenlow::PatternSyntax::Gitignore}) {
        auto compiled = zenlow::Pattern::compile(pattern, syntax);
        if (!compiled) continue;
        (void)compiled->matches(text);
        (void)compiled->matches(pattern);
        const bool plain = !pattern.empty() && pattern.find_first_of("*?[]{}\\,!^") == std::string_view::npos;
        if (plain) FUZZ_CHECK(compiled->matches(pattern));
    }
    return 0;
}
