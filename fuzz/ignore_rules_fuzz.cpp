// .gitignore rules: the input's lines up to the first NUL are the file, what
// follows is a path queried as a file and as a directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "workspace/ignore_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zenlow::fuzz::FuzzInput input(data, size);
    std::string_view rules_text = input.until_nul();
    const std::string_view path = input.rest();
    zenlow::IgnoreRules rules("");
    std::size_t line_number = 0;
    while (!rules_text.empty()) {
        const std::size_t end = rules_text.find('\n');
        (void)rules.add_line(rules_text.substr(0, end), ++line_number);
        rules_text.remove_prefix(end == std::string_view::npos ? rules_text.size() : end + 1);
    }
    for (const bool is_dir : {false, true}) {
        (void)rules.match_self(path, is_dir);
        (void)rules.query(path, is_dir);
    }
    return 0;
}
