// The overlay scan child's scan spec; what it accepts writes back to the
// same scan spec.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "snapshot/scan_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto spec = zenlow::parse_scan_spec(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!spec) return 0;
    auto written = zenlow::write_scan_spec(*spec);
    FUZZ_CHECK(written);  // the reader only gives valid UTF-8 strings
    auto reread = zenlow::parse_scan_spec(*written);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(*reread == *spec);
    return 0;
}
