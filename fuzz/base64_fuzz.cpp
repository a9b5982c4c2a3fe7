// Strict base64: bytes encode and decode back; text that decodes is the one
// canonical encoding of what it decodes to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string encoded = zenlow::base64_encode(input);
    FUZZ_CHECK(encoded.size() == zenlow::base64_encoded_size(input.size()));
    auto decoded = zenlow::base64_decode(encoded);
    FUZZ_CHECK(decoded && *decoded == input);

    auto as_text = zenlow::base64_decode(input);
    if (as_text) FUZZ_CHECK(zenlow::base64_encode(*as_text) == input);
    return 0;
}
