// decode_request on the largest write_atomic request a frame can carry: its
// base64 body must be scanned in bulk, not byte by byte.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/base64.h"
#include "common/json_escape.h"
#include "protocol/request.h"

namespace zenlow {
namespace {

// 16 × 1024 × 1024 = 16,777,216 bytes.
constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;

std::string random_base64(std::size_t encoded_size) {
    std::mt19937_64 random(42);
    // encoded_size / 4 × 3 raw bytes encode to exactly encoded_size / 4 × 4 characters with no
    // padding. For example, 1001 gives 750 bytes and 1000 characters, so the result can fall up to
    // 3 characters short of the request.
    std::string bytes(encoded_size / 4 * 3, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return base64_encode(bytes);
}

std::string write_atomic_payload() {
    const std::string head = R"({"op":"write_atomic","id":"bench","root_handle":"root-1","path":"big.bin","bytes":")";
    const std::string tail = R"(","expected_revision":null})";
    // The base64 fills the room left by head and tail, rounded down to a multiple of 4, so the
    // payload never exceeds kMaxFrameBytes.
    return head + random_base64(kMaxFrameBytes - head.size() - tail.size()) + tail;
}

void BM_DecodeWriteAtomic16MiB(benchmark::State& state) {
    const std::string payload = write_atomic_payload();
    for (auto _ : state) {
        auto request = decode_request(payload);
        // SkipWithError does not leave the loop here, so the remaining iterations still run.
        if (!request) state.SkipWithError(request.error().c_str());
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeWriteAtomic16MiB)->Unit(benchmark::kMillisecond);

// The other extreme: a frame of millions of small values in an unknown member.
void BM_DecodeManySmallMembers16MiB(benchmark::State& state) {
    std::string payload = R"({"op":"handshake","id":"bench","junk":[)";
    while (payload.size() < kMaxFrameBytes - 64) payload += R"({"k":12,"s":"ab"},)";
    payload += "0]}";
    for (auto _ : state) {
        auto request = decode_request(payload);
        if (!request) state.SkipWithError(request.error().c_str());
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeManySmallMembers16MiB)->Unit(benchmark::kMillisecond);

void BM_EscapeBase64_16MiB(benchmark::State& state) {
    // 16,777,216 / 4 × 3 = 12,582,912 random bytes, which encode to exactly 16,777,216 characters.
    const std::string text = random_base64(kMaxFrameBytes);
    for (auto _ : state) {
        std::string out;
        append_json_string(out, text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeBase64_16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zenlow
