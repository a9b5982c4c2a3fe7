// encode_response on a read answer just under the frame limit: the base64
// body must be copied in bulk by the escaper, never character by character.
// The revision is computed once outside the timing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/base64.h"
#include "common/sha256.h"
#include "protocol/frame.h"
#include "protocol/response.h"
#include "protocol/result_builders.h"
#include "protocol/response_writer.h"

namespace zenlow {
namespace {

// The read answer for the largest content whose answer still fits a frame.
Response largest_read_answer() {
    std::mt19937_64 random(7);
    const std::size_t envelope = encode_response(Response::success(
                                                     "bench", {{"bytes", ""}, {"revision", std::string(64, '0')}}))
                                     .size();
    std::string content((kMaxFrameBytes - envelope) / 4 * 3, '\0');
    for (char& byte : content) byte = static_cast<char>(random());
    nlohmann::json result = make_result_object();
    put_string_field(result, "revision", sha256_hex(content));
    put_string_field(result, "bytes", base64_encode(content));
    return Response::success("bench", std::move(result));
}

void BM_EncodeReadAnswerUnderFrameLimit(benchmark::State& state) {
    const Response response = largest_read_answer();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string payload = encode_response(response);
        size = payload.size();
        benchmark::DoNotOptimize(payload);
    }
    if (size > kMaxFrameBytes) state.SkipWithError("the answer does not fit a frame");
    state.counters["payload_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeReadAnswerUnderFrameLimit)->Unit(benchmark::kMillisecond);

// The writer's whole serialisation step, limit check included.
void BM_WriterPayloadReadAnswer(benchmark::State& state) {
    const WriterMessage message = largest_read_answer();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string payload = writer_payload(message);
        size = payload.size();
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriterPayloadReadAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zenlow
