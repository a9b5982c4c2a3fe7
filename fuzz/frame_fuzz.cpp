// The request stream: any bytes on standard input, read frame by frame, and
// each payload decoded as a request.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "protocol/frame.h"
#include "protocol/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    zenlow::UniqueFd fd(::memfd_create("frames", MFD_CLOEXEC));
    FUZZ_CHECK(fd.get() >= 0);
    FUZZ_CHECK(::write(fd.get(), input.data(), input.size()) == static_cast<ssize_t>(input.size()));
    FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);

    std::size_t consumed = 0;
    for (;;) {
        auto frame = zenlow::read_frame(fd.get());
        if (!frame) {
            // A bad length is refused from the header alone; a short payload
            // means the input ended inside it.
            FUZZ_CHECK(input.size() - consumed >= 4);
            break;
        }
        if (!*frame) {
            FUZZ_CHECK(input.size() - consumed < 4);
            break;
        }
        const std::string& payload = **frame;
        FUZZ_CHECK(!payload.empty() && payload.size() <= zenlow::kMaxFrameBytes);
        FUZZ_CHECK(input.substr(consumed + 4, payload.size()) == payload);
        consumed += 4 + payload.size();
        (void)zenlow::decode_request(payload);
    }
    return 0;
}
