// The streaming UTF-8 decoder fed in random block splits: what reaches the
// sink, the verdict and the final boundary must not depend on the split.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "workspace/utf8_stream.h"

namespace {

// at_boundary stays true when a feed fails, because decode returns before reading it.
struct Decoded {
    std::string text;
    bool ok = true;
    bool at_boundary = true;
};

// Feeds a fresh Utf8Stream in blocks sized by next_size, clamped to what is left, and stops at the
// first failed feed.
template <typename NextSize>
Decoded decode(std::string_view bytes, NextSize&& next_size) {
    Decoded out;
    zenlow::Utf8Stream stream;
    while (!bytes.empty()) {
        std::size_t take = std::min(bytes.size(), next_size());
        if (take == 0) {  // an empty block changes nothing; then move on a byte
            out.ok = stream.feed({}, [&](std::string_view text) { out.text += text; });
            if (!out.ok) return out;
            // Moving on one byte after an empty feed keeps the loop going forward when next_size
            // keeps returning zero.
            take = 1;
        }
        out.ok = stream.feed(bytes.substr(0, take), [&](std::string_view text) { out.text += text; });
        if (!out.ok) return out;
        bytes.remove_prefix(take);
    }
    out.at_boundary = stream.at_boundary();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zenlow::fuzz::FuzzInput input(data, size);
    std::uint8_t splits[16];
    for (auto& split : splits) split = input.byte();
    const std::string_view bytes = input.rest();

    const Decoded whole = decode(bytes, [&] { return bytes.size(); });
    std::size_t next = 0;
    // Block sizes are split bytes modulo 8, used in turn: a split byte of 13 gives 5 bytes, and 16
    // gives an empty block.
    const Decoded pieces = decode(bytes, [&] { return static_cast<std::size_t>(splits[next++ % 16] % 8); });
    const Decoded singles = decode(bytes, [] { return std::size_t{1}; });

    const zenlow::Utf8Scan scan = zenlow::scan_utf8(bytes);
    // The one-shot scan is the reference: the sink gets exactly the valid prefix.
    FUZZ_CHECK(whole.text == bytes.substr(0, scan.valid));
    FUZZ_CHECK(whole.ok == (scan.status != zenlow::Utf8Status::Invalid));
    FUZZ_CHECK(whole.at_boundary == (scan.status == zenlow::Utf8Status::Complete) || !whole.ok);
    for (const Decoded* split : {&pieces, &singles}) {
        FUZZ_CHECK(split->text == whole.text);
        FUZZ_CHECK(split->ok == whole.ok);
        // Boundaries are compared only when decoding succeeded.
        if (whole.ok) FUZZ_CHECK(split->at_boundary == whole.at_boundary);
    }
    return 0;
}
