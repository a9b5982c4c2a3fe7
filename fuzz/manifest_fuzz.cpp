// The manifest reader; whatever it accepts writes back to a document that
// reads to the same manifest and writes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "snapshot/manifest_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = zenlow::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    const std::string written = zenlow::write_manifest_json(*manifest);
    auto reread = zenlow::read_manifest(written);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(*reread == *manifest);
    FUZZ_CHECK(zenlow::write_manifest_json(*reread) == written);
    return 0;
}
