// decode_request over any payload, and the rule that only JSON whitespace may
// follow the request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/request.h"

// A payload the decoder rejects must still carry its fixed error prefix, whatever the bytes were.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto request = zenlow::decode_request(payload);
    if (!request) {
        FUZZ_CHECK(request.error().starts_with("invalid helper request: "));
        return 0;
    }
    const std::string& id = zenlow::request_id(*request);
    const std::string_view op = zenlow::request_op_name(*request);

    // Space, tab, CR and LF are the JSON whitespace characters, so appending them must keep the
    // request, its id and its op.
    auto padded = zenlow::decode_request(std::string(payload) + " \t\r\n");
    FUZZ_CHECK(padded);
    FUZZ_CHECK(zenlow::request_id(*padded) == id);
    FUZZ_CHECK(zenlow::request_op_name(*padded) == op);

    // None of these tails is JSON whitespace; vertical tab and no-break space count as whitespace
    // elsewhere, and a number or a second object is valid JSON on its own.
    for (const char* tail : {"x", "\x0b", "\xc2\xa0", "0", "{}"}) {
        auto trailing = zenlow::decode_request(std::string(payload) + tail);
        FUZZ_CHECK(!trailing);
        FUZZ_CHECK(trailing.error().find("trailing characters") != std::string::npos);
    }
    return 0;
}
