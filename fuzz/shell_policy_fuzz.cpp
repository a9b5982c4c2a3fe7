// bind_root's "shell" value as raw JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/exec/policy_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)zenlow::decode_shell_policy(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
