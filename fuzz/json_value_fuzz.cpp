// The JSON reader over any text: one value skipped whole, kept as raw text,
// which reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zenlow::JsonReader reader(text);
    auto raw = zenlow::read_json_raw(reader);
    if (!raw) {
        (void)raw.error().text();
        return 0;
    }
    (void)reader.finish();
    FUZZ_CHECK(raw->size() <= text.size());

    zenlow::JsonReader again(*raw);
    auto reread = zenlow::read_json_raw(again);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(*reread == *raw);
    FUZZ_CHECK(again.finish());
    return 0;
}
