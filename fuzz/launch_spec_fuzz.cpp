// The sandbox launcher's launch spec; what it accepts writes back to the
// same launch spec.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "shell/exec/launch_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto spec = zenlow::parse_launch_spec(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!spec) return 0;
    auto written = zenlow::serialize_launch_spec(*spec);
    FUZZ_CHECK(written);
    auto reread = zenlow::parse_launch_spec(*written);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(*reread == *spec);
    return 0;
}
